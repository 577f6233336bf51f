#!/bin/sh
# Writes desktop/cmd/sonavel/lazy-functions.inc: every function the program
# calls of the libraries it opens at their first use (LAZY below), one
# line per function, from the programs of build trees given as arguments
# (default: the Release program and the marked one of build-release, and
# the program of build). Run it from the repository root after a change
# that calls a function of one of them for the first time: a function not
# listed binds as before, at the start, and keeps its library among those
# every start loads.
set -eu
LAZY="libsqlite3.so.0 libglib-2.0.so.0 libgobject-2.0.so.0 libqrencode.so.4 libxcb.so.1
libX11.so.6 libjpeg.so.62 libwebp.so.7 libgif.so.7 libpng16.so.16 libpangocairo-1.0.so.0
libpangoft2-1.0.so.0 libpango-1.0.so.0 libfontconfig.so.1 libfreetype.so.6 libXrandr.so.2
libcairo.so.2 libexpat.so.1 libsystemd.so.0 libzstd.so.1 libz.so.1 libcares.so.2
libmpg123.so.0 libssl.so.3 libcrypto.so.3 libicuuc.so.72 libre2.so.9 libtomlplusplus.so.3"
[ $# -gt 0 ] || set -- build-release/desktop/cmd/sonavel/sonavel \
  build-release/desktop/cmd/sonavel/sonavel_marked build/desktop/cmd/sonavel/sonavel
out=desktop/cmd/sonavel/lazy-functions.inc
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
: >"$tmp/called"
for p in "$@"; do
  [ -e "$p" ] || continue
  # Undefined in the program, or defined by an earlier run of this list.
  nm -D --undefined-only "$p" | awk '{print $2}' | sed 's/@.*//' >>"$tmp/called"
  nm "$p" | awk '$2 == "t" || $2 == "T" {print $3}' >>"$tmp/called"
done
sort -u "$tmp/called" -o "$tmp/called"
{
  echo "/* Written by tools/lazy-libraries/gen_list.sh; do not edit."
  echo "   SONAVEL_LAZY(library, function): a function the program calls of a"
  echo "   library it opens when one of them is first called. */"
  for lib in $LAZY; do
    path=$(/sbin/ldconfig -p | awk -v l="$lib" '$1 == l && /x86-64/ {print $NF; exit}')
    [ -n "$path" ] || { echo "gen_list: $lib not installed" >&2; exit 1; }
    nm -D --defined-only "$path" | awk '$2 == "T" || $2 == "i" || $2 == "W" {print $3}' |
      sed 's/@.*//' | sort -u | comm -12 - "$tmp/called" |
      while read -r fn; do echo "SONAVEL_LAZY(\"$lib\", $fn)"; done
  done
} >"$out"
# A data object of one of them (a table a macro reads, a class's type
# information or virtual table) cannot wait for a call: it keeps its
# library among those loaded with the program. The program refers to it, or
# holds its own copy that the loader fills from the library's (a copy
# relocation).
: >"$tmp/data"
for p in "$@"; do
  [ -e "$p" ] || continue
  nm -D --undefined-only "$p" | awk '{print $2}' | sed 's/@.*//' >>"$tmp/data"
  readelf -rW "$p" | awk '$3 == "R_X86_64_COPY" {print $5}' | sed 's/@.*//' >>"$tmp/data"
done
sort -u "$tmp/data" -o "$tmp/data"
for lib in $LAZY; do
  path=$(/sbin/ldconfig -p | awk -v l="$lib" '$1 == l && /x86-64/ {print $NF; exit}')
  nm -D --defined-only "$path" | awk '$2 != "T" && $2 != "i" && $2 != "W" {print $3}' |
    sed 's/@.*//' | sort -u | comm -12 - "$tmp/data" |
    while read -r obj; do echo "gen_list: the program reads $obj of $lib" >&2; done
done
echo "$(grep -c '^SONAVEL_LAZY' "$out") functions in $out"
