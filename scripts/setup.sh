#!/usr/bin/env bash
# Installs what Parlivox needs on Debian 12 and skips whatever is already there:
# the Debian packages, then whisper.cpp built as shared libraries into a cache
# directory keyed by its version.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

packages=(
  build-essential cmake ninja-build pkg-config libgtest-dev
  qt6-base-dev
  libavutil-dev libavcodec-dev libavformat-dev libavfilter-dev libavdevice-dev
  libswresample-dev libswscale-dev
  libsdl2-dev libsdl2-mixer-dev libx11-dev libxext-dev
  ffmpeg espeak-ng sox xvfb xauth python3 npm openssl ca-certificates curl
  desktop-file-utils
  clang libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  # npm may come with a Node.js install outside Debian's packages.
  if [ "$p" = npm ] && command -v npm >/dev/null 2>&1; then continue; fi
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

"$here/scripts/build-whisper.sh"
