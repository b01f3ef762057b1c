#!/usr/bin/env bash
# Installs the Debian packages that building and testing morlu need, when any
# is missing. Non-interactive and idempotent; quick when all are present.
set -euo pipefail

packages=(
  cmake g++ make pkg-config binutils
  libspng-dev zlib1g-dev libpng-dev libtbb-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-dev python3-pytest python3-exceptiongroup python3-tomli
  python3-numpy python3-pil python3-png python3-venv python3-pip
  python3-rich python3-pyte ffmpeg tmux
)

# `install-deps.sh fuzz`: also what make fuzz needs.
if [ "${1:-}" = fuzz ]; then
  packages+=(clang-14 libclang-rt-14-dev)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  sudo=""
  if [ "$(id -u)" != 0 ]; then sudo="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
