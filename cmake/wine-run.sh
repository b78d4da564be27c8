#!/bin/sh
# Runs a Windows test program under the 64-bit Wine loader.
: "${WINEDEBUG:=-all}"
export WINEDEBUG
exec /usr/lib/wine/wine64 "$@"
