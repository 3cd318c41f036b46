# Pinned whisper.cpp source: the tree carried inside this registry package.
WHISPER_VERSION=1.9.1
WHISPER_PACKAGE=nodejs-whisper@0.3.1
WHISPER_INTEGRITY=sha512-ceoilUVraRuR5FnNyXpGQT2auAR48Oc3AQBEmkXnVpSn9iN6yVRzQBFCqVTGWbk6Wdi95NhvwXNzFvuR7erLWw==
WHISPER_CACHE=${PARLIVOX_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/parlivox}/whisper.cpp-$WHISPER_VERSION
