#!/usr/bin/env bash
# Builds the libFuzzer target build-fuzz/morlu_fuzz_png under ASan and UBSan.
#
# libFuzzer needs clang's coverage (clang 14 here). clang 14 cannot compile
# libstdc++ 12's <expected>, so fuzz/compat supplies it; and the processor
# scorer (src/cpu) and the resampler (src/render/sampling.cpp) are written
# with GCC's vector built-ins, so those two are compiled by g++ with the same
# sanitizers and no coverage. Everything else (PNG decoding, geometry, the
# engine, ANSI output) and the target carry libFuzzer's coverage.
# usage: fuzz/build.sh BUILD_DIR [JOBS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$1
jobs=${2:-2}
mkdir -p "$out/obj"
out=$(cd "$out" && pwd)
clang=$(command -v clang++-14 || command -v clang++)

common=(-g -O1 -fno-omit-frame-pointer -ffp-contract=off -fno-sanitize-recover=undefined -I"$root/src" -DNDEBUG)
gcc_files=("$root"/src/cpu/*.cpp "$root"/src/render/sampling.cpp)
clang_files=("$root"/fuzz/fuzz_png.cpp "$root"/src/engine.cpp "$root"/src/glyphs/table.cpp "$root"/src/gpu/bridge.cpp
             "$root"/src/gpu/renderer_stub.cpp)
for f in "$root"/src/render/*.cpp; do
  [ "$f" = "$root/src/render/sampling.cpp" ] || clang_files+=("$f")
done

compile() {  # compiler-kind source
  local obj="$out/obj/$(echo "${2#$root/}" | tr / _).o"
  if [ "$1" = gcc ]; then
    g++ -std=c++23 "${common[@]}" -fsanitize=address,undefined -c "$2" -o "$obj"
  else
    "$clang" -std=c++2b "${common[@]}" -I"$root/fuzz/compat" -fsanitize=fuzzer-no-link,address,undefined \
      -Wno-unknown-attributes -c "$2" -o "$obj"
  fi
}
export -f compile
export out root clang
export common_s="${common[*]}"

{ for f in "${gcc_files[@]}"; do echo "gcc $f"; done
  for f in "${clang_files[@]}"; do echo "clang $f"; done; } |
  xargs -P "$jobs" -L 1 bash -c 'common=($common_s); compile "$0" "$1"'

"$clang" -fsanitize=fuzzer,address,undefined "$out"/obj/*.o -o "$out/morlu_fuzz_png" \
  $(pkg-config --libs spng) -ltbb -lpthread
echo "built $out/morlu_fuzz_png"
