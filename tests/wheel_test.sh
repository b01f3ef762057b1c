#!/usr/bin/env bash
# Builds the wheel with the system's Python (offline, no build isolation),
# installs it into a fresh venv of another interpreter and imports it there.
# Usage: wheel_test.sh SOURCE_DIR BUILD_DIR PYTHON...
set -euo pipefail
src=$1 build=$2
shift 2

target=""
for py in "$@"; do
  case "$("$py" -c 'import sys; print("%d.%d" % sys.version_info[:2])')" in
    3.12|3.13) target=$py ;;
  esac
done
if [ -z "$target" ]; then
  echo "no CPython 3.12 or 3.13 found: wheel test skipped"
  exit 0
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cp -r "$src"/{pyproject.toml,setup.py,README.md,CMakeLists.txt,cmake,src,python,tools,tests,bench,examples} "$tmp"/ 2>/dev/null || true
cd "$tmp"
MORLU_BUILD_DIR=$build /usr/bin/python3 -m pip wheel --no-build-isolation --no-deps -q -w dist . 
wheel=$(ls dist/morlu-*.whl)
echo "built $(basename "$wheel")"
case "$(basename "$wheel")" in
  *-cp310-abi3-*.whl) ;;
  *) echo "wheel is not tagged cp310-abi3"; exit 1 ;;
esac
"$target" -m venv venv
venv/bin/python -m pip install -q --no-index "$wheel"
cd /
"$tmp"/venv/bin/python - <<'PY'
import morlu, sys
assert morlu.__version__ == "0.2.5", morlu.__version__
assert morlu.__file__.endswith("morlu.abi3.so"), morlu.__file__
image = morlu.Image.from_rgba(2, 1, bytes(8))
print("imported morlu", morlu.__version__, "from", morlu.__file__, "under", sys.version.split()[0])
PY
