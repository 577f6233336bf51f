# A private desktop session for the scripts that run the program: its own
# home and XDG folders, an X server (Xvfb), a session bus, and no network
# but loopback when the script may make a network namespace. Sourced:
#
#   . tools/install/session.sh
#   session_offline "$0" "$@"     # re-runs the script in a namespace with only lo
#   session_start                 # sets HOME, XDG_*, DISPLAY, DBUS_SESSION_BUS_ADDRESS
#   ...
#   session_stop                  # also on exit (trap)
#
# Every process it starts is stopped by its own id.

session_offline() {
  if [ -z "${SONAVEL_SESSION_NETNS:-}" ] && command -v unshare >/dev/null 2>&1 &&
     unshare -n true 2>/dev/null; then
    export SONAVEL_SESSION_NETNS=1
    exec unshare -n sh -c 'ip link set lo up 2>/dev/null || true; exec "$@"' sh "$@"
  fi
}

session_start() {
  SESSION_DIR=$(mktemp -d "${TMPDIR:-/tmp}/sonavel-session.XXXXXX")
  SESSION_PIDS=""
  trap session_stop EXIT INT TERM
  export HOME="$SESSION_DIR/home"
  export XDG_CONFIG_HOME="$HOME/.config" XDG_CACHE_HOME="$HOME/.cache"
  export XDG_DATA_HOME="$HOME/.local/share" XDG_STATE_HOME="$HOME/.local/state"
  export XDG_RUNTIME_DIR="$SESSION_DIR/run"
  mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_DATA_HOME" "$XDG_STATE_HOME"
  mkdir -m 700 "$XDG_RUNTIME_DIR"
  export LANG=C.UTF-8
  unset LC_ALL LANGUAGE

  Xvfb -displayfd 3 -screen 0 "${SESSION_SCREEN:-1280x800x24}" -nolisten tcp \
    3>"$SESSION_DIR/display" >"$SESSION_DIR/xvfb.log" 2>&1 &
  SESSION_PIDS="$SESSION_PIDS $!"
  session_wait_for 30 test -s "$SESSION_DIR/display" || { echo "session: no X server" >&2; return 1; }
  export DISPLAY=":$(cat "$SESSION_DIR/display")"

  dbus-daemon --session --nofork --print-address=4 --address="unix:path=$XDG_RUNTIME_DIR/bus" \
    4>"$SESSION_DIR/bus" >"$SESSION_DIR/dbus.log" 2>&1 &
  SESSION_PIDS="$SESSION_PIDS $!"
  session_wait_for 30 test -s "$SESSION_DIR/bus" || { echo "session: no session bus" >&2; return 1; }
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$XDG_RUNTIME_DIR/bus"
}

# session_spawn LOG cmd...: starts a process of the session; its id in $!
# and in SESSION_LAST.
session_spawn() {
  log=$1; shift
  "$@" >"$log" 2>&1 &
  SESSION_LAST=$!
  SESSION_PIDS="$SESSION_PIDS $SESSION_LAST"
}

# session_wait_for SECONDS cmd...: true as soon as cmd succeeds.
session_wait_for() {
  n=$(( $1 * 5 )); shift
  while [ "$n" -gt 0 ]; do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.2
    n=$((n - 1))
  done
  return 1
}

session_stop() {
  for p in $SESSION_PIDS; do kill "$p" 2>/dev/null || true; done
  for p in $SESSION_PIDS; do wait "$p" 2>/dev/null || true; done
  SESSION_PIDS=""
  [ -n "${SESSION_DIR:-}" ] && [ -z "${SESSION_KEEP:-}" ] && rm -rf "$SESSION_DIR"
  SESSION_DIR=""
}
