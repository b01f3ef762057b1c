#!/usr/bin/env bash
# Builds the libFuzzer target build-fuzz/morlu_fuzz_png under ASan and UBSan.
#
# libFuzzer needs clang's coverage (clang 14 here). clang 14 cannot compile
# libstdc++ 12's <expected>, so fuzz/compat supplies it; and the processor
# scorer (src/cpu) and the resampler (src/sampling, all but geometry.cpp) are written
# with GCC's vector built-ins, so those two are compiled by g++ with the same
# sanitizers and no coverage. Everything else (PNG decoding, geometry, the
# engine, ANSI output), the target, and the PNG decoder and zlib compiled
# from source carry libFuzzer's coverage.
# usage: fuzz/build.sh BUILD_DIR [JOBS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$1
jobs=${2:-2}
mkdir -p "$out/obj"
out=$(cd "$out" && pwd)
clang=$(command -v clang++-14 || command -v clang++)

common=(-g -O1 -fno-omit-frame-pointer -ffp-contract=off -fno-sanitize-recover=undefined -I"$root/src" -DNDEBUG)
gcc_files=("$root"/src/cpu/*.cpp "$root"/src/sampling/{weights,vertical,horizontal,prepare}.cpp)
clang_files=("$root"/fuzz/fuzz_png.cpp "$root"/src/engine.cpp "$root"/src/frame.cpp "$root"/src/glyphs/table.cpp
             "$root"/src/gpu/bridge.cpp "$root"/src/gpu/score_kernel_stub.cpp "$root"/src/sampling/geometry.cpp
             "$root"/src/ansi/ansi.cpp "$root"/src/image/source_image.cpp "$root"/src/image/source_image_png.cpp)

compile() {  # compiler-kind source
  local obj="$out/obj/$(echo "${2#$root/}" | tr / _).o"
  if [ "$1" = gcc ]; then
    g++ -std=c++23 "${common[@]}" -Wno-psabi -fsanitize=address,undefined -c "$2" -o "$obj"
  else
    "$clang" -std=c++2b "${common[@]}" -I"$root/fuzz/compat" -fsanitize=fuzzer-no-link,address,undefined \
      -Wno-unknown-attributes -c "$2" -o "$obj"
  fi
}
export -f compile
export out root clang
export common_s="${common[*]}"

# The PNG decoder and zlib from the same Debian source archives as the wheel
# (cmake/static_png.cmake), compiled with coverage so that the fuzzer is also
# guided by the decoder's own branches.
fetch() {  # url sha256
  local file="$out/src/$(basename "$1")"
  mkdir -p "$out/src"
  if ! echo "$2  $file" | sha256sum -c --status 2>/dev/null; then
    curl -fsSL -o "$file" "$1"
    echo "$2  $file" | sha256sum -c --status
  fi
  tar -xf "$file" -C "$out/src"
}
fetch http://deb.debian.org/debian/pool/main/libs/libspng/libspng_0.7.3.orig.tar.gz \
  a50cadbe808ffda1a7fab17d145f52a23b163f34b3eb3696c7ecb5a52340fc1d
fetch http://deb.debian.org/debian/pool/main/z/zlib/zlib_1.2.13.dfsg.orig.tar.bz2 \
  71feb7947e3c00ef125f83b79a4e529bde31171e5babe48b391f06758d1ab0a1
spng_dir=$out/src/libspng-0.7.3/spng
zlib_dir=$out/src/zlib-1.2.13.dfsg
c_files=("$spng_dir/spng.c")
for f in adler32 compress crc32 deflate inffast inflate inftrees trees uncompr zutil; do
  c_files+=("$zlib_dir/$f.c")
done
compile_c() {  # source
  local obj="$out/obj/c_$(basename "$1" .c).o"
  "${clang%++*}" -g -O1 -fno-omit-frame-pointer -w -DSPNG_STATIC -DHAVE_UNISTD_H -DHAVE_STDARG_H \
    -I"$zlib_dir" -fsanitize=fuzzer-no-link,address,undefined -c "$1" -o "$obj"
}
export -f compile_c
export zlib_dir
common+=(-DSPNG_STATIC -isystem "$spng_dir" -isystem "$zlib_dir")
export common_s="${common[*]}"

{ for f in "${gcc_files[@]}"; do echo "gcc $f"; done
  for f in "${clang_files[@]}"; do echo "clang $f"; done
  for f in "${c_files[@]}"; do echo "c $f"; done; } |
  xargs -P "$jobs" -L 1 bash -c 'common=($common_s); if [ "$0" = c ]; then compile_c "$1"; else compile "$0" "$1"; fi'

"$clang" -fsanitize=fuzzer,address,undefined "$out"/obj/*.o -o "$out/morlu_fuzz_png" -ltbb -lpthread
echo "built $out/morlu_fuzz_png"
