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
private X server and session bus, three times: in a fresh home and in that
home again (the later start reads what the first one wrote), both with a tray
host on the bus as a person's panel has one, and once more in that home with
no tray host. Each run is dumped once the first frame is painted and the idle
time has passed, then ended. The list holds every function of the program any
run executed, sorted; first among them, sorted apart, the functions of a start
that only hands a link to the program already running (run under callgrind
beside a running one), so that the few pages it runs lie together and a link
reaches the running program sooner.

Then the program runs three times more at full speed, in the same three ways,
with pagetrace.c preloaded: it learns which pages of the code and
of the read-only data the start and the idle time touch. Under callgrind the
program runs many times slower, so its timers, retries and idle work take
other paths and some functions the real start runs never show there; and
callgrind does not see data at all. Every function and every read-only data
object on a touched page follows the callgrind functions in the list (lld
orders the data sections -fdata-sections made by the same list), so the
embedded pictures, texts, tables and type names a start reads lie together
at the front of the read-only data as its code does at the front of the code.

A list that has fallen behind the code costs only memory: functions it does
not name are linked after the ones it names, and names it holds that the
program no longer has are skipped by the link.

    /usr/bin/python3 tools/startup-order/gen_order.py build-release/desktop/cmd/sonavel/sonavel_marked

The tray host is written with GLib's D-Bus (Debian's python3-gi, which
scripts/install-deps brings with python3-pyatspi): hence the system python.
"""

import argparse
import os
import re
import selectors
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


def start_tray_host(bus):
    """tray_host.py on the bus, once it owns the watcher's name. A child
    process, so that the bare start finds no watcher at all."""
    host = subprocess.Popen(
        [sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), "tray_host.py"),
         bus], stdout=subprocess.PIPE, text=True)
    if host.stdout.readline().strip() != "ready":
        host.kill()
        sys.exit("gen_order: the tray host did not start (it needs Debian's python3-gi: run "
                 "gen_order with /usr/bin/python3)")
    return host


def stop(host):
    if host:
        host.kill()
        host.wait()


# The starts, in order: each with its home ("fresh" empties it first) and
# whether a tray host is on the bus.
RUNS = (("fresh", True), ("later", True), ("bare", False))


def env_for(home, display, bus):
    run = os.path.join(home, "run")
    os.makedirs(run, exist_ok=True)
    os.chmod(run, 0o700)
    return {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        # A session names its language, and the start reads it first thing.
        "LANG": os.environ.get("LANG", "C.UTF-8"),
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


def later_start(program, env, out):
    """Runs the program at full speed until it painted, then under callgrind
    a later start that hands it a link and ends; returns that one's dump."""
    first = subprocess.Popen([program], env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True)
    try:
        for line in first.stdout:
            if line.strip() == "painted":
                break
        else:
            sys.exit("gen_order: the running program ended before its first frame")
        subprocess.run(
            [need("valgrind"), "--tool=callgrind", "--demangle=no", "--compress-strings=no",
             "--compress-pos=no", "--callgrind-out-file=" + out, program,
             "sonavel://station/cs_startuporder"],
            env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=600)
        return out
    finally:
        first.send_signal(signal.SIGKILL)
        first.wait()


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


def elf_ranges(program):
    """The traced ranges as pagetrace.c takes them: the code, and the
    read-only data from .rodata to the end of .eh_frame."""
    out = subprocess.run(["readelf", "-SW", program], check=True, capture_output=True,
                         text=True).stdout
    secs = {}
    for line in out.splitlines():
        m = re.match(r"\s*\[\s*\d+\]\s+(\S+)\s+\S+\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)", line)
        if m:
            secs[m.group(1)] = (int(m.group(2), 16), int(m.group(2), 16) + int(m.group(3), 16))
    ranges = [(secs[".text"][0], secs[".text"][1], "x")]
    ro = [secs[n] for n in (".rodata", ".gcc_except_table", ".eh_frame_hdr", ".eh_frame")
          if n in secs]
    if ro:
        ranges.append((min(a for a, _ in ro), max(b for _, b in ro), "r"))
    return ranges


def build_tracer(work):
    lib = os.path.join(work, "pagetrace.so")
    src = os.path.join(os.path.dirname(os.path.abspath(__file__)), "pagetrace.c")
    subprocess.run([need("cc"), "-shared", "-fPIC", "-O2", "-o", lib, src, "-ldl"], check=True)
    return lib


def touched(program, env, tracer, ranges, idle):
    """Runs the program at full speed with the tracer until it painted and
    idled; returns the pages (file addresses) it touched in `ranges`, or None
    when it painted no frame in time."""
    real = os.path.realpath(program)
    env = dict(env, LD_PRELOAD=tracer, PAGETRACE_EXE=real,
               PAGETRACE_RANGES=",".join(f"{a:x}:{b:x}:{k}" for a, b, k in ranges))
    p = subprocess.Popen([real], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        sel = selectors.DefaultSelector()
        sel.register(p.stdout, selectors.EVENT_READ)
        deadline, out = time.monotonic() + 120, b""
        while b"painted\n" not in out:
            left = deadline - time.monotonic()
            if left <= 0 or not sel.select(left):
                return None
            chunk = os.read(p.stdout.fileno(), 4096)
            if not chunk:
                return None
            out += chunk
        time.sleep(idle)
        maps = []
        with open(f"/proc/{p.pid}/maps") as f:
            for line in f:
                fields = line.split()
                if len(fields) >= 6 and fields[5] == real:
                    a, b = (int(x, 16) for x in fields[0].split("-"))
                    maps.append((a, b, fields[1], int(fields[2], 16)))
    finally:
        p.send_signal(signal.SIGKILL)
        p.wait()
    base = maps[0][0] - maps[0][3]
    pages = set()
    for a, b, perm, _ in maps:
        if perm.startswith("r"):
            for page in range(a - base, b - base, 4096):
                if any(lo <= page < hi for lo, hi, _ in ranges):
                    pages.add(page)
    return pages


def symbols_on(program, pages, known):
    """The program's functions and data objects that lie on `pages`. A page
    of code that holds a function of `known` (those callgrind saw run) was
    touched for it: its other functions are left out, or every function
    beside a run one would come to the front too."""
    out = subprocess.run(["nm", "-S", "--defined-only", program], check=True,
                         capture_output=True, text=True).stdout
    objects = []
    for line in out.splitlines():
        fields = line.split(" ", 3)
        if len(fields) != 4 or fields[2] not in "tTwWrRvV":
            continue
        addr, size = int(fields[0], 16), int(fields[1], 16)
        if size <= 0:
            continue
        first, last = addr // 4096 * 4096, (addr + size - 1) // 4096 * 4096
        # An object's first and last pages are shared with its neighbours: a
        # large one (an embedded font, a picture) counts only when a page of
        # its own was touched, or a neighbour read at start would bring all
        # of it to the front.
        inner = range((addr + 4095) // 4096 * 4096, (addr + size) // 4096 * 4096, 4096)
        span = inner if len(inner) else range(first, last + 4096, 4096)
        objects.append((fields[3], fields[2] in "tTwW", range(first, last + 4096, 4096), span))
    explained = set()
    for name, code, whole, _ in objects:
        if code and name in known:
            explained.update(page for page in whole if page in pages)
    names = set()
    for name, code, _, span in objects:
        if any(page in pages and not (code and page in explained) for page in span):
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
            handing = functions(later_start(a.program,
                                            env_for(os.path.join(work, "handing"), display,
                                                    address),
                                            os.path.join(work, "handing.out")), a.program)
            names = set(handing)
            for run, tray in RUNS:
                host = start_tray_host(address) if tray else None
                try:
                    dump = profile(a.program, env_for(home, display, address),
                                   os.path.join(work, run + ".out"), a.idle)
                finally:
                    stop(host)
                names |= functions(dump, a.program)
            tracer, ranges = build_tracer(work), elf_ranges(a.program)
            traced_home = os.path.join(work, "traced")
            pages = set()
            for run, tray in RUNS:
                # A run under the tracer can stall (a system call handed a
                # page not yet touched fails); it is run again, from the
                # same home state.
                for _ in range(3):
                    if run == "fresh":
                        shutil.rmtree(traced_home, ignore_errors=True)
                    host = start_tray_host(address) if tray else None
                    try:
                        got = touched(a.program, env_for(traced_home, display, address),
                                      tracer, ranges, a.idle)
                    finally:
                        stop(host)
                    if got is not None:
                        pages |= got
                        break
                else:
                    sys.exit(f"gen_order: no painted frame under the tracer ({run} home)")
            more = symbols_on(a.program, pages, names) - names
        finally:
            bus.kill()
            x.kill()
    names.discard("")
    more.discard("")
    with open(a.out, "w") as f:
        f.write("\n".join(sorted(handing) + sorted(names - handing) + sorted(more)) + "\n")
    print(f"gen_order: {len(names)} functions run under callgrind ({len(handing)} of them by the "
          f"start that hands a link over, first) and {len(more)} more functions "
          f"and data objects on the {len(pages)} pages touched at full speed written to {a.out}")


if __name__ == "__main__":
    main()
