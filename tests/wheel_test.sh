#!/usr/bin/env bash
# The wheel as a user gets it: built with pip under build isolation by the
# oldest interpreter found, repaired into a manylinux wheel by `make wheel`'s
# script, installed into a fresh venv of the newest one. There the module must
# resolve no libspng or libtbb from the system, import, render, match its
# stubs, and type-check the typed example under mypy --strict; the console
# command must run.
# Usage: wheel_test.sh SOURCE_DIR WORK_DIR PYTHON...
set -euo pipefail
src=$1 work=$2
shift 2

version() { "$1" -c 'import sys; print("%d.%d" % sys.version_info[:2])'; }
builder="" target=""
for py in "$@"; do
  case "$(version "$py")" in
    3.10) builder=${builder:-$py} ;;
    3.12|3.13) target=$py ;;
  esac
done
builder=${builder:-$1}
# The version is written once, in CMakeLists.txt's project().
release=$(sed -n 's/^project(morlu VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
[ -n "$release" ] || { echo "FAIL: no version in $src/CMakeLists.txt"; exit 1; }
target=${target:-${!#}}
echo "building with $builder ($(version "$builder")), installing under $target ($(version "$target"))"

mkdir -p "$work"
rm -rf "$work/dist" "$work/venv"
PYTHON=$builder MORLU_WHEEL_BUILD=$work/cmake MORLU_TOOLS=$work/tools "$src/scripts/wheel.sh" "$work/dist" 2>&1 | tail -3
wheel=$(ls "$work"/dist/morlu-*.whl)
name=$(basename "$wheel")
echo "wheel $name, $(stat -c %s "$wheel") bytes"
case "$name" in
  morlu-"$release"-cp310-abi3-manylinux_2_*_x86_64.whl) ;;
  *) echo "FAIL: expected a cp310-abi3 manylinux wheel"; exit 1 ;;
esac
listing=$("$target" -m zipfile -l "$wheel")
for member in morlu.abi3.so morlu.pyi morlu-stubs/__init__.pyi morlu_term/__init__.py morlu_term/cli.py morlu_term/py.typed morlu_term/_engine.abi3.so morlu_term/_engine.pyi morlu.libs/libtbb; do
  grep -q "^$member" <<<"$listing" || { echo "FAIL: $member missing from the wheel"; exit 1; }
done
if grep -q 'libspng\|libz' <<<"$listing"; then
  echo "FAIL: the PNG decoder and zlib should be compiled in, not bundled"; exit 1
fi

"$target" -m venv "$work/venv"
venv=$work/venv
"$venv/bin/python" -m pip install -q --upgrade pip
"$venv/bin/python" -m pip install -q "$wheel[all]" mypy
module=$("$venv/bin/python" -c 'import importlib.util; print(importlib.util.find_spec("morlu").origin)')
echo "ldd $module:"
ldd "$module" | tee "$work/ldd.txt"
if grep -E 'lib(spng|tbb)' "$work/ldd.txt" | grep -v "$venv/" ; then
  echo "FAIL: libspng or libtbb resolved outside the installed wheel"; exit 1
fi
grep -q 'not found' "$work/ldd.txt" && { echo "FAIL: unresolved library"; exit 1; }

cd "$work"
"$venv/bin/python" - "$src/examples/kodim23-small.png" "$release" <<'PY'
import sys, morlu
assert morlu.__version__ == sys.argv[2], morlu.__version__
image = morlu.Image.open(sys.argv[1])
frame = morlu.Renderer("cpu").render(image, 40)
text = frame.to_ansi().decode()
assert frame.columns == 40 and text.count("\n") == frame.rows, (frame.columns, frame.rows)
print("rendered", f"{frame.columns}x{frame.rows}", "under", sys.version.split()[0])
import morlu_term
blocks = morlu_term.renderer("cpu", "blocks", "256").render(image, 40)
assert b"38;5;" in blocks.to_ansi() and b"38;2;" not in blocks.to_ansi()
PY
"$venv/bin/morlu" --help >/dev/null
"$venv/bin/morlu" --size 40x12 --backend cpu --output "$work/sample.ans" "$src/examples/kodim23-small.png"
test "$(grep -c '' "$work/sample.ans")" -le 12 || { echo "FAIL: morlu did not fit 40x12"; exit 1; }
"$venv/bin/python" -m mypy.stubtest morlu
"$venv/bin/python" -m mypy --strict --no-incremental "$src/examples/typed_api.py"
(cd "$work" && "$venv/bin/python" -m mypy --strict --no-incremental -p morlu_term)
# The stubs are really used: wrong types are errors, not Any.
cat > "$work/misuse.py" <<'PY'
import morlu
morlu.Image.open(b"picture.png")
frame: str = morlu.Renderer().render(morlu.Image.from_png(b""), "80")
PY
if "$venv/bin/python" -m mypy --strict --no-incremental "$work/misuse.py" > "$work/misuse.txt"; then
  echo "FAIL: mypy accepted a misuse of the API"; exit 1
fi
test "$(grep -c 'error:' "$work/misuse.txt")" -ge 3 || { cat "$work/misuse.txt"; echo "FAIL: expected 3 type errors"; exit 1; }
echo "wheel test passed"
