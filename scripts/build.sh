#!/usr/bin/env bash
# Configures (once) and builds one variant of the tree: build, build-asan or build-tsan.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
dir=${1:-build}
case "$dir" in
  build) flags=() ;;
  build-asan) flags=(-DPARLIVOX_SANITIZE=ON) ;;
  build-tsan) flags=(-DPARLIVOX_TSAN=ON) ;;
  *) echo "unknown build variant $dir" >&2; exit 2 ;;
esac
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja "${flags[@]}" >/dev/null
fi
cmake --build "$dir"
