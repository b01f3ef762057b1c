#!/usr/bin/env bash
# The GPU check in one call: builds the core and the check driver for this
# machine's GPU (compute capability from nvidia-smi), then checks the GPU
# backend against the CPU scorer on a million random cells and the example
# cells, the device buffer cache, two threads rendering at once, and times
# full batches of 262144 cells (table printed last).
#
#   tests/gpu/check.sh [--cpu-only] [--cells N] [--seed S] [--repetitions R]
#
# Without a GPU it builds for the toolkit's default architecture, runs the
# checks that need no device, says so and exits 0 if they pass.
# The build directory is $MORLU_GPU_CHECK_BUILD (default build-gpu-check).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${MORLU_GPU_CHECK_BUILD:-$root/build-gpu-check}"

nvcc="$(command -v nvcc || true)"
[ -z "$nvcc" ] && [ -x /usr/local/cuda/bin/nvcc ] && nvcc=/usr/local/cuda/bin/nvcc
if [ -z "$nvcc" ]; then
    echo "check.sh: nvcc not found (install the CUDA toolkit or put nvcc on PATH)" >&2
    exit 2
fi

arch=""
if command -v nvidia-smi >/dev/null 2>&1; then
    cap="$(nvidia-smi --query-gpu=compute_cap --format=csv,noheader 2>/dev/null | head -n 1 | tr -d ' .' || true)"
    [[ "$cap" =~ ^[0-9]+$ ]] && arch="$cap"
fi
if [ -z "$arch" ]; then
    # No device to build for: the lowest architecture the toolkit supports.
    release="$("$nvcc" --version | sed -n 's/.*release \([0-9]*\)\..*/\1/p')"
    if [ "${release:-0}" -ge 13 ]; then arch=75; else arch=52; fi
    echo "check.sh: no GPU reported by nvidia-smi; building for sm_$arch, GPU checks will be skipped"
else
    echo "check.sh: GPU compute capability $arch"
fi

jobs="$(nproc 2>/dev/null || echo 2)"
mkdir -p "$build"
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CUDA_COMPILER="$nvcc" \
      -DMORLU_CUDA_ARCHITECTURES="$arch" >"$build/configure.log" 2>&1 \
    || { cat "$build/configure.log"; exit 1; }
cmake --build "$build" --target gpu_check -j "$jobs"

exec "$build/gpu_check" "$@"
