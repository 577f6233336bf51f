#!/bin/sh
# Runs the program in an empty home and checks what its start-up reports:
# the built-in catalog is installed as the seed and the guest library opens.
set -eu
prog=$1
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
status=0
out=$(env -i HOME="$home" PATH="$PATH" "$prog" 2>&1) || status=$?
echo "$out"
[ "$status" -eq 69 ] || { echo "expected exit status 69 (not yet a usable player), got $status"; exit 1; }
echo "$out" | grep -q '^sonavel: station catalog: revision [0-9-]*\.[0-9]*, 1000 stations$'
echo "$out" | grep -q '^sonavel: library store: guest partition open, 0 favorites$'
echo "$out" | grep -q '^sonavel: diagnostic log and crash handling: writing to '
echo "$out" | grep -q 'not built yet'
echo "$out" | grep -q '^sonavel: this version is not yet a player you can use'
ls "$home/.local/state/sonavel/logs"/*.jsonl >/dev/null
jq -e . "$home/.local/state/sonavel/logs"/*.jsonl >/dev/null
