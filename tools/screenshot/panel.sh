#!/bin/sh
# Paints docs/panel.png, the README's picture of the panel: the program of a
# build tree started under Xvfb on a private bus with a fresh home and no
# network but loopback (the built-in catalog, no logos), with no tray (its
# notice answered), the panel window captured once three captures a second
# apart are the same.
#
#   tools/screenshot/panel.sh [BUILD [OUT]]     (default build-release, docs/panel.png)
#
# Needs xvfb, dbus, xdotool and imagemagick (scripts/install-deps --test).
# Look at the picture before committing it.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
. "$repo/tools/install/session.sh"
build=$(cd "${1:-$repo/build-release}" && pwd)
out=${2:-$repo/docs/panel.png}
case "$out" in /*) ;; *) out="$(pwd)/$out" ;; esac
session_offline "$0" "$build" "$out"

program="$build/desktop/cmd/sonavel/sonavel"
[ -x "$program" ] || { echo "panel.sh: no $program (build the sonavel target)" >&2; exit 1; }
session_start
session_spawn "$SESSION_DIR/program.log" "$program"
prog=$SESSION_LAST

window() { xdotool search --onlyvisible --name . | head -1; }
session_wait_for 120 sh -c 'xdotool search --onlyvisible --name . | grep -q .' ||
  { echo "panel.sh: no window: $(tail -20 "$SESSION_DIR/program.log")" >&2; exit 1; }
win=$(window)
# Without a tray the program says so in a notice over the panel; the
# picture is of the panel, so the notice is answered (Return on its OK).
visible() { xdotool search --onlyvisible --name . | wc -l; }
if session_wait_for 20 sh -c '[ "$(xdotool search --onlyvisible --name . | wc -l)" -gt 1 ]'; then
  notice=$(xdotool search --onlyvisible --name . | grep -vx "$win" | head -1)
  xdotool windowfocus --sync "$notice"
  xdotool key Return
  session_wait_for 20 sh -c '[ "$(xdotool search --onlyvisible --name . | wc -l)" -eq 1 ]' ||
    echo "panel.sh: the notice stayed ($(visible) windows)" >&2
fi
prev=""
same=0
i=0
while [ "$i" -lt 60 ] && [ "$same" -lt 2 ]; do
  sleep 1
  import -window "$win" "$SESSION_DIR/shot.png"
  sum=$(md5sum <"$SESSION_DIR/shot.png")
  [ "$sum" = "$prev" ] && same=$((same + 1)) || same=0
  prev=$sum
  i=$((i + 1))
done
mkdir -p "$(dirname "$out")"
cp "$SESSION_DIR/shot.png" "$out"
kill -TERM "$prog"
wait "$prog" || true
echo "panel.sh: wrote $out"
