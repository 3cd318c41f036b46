#!/usr/bin/env bash
# Configures (once) and builds one variant of the tree: build, build-asan,
# build-tsan, or build-notests (the program without its tests).
#   scripts/build.sh [DIR] [TARGET...]     (all targets when none is named)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
dir=${1:-build}
shift || true
targets=()
for target in "$@"; do targets+=(--target "$target"); done
case "$dir" in
  build) flags=() ;;
  build-asan) flags=(-DPARLIVOX_SANITIZE=ON) ;;
  build-tsan) flags=(-DPARLIVOX_TSAN=ON) ;;
  build-notests) flags=(-DPARLIVOX_TESTS=OFF) ;;
  *) echo "unknown build variant $dir" >&2; exit 2 ;;
esac
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja "${flags[@]}" >/dev/null
fi
cmake --build "$dir" "${targets[@]}"
