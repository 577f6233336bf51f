#!/usr/bin/env python3
"""Writes desktop/cmd/sonavel/startup-symbols.txt: the functions of the
program that a start and the idle minute after it run, one symbol a line.

The Release link puts these functions side by side at the front of the code
(lld's --symbol-ordering-file over -ffunction-sections). Left in link order
they lie scattered over the whole 23 MiB of code, and the kernel maps 64 KiB
around every page the start touches: most of the program's code then stays
resident although a quarter of it ever runs.

It runs a marked Release build (`ninja -C build-release sonavel_marked`, which
prints "painted" at its first painted frame) under valgrind's callgrind on a
private X server and session bus, twice: in a fresh home and in that home
again (the later start reads what the first one wrote). Each run is dumped
once the first frame is painted and the idle time has passed, then ended.
The list holds every function of the program either run executed, sorted.

A list that has fallen behind the code costs only memory: functions it does
not name are linked after the ones it names, and names it holds that the
program no longer has are skipped by the link.

    python3 tools/startup-order/gen_order.py build-release/desktop/cmd/sonavel/sonavel_marked
"""

import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

REPO = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
OUT = os.path.join(REPO, "desktop", "cmd", "sonavel", "startup-symbols.txt")
# callgrind marks a function's recursion depth after a quote: "f'2".
DEPTH = re.compile(r"'\d+$")


def need(prog):
    path = shutil.which(prog)
    if not path:
        sys.exit(f"gen_order: {prog} is missing (scripts/install-deps installs it)")
    return path


def start_xvfb(work):
    r, w = os.pipe()
    x = subprocess.Popen(
        [need("Xvfb"), "-displayfd", str(w), "-screen", "0", "1280x800x24", "-nolisten", "tcp"],
        pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    with os.fdopen(r) as f:
        display = f.readline().strip()
    if not display:
        x.kill()
        sys.exit("gen_order: Xvfb did not start")
    return x, ":" + display


def start_bus(work):
    path = os.path.join(work, "bus")
    bus = subprocess.Popen(
        [need("dbus-daemon"), "--session", "--nofork", "--print-address",
         "--address=unix:path=" + path], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
        text=True)
    bus.stdout.readline()
    return bus, "unix:path=" + path


def env_for(home, display, bus):
    run = os.path.join(home, "run")
    os.makedirs(run, exist_ok=True)
    os.chmod(run, 0o700)
    return {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "DISPLAY": display,
        "HOME": home,
        "XDG_RUNTIME_DIR": run,
        "XDG_CONFIG_HOME": os.path.join(home, "config"),
        "XDG_DATA_HOME": os.path.join(home, "data"),
        "XDG_CACHE_HOME": os.path.join(home, "cache"),
        "XDG_STATE_HOME": os.path.join(home, "state"),
        "DBUS_SESSION_BUS_ADDRESS": bus,
        "NO_AT_BRIDGE": "1",
        "SONAVEL_TEST_MARKS": "1",
        # Refused at once: the version check fails as without a network.
        "SONAVEL_TEST_SERVICE_ORIGIN": "http://127.0.0.1:9",
    }


def profile(program, env, out, idle):
    """Runs the program under callgrind until it painted and idled; returns
    the dump's path."""
    p = subprocess.Popen(
        [need("valgrind"), "--tool=callgrind", "--demangle=no", "--compress-strings=no",
         "--compress-pos=no", "--callgrind-out-file=" + out, program],
        env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        deadline = time.monotonic() + 600
        for line in p.stdout:
            if line.strip() == "painted":
                break
            if time.monotonic() > deadline:
                sys.exit("gen_order: no painted frame")
        else:
            sys.exit("gen_order: the program ended before its first frame")
        time.sleep(idle)
        subprocess.run([need("callgrind_control"), "-d", str(p.pid)], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # The dump is written as "<out>.1" once the program reaches its next
        # basic block; wait until its size settles.
        dump, last = out + ".1", -1
        for _ in range(600):
            size = os.path.getsize(dump) if os.path.exists(dump) else -1
            if size > 0 and size == last:
                return dump
            last = size
            time.sleep(0.5)
        sys.exit("gen_order: callgrind wrote no dump")
    finally:
        p.send_signal(signal.SIGKILL)
        p.wait()


def functions(dump, program):
    """The names of the program's own functions that ran."""
    names, obj = set(), None
    real = os.path.realpath(program)
    with open(dump, errors="replace") as f:
        for line in f:
            if line.startswith("ob="):
                obj = os.path.realpath(line[3:].strip())
            elif line.startswith("fn=") and obj == real:
                name = DEPTH.sub("", line[3:].strip())
                # Code without a symbol is named by its address ("0x…") or
                # by callgrind itself ("(below main)"): nothing a link orders.
                if name and not name.startswith(("0x", "(")):
                    names.add(name)
    return names


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("program", help="a marked Release build of the program")
    ap.add_argument("--idle", type=float, default=30, help="seconds after the first frame")
    ap.add_argument("--out", default=OUT)
    a = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="startup-order.") as work:
        x, display = start_xvfb(work)
        bus, address = start_bus(work)
        try:
            home = os.path.join(work, "home")
            names = set()
            for run in ("fresh", "later"):
                dump = profile(a.program, env_for(home, display, address),
                               os.path.join(work, run + ".out"), a.idle)
                names |= functions(dump, a.program)
        finally:
            bus.kill()
            x.kill()
    names.discard("")
    with open(a.out, "w") as f:
        f.write("\n".join(sorted(names)) + "\n")
    print(f"gen_order: {len(names)} functions written to {a.out}")


if __name__ == "__main__":
    main()
