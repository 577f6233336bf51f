#!/bin/sh
# Installs a configured build tree into a temporary DESTDIR and checks the
# installed tree as a desktop and a person meet it:
#
#   tools/install/check_installed.sh BUILD     (make check-install: build-release)
#
# - the files are where the desktop looks: the program in bin, the plugin
#   host in libexec/sonavel (not beside the program), the menu entry, the
#   icon at every hicolor size, the AppStream metainfo, the manual page;
# - desktop-file-validate accepts the entry, `appstreamcli validate --no-net`
#   the metainfo with no error and no warning, and `man -l` renders the page
#   without a warning;
# - the installed program, started from that tree under Xvfb on a private
#   bus with a fresh home, shows its window, finds its plugin host in
#   libexec/sonavel, and quits with status 0 on SIGTERM (as at a logout).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/session.sh"
[ $# -eq 1 ] || { echo "usage: $0 BUILD" >&2; exit 2; }
build=$(cd "$1" && pwd)
session_offline "$0" "$@"

fail=0
ok() { echo "ok: $*"; }
bad() { echo "FAIL: $*"; fail=1; }

dest=$(mktemp -d "${TMPDIR:-/tmp}/sonavel-dest.XXXXXX")
cleanup() { session_stop; rm -rf "$dest"; }
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
DESTDIR="$dest" cmake --install "$build" >"$dest.install.log" 2>&1 ||
  { cat "$dest.install.log"; rm -f "$dest.install.log"; exit 1; }
rm -f "$dest.install.log"
root="$dest$prefix"
echo "installed into $root"

for f in bin/sonavel libexec/sonavel/sonavel-plugin-host share/applications/sonavel.desktop \
         share/metainfo/app.sonavel.Sonavel.metainfo.xml share/man/man1/sonavel.1; do
  [ -f "$root/$f" ] && ok "$f" || bad "$f is missing"
done
[ -e "$root/bin/sonavel-plugin-host" ] && bad "the plugin host is in bin"
for n in 16 22 24 32 48 64 128 256; do
  icon="$root/share/icons/hicolor/${n}x${n}/apps/sonavel.png"
  if file "$icon" 2>/dev/null | grep -q "PNG image data, $n x $n,"; then
    ok "icon ${n}x${n}"
  else
    bad "icon ${n}x${n}: $(file "$icon" 2>&1)"
  fi
done

if out=$(desktop-file-validate "$root/share/applications/sonavel.desktop" 2>&1) && [ -z "$out" ]; then
  ok "desktop-file-validate"
else
  bad "desktop-file-validate: $out"
fi

meta="$root/share/metainfo/app.sonavel.Sonavel.metainfo.xml"
if out=$(appstreamcli validate --no-net "$meta" 2>&1) && ! printf '%s\n' "$out" | grep -q '^[EW]:'; then
  ok "appstreamcli validate --no-net"
else
  bad "appstreamcli validate --no-net: $out"
fi
grep -q '<launchable type="desktop-id">sonavel.desktop</launchable>' "$meta" ||
  bad "the metainfo does not launch sonavel.desktop"

page="$root/share/man/man1/sonavel.1"
if text=$(MANWIDTH=80 man --warnings -l "$page" 2>"$dest.man.err") && [ ! -s "$dest.man.err" ] &&
   printf '%s\n' "$text" | grep -q -- '--system-check' &&
   printf '%s\n' "$text" | grep -q 'sonavel://station/'; then
  ok "man -l renders the page"
else
  bad "man -l: $(cat "$dest.man.err")"
fi
rm -f "$dest.man.err"

# The installed program in a session of its own.
session_start
trap cleanup EXIT INT TERM
trace=""
command -v strace >/dev/null 2>&1 && trace="strace -f -qq -z -e trace=%file -o $SESSION_DIR/trace"
# shellcheck disable=SC2086
session_spawn "$SESSION_DIR/program.log" $trace "$root/bin/sonavel"
prog=$SESSION_LAST
if session_wait_for 120 sh -c 'xdotool search --onlyvisible --name . | grep -q .'; then
  ok "the installed program shows its window"
else
  bad "no window of the installed program: $(tail -20 "$SESSION_DIR/program.log")"
fi
host="$root/libexec/sonavel/sonavel-plugin-host"
if [ -n "$trace" ]; then
  # The look-up of the plugin host that succeeded: a stat of the libexec
  # path (strace -z prints only the calls that succeeded, whole).
  if grep -F "\"$host\"" "$SESSION_DIR/trace" | grep -q ') = [0-9]'; then
    ok "the program found its plugin host in libexec/sonavel"
  else
    bad "the program did not find $host"
  fi
fi
# Under strace the program is strace's child; strace ends with its status.
target=$prog
[ -n "$trace" ] && target=$(pgrep -P "$prog" | head -1)
kill -TERM "$target"
status=0
wait "$prog" || status=$?
[ "$status" -eq 0 ] && ok "SIGTERM quits with status 0" ||
  bad "status $status after SIGTERM: $(tail -20 "$SESSION_DIR/program.log")"

[ "$fail" -eq 0 ] && echo "check_installed: all good" || echo "check_installed: FAILED"
exit "$fail"
