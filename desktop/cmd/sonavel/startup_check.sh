#!/bin/sh
# Runs the program in an empty home and checks what its start-up reports:
# the built-in catalog is installed as the seed and the guest library opens.
set -eu
prog=$1
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
out=$(env -i HOME="$home" PATH="$PATH" "$prog" 2>&1) && { echo "expected exit status 1"; exit 1; }
echo "$out"
echo "$out" | grep -q '^sonavel: station catalog: revision [0-9-]*\.[0-9]*, 1000 stations$'
echo "$out" | grep -q '^sonavel: library store: guest partition open, 0 favorites$'
echo "$out" | grep -q '^sonavel: diagnostic log and crash handling: writing to '
echo "$out" | grep -q 'not built yet'
ls "$home/.local/state/sonavel/logs"/*.jsonl >/dev/null
jq -e . "$home/.local/state/sonavel/logs"/*.jsonl >/dev/null
