#!/usr/bin/env bash
# Makes (or keeps) the venv in which the Textual widget is tested: Debian's
# Python with its packages (numpy, Pillow, pyte), plus the pinned PyPI
# packages of requirements-textual.txt installed into the venv itself, which
# come first: Textual, Rich, and pytest 8 with the snapshot plugin in place
# of Debian's pytest 7.
# Quick when the venv already holds exactly those pins.
# Usage: textual_venv.sh VENV_DIR
set -euo pipefail
venv=$1
requirements=$(dirname "$0")/requirements-textual.txt
stamp=$venv/requirements.txt
if [ -x "$venv/bin/python" ] && cmp -s "$requirements" "$stamp"; then
  exit 0
fi
rm -rf "$venv"
/usr/bin/python3 -m venv --system-site-packages "$venv"
"$venv/bin/python" -m pip install -q --disable-pip-version-check --no-deps \
  --ignore-installed -r "$requirements"
"$venv/bin/python" -c "import textual, pytest, pytest_textual_snapshot
print('textual venv: textual', textual.__version__, 'pytest', pytest.__version__)"
cp "$requirements" "$stamp"
