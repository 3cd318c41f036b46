#!/usr/bin/env bash
# Fetches a whisper.cpp model file by its usual name into the folder where the
# program looks for models, checks its SHA-1, and prints its path.
set -euo pipefail

me=$(basename "$0")

# name, size, SHA-1 of ggml-NAME.bin, and the repository it is published in.
table='
tiny                 75 MiB   bd577a113a864445d4c299885e0cb97d4ba92b5f  whisper
tiny.en              75 MiB   c78c86eb1a8faa21b369bcd33207cc90d64ae9df  whisper
base                 142 MiB  465707469ff3a37a2b9b8d8f89f2f99de7299dac  whisper
base.en              142 MiB  137c40403d78fd54d454da0f9bd998f78703390c  whisper
small                466 MiB  55356645c2b361a969dfd0ef2c5a50d530afd8d5  whisper
small.en             466 MiB  db8a495a91d927739e50b3fc1cc4c6b8f6c2d022  whisper
small.en-tdrz        465 MiB  b6c6e7e89af1a35c08e6de56b66ca6a02a2fdfa1  whisper
medium               1.5 GiB  fd9727b6e1217c2f614f9b698455c4ffd82463b4  whisper
medium.en            1.5 GiB  8c30f0e44ce9560643ebd10bbe50cd20eafd3723  whisper
large-v1             2.9 GiB  b1caaf735c4cc1429223d5a74f0f4d0b9b59a299  whisper
large-v2             2.9 GiB  0f4c8e34f21cf1a914c59d8b3ce882345ad349d6  whisper
large-v2-q5_0        1.1 GiB  00e39f2196344e901b3a2bd5814807a769bd1630  whisper
large-v3             2.9 GiB  ad82bf6a9043ceed055076d0fd39f5f186ff8062  whisper
large-v3-q5_0        1.1 GiB  e6e2ed78495d403bef4b7cff42ef4aaadcfea8de  whisper
large-v3-turbo       1.5 GiB  4af2b29d7ec73d781377bfd1758ca957a807e941  whisper
large-v3-turbo-q5_0  547 MiB  e050f7970618a659205450ad97eb95a18d69c9ee  whisper
silero-v6.2.0        864 KiB  470e5d9d094ddba2f0a512cecc3732a252188abd  vad
'
# The voice-activity model's checksum is that of a copy made from the published
# file; a download whose bytes differ is refused like any other.
declare -A repository=(
  [whisper]=https://huggingface.co/ggerganov/whisper.cpp/resolve/main
  [vad]=https://huggingface.co/ggml-org/whisper-vad/resolve/main
)

usage() {
  cat <<EOF
usage: $me NAME

Fetches the whisper.cpp model ggml-NAME.bin into
  \${XDG_CACHE_HOME:-~/.cache}/parlivox/models
checks its SHA-1 and prints its path. A file already there with the right
checksum is not fetched again. Names:
$(awk 'NF { printf "  %-20s %s %s%s\n", $1, $2, $3, $5 == "vad" ? "  (voice-activity model)" : "" }' <<<"$table")

Environment:
  PARLIVOX_MODEL_BASE_URL  fetch every file from BASE/ggml-NAME.bin instead of
                           its published repository (a mirror, a local server)
  PARLIVOX_MODEL_TABLE     a file of further "NAME SHA-1" lines, which add to
                           or replace rows of the table above (for a mirror's
                           own files and for the script's tests)
EOF
}

fail() {
  echo "$me: $*" >&2
  exit 1
}

if [ $# -ne 1 ] || [ -z "$1" ]; then
  usage >&2
  exit 2
fi
case "$1" in
  -h | --help) usage; exit 0 ;;
esac
name=$1
# A name is one word of a file name, whatever the tables say.
[[ $name =~ ^[A-Za-z0-9][A-Za-z0-9._-]*$ ]] || { echo "$me: '$name' is no model name" >&2; exit 2; }

# The row for NAME: the extra table wins over the built-in one.
sha1='' size='' repo=whisper
if [ -n "${PARLIVOX_MODEL_TABLE:-}" ]; then
  [ -r "$PARLIVOX_MODEL_TABLE" ] || fail "cannot read the table $PARLIVOX_MODEL_TABLE"
  sha1=$(awk -v n="$name" '$1 == n { print $2 }' "$PARLIVOX_MODEL_TABLE" | tail -n 1)
fi
if [ -z "$sha1" ]; then
  read -r _ size unit sha1 repo < <(awk -v n="$name" '$1 == n' <<<"$table") || true
  if [ -n "$sha1" ]; then size="$size $unit"; fi
fi
if [ -z "$sha1" ]; then
  names=$(awk 'NF { printf "%s%s", sep, $1; sep = " " }' <<<"$table")
  echo "$me: unknown model name '$name'; the names are: $names" >&2
  exit 2
fi
sha1=${sha1,,}
[[ $sha1 =~ ^[0-9a-f]{40}$ ]] || fail "the table's checksum for $name is no SHA-1: $sha1"

command -v curl >/dev/null || fail "curl is missing: scripts/setup.sh or apt-get install curl installs it"

file="ggml-$name.bin"
base=${PARLIVOX_MODEL_BASE_URL:-${repository[$repo]}}
url="${base%/}/$file"

if [ -n "${XDG_CACHE_HOME:-}" ]; then
  dir="$XDG_CACHE_HOME/parlivox/models"
else
  [ -n "${HOME:-}" ] || fail "neither XDG_CACHE_HOME nor HOME is set"
  dir="$HOME/.cache/parlivox/models"
fi
target="$dir/$file"

sha1_of() { sha1sum "$1" | cut -d' ' -f1; }

if [ -f "$target" ]; then
  if [ "$(sha1_of "$target")" = "$sha1" ]; then
    echo "$target"
    exit 0
  fi
  echo "$me: $target has another checksum; fetching it again" >&2
fi

mkdir -p "$dir" || fail "cannot create $dir"
# The download goes to a temporary file beside the target and takes the final
# name only once its checksum is right, so an interrupted or bad download never
# stays behind under that name.
tmp=$(mktemp --suffix=.part "$dir/.$file.XXXXXX") || fail "cannot write in $dir"
curl_pid=''
cleanup() {
  [ -n "$curl_pid" ] && kill "$curl_pid" 2>/dev/null
  rm -f "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

echo "$me: fetching $file${size:+ ($size)} from $url" >&2
progress=(--silent --show-error)
[ -t 2 ] && progress=(--progress-bar)
# curl runs in the background so that a signal ends the wait at once; a
# connection that stays under 1 KiB/s for a minute counts as lost.
curl "${progress[@]}" --fail --location --proto '=http,https' --proto-redir '=http,https' \
  --connect-timeout 30 --speed-limit 1024 --speed-time 60 \
  --output "$tmp" "$url" &
curl_pid=$!
status=0
wait "$curl_pid" || status=$?
curl_pid=''
if [ $status -ne 0 ]; then
  case $status in
    6 | 7 | 28) reason="no connection to the server" ;;
    18 | 56) reason="the connection broke off before the whole file came" ;;
    22) reason="the server answered with an error" ;;
    *) reason="curl failed with status $status" ;;
  esac
  fail "could not fetch $url: $reason; nothing was saved"
fi

got=$(sha1_of "$tmp")
if [ "$got" != "$sha1" ]; then
  fail "the file from $url has SHA-1 $got, not $sha1; it was not saved"
fi
chmod "$(printf '%o' $((0666 & ~0$(umask))))" "$tmp"  # mktemp made it private
mv -f "$tmp" "$target"
echo "$target"
