#!/usr/bin/python3
"""What Orca says while a person uses the program by the keyboard.

Starts, in a network namespace that holds only loopback, a private desktop:
an X server, a session bus, the accessibility bus and its registry, a
PulseAudio server with a null sink, Icecast playing a tone, a stream server
that answers every request with an error, the fake web service on a test
address of the namespace, Orca (its settings in a temporary home, its speech
read from its debug output) and the program of a build tree. Then, by the
keyboard alone (xdotool keys as a person presses them; no pointer):

  1. a station added by its address (Ctrl+N) and played;
  2. the stream's title changed twice (Icecast's admin page);
  3. the same address added again, which the form refuses;
  4. the volume up, down and muted (Ctrl+], Ctrl+[, Ctrl+0);
  5. Orca's learn mode entered by Insert+H in the search field, a letter
     pressed in it and Escape leaving it, none of which reaches the field;
     then a search typed (each letter echoed), and its results walked with
     Down and Up;
  6. the playing station's star turned off;
  7. a station whose server fails added and played;
  8. a podcast found and subscribed on its page;
  9. the program started afresh and walked by Tab, 21 stops: the panel, the
     panel again after Ctrl+W hid it and Ctrl+Alt+R brought it back, and
     the Settings window opened by Ctrl+, three times (closed each time as
     a window manager closes it for Alt+F4); Orca says the panel and the
     window as they come, and every stop.

Prints, for each step, the lines Orca spoke ("SPEECH OUTPUT" of its debug
output), and fails (status 1) at the first step where Orca does not say
what the step must make it say; with status 77 when Orca is not installed.

  tools/orca/orca_speech.py [BUILD]        (default: build)

Needs orca, at-spi2-core, python3-pyatspi, speech-dispatcher, xvfb, dbus,
xdotool, pulseaudio, icecast2 and ffmpeg (scripts/install-deps --test), the
sonavel and sonavel-fake-service targets of BUILD, and root for the network
and mount namespaces.
"""

import ctypes
import http.server
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
CLIENT = os.path.join(REPO, "testing", "atspi_client.py")
# The client needs the system's pyatspi, which another python3 first on the
# PATH (a virtual environment, pyenv) does not have.
PYTHON = "/usr/bin/python3"
# The fake service's address: outside loopback (the program reads no feed
# from there), in the namespace only.
SERVICE_HOST = "198.51.100.7"


def offline():
    """Runs this script again in a network namespace with only loopback."""
    if os.environ.get("SONAVEL_SESSION_NETNS"):
        return
    if shutil.which("unshare") is None:
        raise SystemExit("orca_speech: no unshare (util-linux)")
    if subprocess.run(["unshare", "-n", "true"], capture_output=True).returncode != 0:
        raise SystemExit("orca_speech: no network namespace (run as root)")
    env = dict(os.environ, SONAVEL_SESSION_NETNS="1")
    os.execvpe(
        "unshare",
        ["unshare", "-n", "sh", "-c", 'ip link set lo up 2>/dev/null || true; exec "$@"', "sh",
         sys.executable] + sys.argv,
        env,
    )


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(what, test, limit=60.0, seen=None):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        got = test()
        if got:
            return got
        time.sleep(0.2)
    raise SystemExit("orca_speech: never saw %s%s" % (what, "; " + seen() if seen else ""))


class Session:
    def __init__(self, build):
        self.build = build
        self.dir = tempfile.mkdtemp(prefix="sonavel-orca.")
        self.procs = []
        self.unread = ""
        os.chmod(self.dir, 0o711)  # Icecast, changed to nobody, writes its logs inside
        home = os.path.join(self.dir, "home")
        run = os.path.join(self.dir, "run")
        for d in (home, run):
            os.makedirs(d)
        os.chmod(run, 0o700)
        self.env = dict(
            os.environ,
            HOME=home,
            XDG_CONFIG_HOME=os.path.join(home, ".config"),
            XDG_DATA_HOME=os.path.join(home, ".local", "share"),
            XDG_CACHE_HOME=os.path.join(home, ".cache"),
            XDG_STATE_HOME=os.path.join(home, ".local", "state"),
            XDG_RUNTIME_DIR=run,
            LANG="C.UTF-8",
            DBUS_SYSTEM_BUS_ADDRESS="unix:path=/nonexistent",
        )
        for k in ("LC_ALL", "LANGUAGE", "AT_SPI_BUS_ADDRESS", "DBUS_SESSION_BUS_ADDRESS"):
            self.env.pop(k, None)

    def spawn(self, name, argv, **kw):
        log = open(os.path.join(self.dir, name + ".log"), "wb")
        p = subprocess.Popen(argv, env=self.env, stdout=log, stderr=subprocess.STDOUT,
                             stdin=subprocess.DEVNULL, **kw)
        self.procs.append(p)
        return p

    def log(self, name):
        try:
            with open(os.path.join(self.dir, name + ".log"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def run(self, argv, check=True):
        r = subprocess.run(argv, env=self.env, capture_output=True, text=True, timeout=120)
        if check and r.returncode != 0:
            raise SystemExit("orca_speech: %s failed: %s" % (" ".join(argv), r.stderr))
        return r.stdout

    def stop(self):
        # One at a time, the last started first: the program quits while its
        # display and buses are still there, and so takes its own temporary
        # folders with it; a program whose X server went first dies in Xlib.
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        if not os.environ.get("SONAVEL_SESSION_KEEP"):
            shutil.rmtree(self.dir, ignore_errors=True)

    # ---- the desktop ----

    def start_desktop(self):
        display = ""
        for _ in range(5):  # a display number taken meanwhile by another server
            r, w = os.pipe()
            x = self.spawn("xvfb", ["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x800x24",
                                    "-nolisten", "tcp"], pass_fds=(w,))
            os.close(w)
            with os.fdopen(r) as f:
                display = f.readline().strip()
            if display and x.poll() is None:
                break
        if not display:
            raise SystemExit("orca_speech: no X server: " + self.log("xvfb"))
        self.env["DISPLAY"] = ":" + display
        bus = os.path.join(self.env["XDG_RUNTIME_DIR"], "bus")
        self.spawn("dbus", ["dbus-daemon", "--session", "--nofork", "--address=unix:path=" + bus])
        wait_until("the session bus", lambda: os.path.exists(bus))
        self.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + bus
        self.spawn("a11y-bus", ["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"])
        self.run(["gdbus", "wait", "--session", "--timeout", "30", "org.a11y.Bus"])
        out = self.run(["gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path",
                        "/org/a11y/bus", "--method", "org.a11y.Bus.GetAddress"])
        self.env["AT_SPI_BUS_ADDRESS"] = re.search(r"'([^']*)'", out).group(1)
        # The registry starts on the first call to it. Each call is bounded
        # on its own, so that one activation stuck on a starved machine
        # leaves time for another; a failure says what the calls got.
        last = {"err": ""}

        def registry():
            r = subprocess.run(
                ["gdbus", "call", "--timeout", "10", "--address", self.env["AT_SPI_BUS_ADDRESS"],
                 "--dest", "org.a11y.atspi.Registry", "--object-path",
                 "/org/a11y/atspi/accessible/root", "--method",
                 "org.a11y.atspi.Accessible.GetChildren"], env=self.env, capture_output=True,
                text=True)
            last["err"] = r.stderr.strip()
            return r.returncode == 0

        wait_until("the registry", registry, limit=120.0,
                   seen=lambda: "the last call: %s; the bus: %s" % (last["err"],
                                                                   self.log("a11y-bus")))

    def start_sound(self):
        # In the foreground, as a process of the session: stopped with the rest.
        self.spawn("pulseaudio", ["pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n",
                                  "--load=module-null-sink sink_name=testsink",
                                  "--load=module-native-protocol-unix"])
        wait_until("PulseAudio", lambda: self.run(["pactl", "info"], check=False))

    def start_icecast(self):
        self.ice = free_port()
        logs = os.path.join(self.dir, "icecast")
        os.makedirs(logs)
        os.chmod(logs, 0o777)
        conf = os.path.join(self.dir, "icecast.xml")
        with open(conf, "w") as f:
            f.write("""<icecast>
  <authentication><source-password>S</source-password><admin-user>admin</admin-user>
    <admin-password>A</admin-password></authentication>
  <hostname>127.0.0.1</hostname>
  <listen-socket><port>%d</port><bind-address>127.0.0.1</bind-address></listen-socket>
  <paths><basedir>/usr/share/icecast2</basedir><logdir>%s</logdir>
    <webroot>/usr/share/icecast2/web</webroot><adminroot>/usr/share/icecast2/admin</adminroot></paths>
  <logging><errorlog>error.log</errorlog><loglevel>2</loglevel></logging>
  <security><chroot>0</chroot><changeowner><user>nobody</user><group>nogroup</group></changeowner></security>
</icecast>
""" % (self.ice, logs))
        self.spawn("icecast", ["icecast2", "-c", conf])

        def up():
            try:
                with socket.create_connection(("127.0.0.1", self.ice), timeout=1):
                    return True
            except OSError:
                return False

        wait_until("Icecast", up)
        self.spawn("ffmpeg", ["ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi",
                              "-i", "sine=frequency=440:duration=3600", "-c:a", "libmp3lame",
                              "-b:a", "128k", "-content_type", "audio/mpeg", "-f", "mp3",
                              "icecast://source:S@127.0.0.1:%d/tone.mp3" % self.ice])
        wait_until("the tone on Icecast", lambda: "/tone.mp3" in self.stats())

    def stats(self):
        req = urllib.request.Request("http://127.0.0.1:%d/admin/stats" % self.ice)
        req.add_header("Authorization", "Basic YWRtaW46QQ==")  # admin:A
        try:
            with urllib.request.urlopen(req, timeout=5) as r:
                return r.read().decode(errors="replace")
        except OSError:
            return ""

    def set_title(self, title):
        q = urllib.parse.quote(title)
        req = urllib.request.Request(
            "http://127.0.0.1:%d/admin/metadata?mount=/tone.mp3&mode=updinfo&song=%s" % (self.ice, q))
        req.add_header("Authorization", "Basic YWRtaW46QQ==")
        with urllib.request.urlopen(req, timeout=5) as r:
            r.read()

    def start_failing_server(self):
        """A stream server that answers every request with 503 after a
        moment: the program says it connects, then that it could not play."""

        class Failing(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                time.sleep(1.5)
                self.send_error(503)

            def log_message(self, *args):
                pass

        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Failing)
        server.daemon_threads = True
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.failing = server.server_address[1]

    def start_service(self):
        # The test address on the namespace's loopback interface: the
        # program sees a host outside loopback.
        self.run(["ip", "addr", "add", SERVICE_HOST + "/32", "dev", "lo"])
        fake = os.path.join(self.build, "tools", "fake-service", "sonavel-fake-service")
        if not os.access(fake, os.X_OK):
            raise SystemExit("orca_speech: no %s (build the sonavel-fake-service target)" % fake)
        self.spawn("service", [fake, "--host", SERVICE_HOST])
        wait_until("the fake service", lambda: "\ncontrol " in self.log("service"))
        said = dict(l.split(" ", 1) for l in self.log("service").splitlines() if " " in l)
        self.service, self.ca = said["origin"], said["ca"]

    def start_orca(self):
        prefs = os.path.join(self.dir, "orca-prefs")
        os.makedirs(prefs)
        self.debug = os.path.join(self.dir, "orca-debug.out")
        # Orca writes its debug output through a buffer that it never
        # flushes: it runs here with that file opened line by line.
        wrapper = (
            "import builtins, runpy, sys\n"
            "plain = builtins.open\n"
            "def lines(f, mode='r', *a, **k):\n"
            "    if f == sys.argv[2] and 'w' in mode and not a:\n"
            "        return plain(f, mode, 1, **k)\n"
            "    return plain(f, mode, *a, **k)\n"
            "builtins.open = lines\n"
            # What Orca says is read from its debug output; the test's speech
            # dispatcher has no sound, and Orca's interruptions of it (one
            # for each key echoed) each waited out its 30 s time-out, so
            # Orca never interrupts it here. Its module is changed as Orca
            # loads it: Orca's own start must come first.
            "import importlib.abc, importlib.util\n"
            "class Quiet(importlib.abc.MetaPathFinder):\n"
            "    def find_spec(self, name, path, target=None):\n"
            "        if name != 'orca.speechdispatcherfactory':\n"
            "            return None\n"
            "        sys.meta_path.remove(self)\n"
            "        spec = importlib.util.find_spec(name)\n"
            "        run = spec.loader.exec_module\n"
            "        def load(m):\n"
            "            run(m)\n"
            "            m.SpeechServer._cancel = lambda server: None\n"
            "        spec.loader.exec_module = load\n"
            "        return spec\n"
            "sys.meta_path.insert(0, Quiet())\n"
            "runpy.run_path('/usr/bin/orca', run_name='__main__')\n")
        # Orca refuses to start while another Orca of the same user runs on
        # the machine (it asks pgrep): in a process namespace of its own it
        # sees only itself, and what it starts (its speech server) ends with
        # it.
        self.spawn("orca", ["unshare", "--pid", "--fork", "--mount-proc", "--kill-child",
                            PYTHON, "-c", wrapper, "--debug-file", self.debug, "-u", prefs])
        wait_until("Orca on the accessibility bus", lambda: "orca" in self.apps())
        wait_until("Orca's first words", lambda: self.spoken())

    def apps(self):
        out = self.run(["gdbus", "call", "--address", self.env["AT_SPI_BUS_ADDRESS"], "--dest",
                        "org.a11y.atspi.Registry", "--object-path",
                        "/org/a11y/atspi/accessible/root", "--method",
                        "org.a11y.atspi.Accessible.GetChildren"], check=False)
        names = []
        for bus, path in re.findall(r"\('([^']*)', objectpath '([^']*)'\)", out):
            n = self.run(["gdbus", "call", "--address", self.env["AT_SPI_BUS_ADDRESS"], "--dest",
                          bus, "--object-path", path, "--method",
                          "org.freedesktop.DBus.Properties.Get", "org.a11y.atspi.Accessible",
                          "Name"], check=False)
            m = re.search(r"<'([^']*)'>", n)
            if m:
                names.append(m.group(1))
        return names

    # ---- what Orca said ----

    def spoken(self):
        try:
            with open(self.debug, errors="replace") as f:
                text = f.read()
        except OSError:
            return []
        # A line is "… SPEECH OUTPUT: 'text'{…}", a key's echo "… 'j ' {…}":
        # the text may hold quotes.
        return [t.strip() for t in
                re.findall(r"SPEECH OUTPUT: '(.*)' ?(?:\{[^']*'[^}]*\})?$", text, re.M)]

    def said_after(self, mark, part, limit=30.0, after=0.8):
        """Orca's lines after the first `mark`, once one holds `part`, and
        what it said within `after` seconds after that."""
        wait_until("Orca saying %r (it said %r)" % (part, self.spoken()[mark:]),
                   lambda: any(part in s for s in self.spoken()[mark:]), limit)
        time.sleep(after)  # what follows it at once
        return self.spoken()[mark:]

    # ---- the program ----

    def start_program(self):
        program = os.path.join(self.build, "desktop", "cmd", "sonavel", "sonavel")
        if not os.access(program, os.X_OK):
            raise SystemExit("orca_speech: no %s (build the sonavel target)" % program)
        self.env["SONAVEL_TEST_SERVICE_ORIGIN"] = self.service
        self.env["SONAVEL_TEST_SERVICE_CA"] = self.ca
        self.env["SONAVEL_ACCOUNT_SYNC"] = "0"
        mark = len(self.spoken())
        # Feeds are read with the system's certificates: in a mount
        # namespace of its own the program trusts the fake's CA as the
        # system's. Both commands exec: the pid is the program's.
        self.prog = self.spawn("program", [
            "unshare", "-m", "sh", "-c",
            'mount --bind "$1" /etc/ssl/certs/ca-certificates.crt && shift && exec "$@"', "sh",
            self.ca, program])
        wait_until("the program's windows", lambda: len(self.windows()) >= 2, 120)
        # Without a tray the program explains itself in a box: answered.
        panel = self.panel()
        for w in self.windows():
            if w != panel:
                self.key(w, "Return")
        wait_until("the box answered", lambda: len(self.windows()) == 1)
        # A person starts once the screen reader has said the window.
        self.said_after(mark, "Sonavel frame", 60, 0)

    def windows(self, title="Sonavel"):
        # --all: the program's windows that are so named (xdotool takes
        # either by default).
        r = subprocess.run(["xdotool", "search", "--all", "--onlyvisible", "--pid",
                            str(self.prog.pid), "--name", "^%s$" % title], env=self.env,
                           capture_output=True, text=True)
        return r.stdout.split()

    def quit_program(self):
        """Ctrl+Q in the panel; waits for the program to end."""
        self.key(self.panel(), "ctrl+q")
        try:
            self.prog.wait(timeout=60)
        except subprocess.TimeoutExpired:
            raise SystemExit("orca_speech: the program did not end after Ctrl+Q")

    def close_window(self, window):
        """What a window manager sends when a person presses Alt+F4 (this
        desktop has none): WM_DELETE_WINDOW to the window."""
        x = ctypes.CDLL("libX11.so.6")
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XInternAtom.restype = ctypes.c_ulong
        x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                                 ctypes.c_void_p]
        x.XFlush.argtypes = [ctypes.c_void_p]
        x.XCloseDisplay.argtypes = [ctypes.c_void_p]

        class ClientMessage(ctypes.Structure):
            _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                        ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                        ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                        ("format", ctypes.c_int), ("data", ctypes.c_long * 5),
                        ("pad", ctypes.c_long * 12)]  # an XEvent is 24 longs

        d = x.XOpenDisplay(self.env["DISPLAY"].encode())
        if not d:
            raise SystemExit("orca_speech: cannot open the display")
        ev = ClientMessage(type=33, window=int(window), format=32)  # 33: ClientMessage
        ev.message_type = x.XInternAtom(d, b"WM_PROTOCOLS", 0)
        ev.data[0] = x.XInternAtom(d, b"WM_DELETE_WINDOW", 0)
        x.XSendEvent(d, int(window), 0, 0, ctypes.byref(ev))
        x.XFlush(d)
        x.XCloseDisplay(d)

    def panel(self):
        def height(w):
            g = self.run(["xdotool", "getwindowgeometry", w], check=False)
            m = re.search(r"Geometry: \d+x(\d+)", g)
            return int(m.group(1)) if m else 0

        return max(self.windows(), key=height)

    def others(self):
        panel = self.panel()
        return [w for w in self.windows() if w != panel]

    def key(self, window, *keys):
        self.run(["xdotool", "windowfocus", "--sync", window, "key", "--clearmodifiers"] +
                 list(keys))

    def global_key(self, *keys):
        """Keys to whatever has the keyboard (a shortcut of the whole desktop)."""
        self.run(["xdotool", "key", "--clearmodifiers"] + list(keys))

    def type(self, window, text):
        self.run(["xdotool", "windowfocus", "--sync", window, "type", "--clearmodifiers", text])

    def tree(self):
        r = subprocess.run([PYTHON, CLIENT, "tree", "--app", "sonavel"], env=self.env,
                           capture_output=True, text=True, timeout=60)
        try:
            got = json.loads(r.stdout)
        except ValueError:
            got = {}
        # Why the tree could not be read, for the failure that follows (a
        # wait that never sees an element of an empty tree).
        self.unread = "" if r.returncode == 0 else (got.get("error") or r.stderr.strip()[-300:])
        return got if r.returncode == 0 else {}

    def find(self, pred):
        def walk(n):
            if pred(n):
                return n
            for c in n.get("children", []):
                hit = walk(c)
                if hit:
                    return hit
            return None

        return walk(self.tree())

    def wait_element(self, what, pred, limit=60.0):
        def seen():
            f = self.find(lambda n: "focused" in n.get("states", []))
            with open(os.path.join(self.dir, "tree.json"), "w") as out:
                json.dump(self.tree(), out, indent=1)
            if self.unread:
                return "the tree could not be read: " + self.unread
            return "the focus on %s %r" % (f.get("role"), f.get("name")) if f else "no focus"

        return wait_until(what, lambda: self.find(pred), limit, seen)

    def focused_id(self):
        n = self.find(lambda n: "focused" in n.get("states", []))
        return n.get("id", "") if n else ""

    def tab_to(self, window, id, steps=40):
        for _ in range(steps):
            if self.focused_id() == id:
                return
            was = self.focused_id()
            self.key(window, "Tab")
            wait_until("the focus moving on from %r" % was, lambda: self.focused_id() != was, 20)
        raise SystemExit("orca_speech: Tab never reached %r" % id)


STARTED = time.monotonic()


def step(title, lines):
    print("== %s (at %.0f s)" % (title, time.monotonic() - STARTED))
    for s in lines:
        print("   Orca: %s" % s)
    sys.stdout.flush()


def add_station(s, panel, url, button):
    """Ctrl+N, the address typed, then `button` (the add button, or saving
    without the check) pressed by the keyboard."""
    s.key(panel, "ctrl+n")
    s.wait_element("the address field", lambda n: n.get("id") == "addurl" and
                   "focused" in n.get("states", []))
    s.type(panel, url)
    s.wait_element("the button %r enabled" % button, lambda n: n.get("id") == button and
                   "enabled" in n.get("states", []))
    s.tab_to(panel, button)
    s.key(panel, "Return")


def answer_local(s, mark, heard):
    """The local-network question, if it comes before Orca says `heard`,
    answered with Play."""
    wait_until("the local-network question or %r" % heard,
               lambda: s.others() or any(heard in x for x in s.spoken()[mark:]))
    if not s.others():
        return
    box = s.others()[0]
    s.key(box, "Tab")
    s.wait_element("Play with the focus", lambda n: n.get("name") == "Play" and
                   "focused" in n.get("states", []))
    s.key(box, "Return")


def walk_stops(s, window, count, where):
    """`count` Tabs in `window`; each new focus must be said by Orca."""
    for _ in range(count):
        was = s.focused_id()
        mark = len(s.spoken())
        s.key(window, "Tab")
        f = s.wait_element("the focus moving on from %r in %s" % (was, where),
                           lambda n: "focused" in n.get("states", []) and n.get("id") != was, 20)
        name = f.get("name", "")
        if not name:
            raise SystemExit("orca_speech: the stop %r in %s has no name" % (f.get("id"), where))
        step("Tab in %s to %r" % (where, f.get("id")), s.said_after(mark, name[:40], 20, 0.3))


def walk(s):
    """21 Tab stops, each said: 7 in the panel of a fresh start, 5 in the
    panel hidden and brought back, 3 in the Settings window each of three
    times it is opened."""
    panel = s.panel()
    walk_stops(s, panel, 7, "the panel")
    s.key(panel, "ctrl+w")
    wait_until("the panel hidden", lambda: not s.windows())
    mark = len(s.spoken())
    s.global_key("ctrl+alt+r")
    wait_until("the panel brought back", lambda: s.windows())
    step("the panel brought back by Ctrl+Alt+R", s.said_after(mark, "Sonavel frame", 20, 0.3))
    panel = s.panel()
    walk_stops(s, panel, 5, "the panel brought back")
    for time_ in ("first", "second", "third"):
        mark = len(s.spoken())
        s.key(panel, "ctrl+comma")
        settings = wait_until("the Settings window", lambda: s.windows("Settings"))[0]
        step("Settings opened a %s time" % time_, s.said_after(mark, "Settings", 20, 0.3))
        walk_stops(s, settings, 3, "Settings opened a %s time" % time_)
        s.close_window(settings)
        wait_until("the Settings window closed", lambda: not s.windows("Settings"))


def main():
    if shutil.which("orca") is None:
        print("orca_speech: skipped: Orca is not installed (scripts/install-deps --test)")
        sys.exit(77)
    offline()
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(REPO, "build"))
    s = Session(build)
    try:
        s.start_desktop()
        s.start_sound()
        s.start_icecast()
        s.start_failing_server()
        s.start_service()
        s.start_orca()
        s.start_program()
        panel = s.panel()
        url = "http://127.0.0.1:%d/tone.mp3" % s.ice

        # 1. Added by its address and played (the local-network question
        # answered with Play).
        mark = len(s.spoken())
        add_station(s, panel, url, "addgo")
        row = s.wait_element("the new station's row with the focus",
                             lambda n: n.get("id", "").startswith("row:") and
                             "focused" in n.get("states", []), 60)
        step("the station added by its address", s.said_after(mark, row["name"][:10]))
        mark = len(s.spoken())
        s.key(panel, "Return")
        answer_local(s, mark, "LIVE")
        s.wait_element("LIVE", lambda n: "LIVE" in n.get("name", ""), 60)
        step("the station played", s.said_after(mark, "LIVE"))

        # 2. Two titles, each said once.
        for title in ("Nina Simone - Sinnerman", "Miles Davis - So What"):
            mark = len(s.spoken())
            s.set_title(title)
            step("the stream's title becomes %r" % title, s.said_after(mark, title))

        # 3. The same address again: refused.
        mark = len(s.spoken())
        add_station(s, panel, url, "addgo")
        step("the same address added again",
             s.said_after(mark, "This address is already in your stations."))
        s.key(panel, "Escape")

        # 4. The volume by its keys.
        for keys, part in (("ctrl+bracketright", "Volume"), ("ctrl+bracketleft", "Volume"),
                           ("ctrl+0", "Volume 0%")):
            mark = len(s.spoken())
            s.key(panel, keys)
            step("the key %s" % keys, s.said_after(mark, part))

        # 5. A search, its results walked by Down and Up from the field:
        # each row Orca says is the one the keys selected.
        s.tab_to(panel, "q")
        # Orca's own commands reach it from inside the program: learn mode
        # entered in the search field, a letter there heard as a key only,
        # and Escape ending it. Orca keeps all of these keys: the field
        # holds what is typed after them alone.
        mark = len(s.spoken())
        s.key(panel, "Insert+h")
        step("Insert+H in the search field", s.said_after(mark, "Entering learn mode"))
        mark = len(s.spoken())
        s.key(panel, "x")
        step("x in learn mode", s.said_after(mark, "x"))
        mark = len(s.spoken())
        s.key(panel, "Escape")
        step("Escape in learn mode", s.said_after(mark, "Exiting learn mode"))
        mark = len(s.spoken())
        s.type(panel, "jazz")
        said = s.said_after(mark, " stations")
        step("the search typed", said)
        field = s.wait_element("the search field", lambda n: n.get("id") == "q")
        if field.get("text") != "jazz":
            raise SystemExit("orca_speech: keys Orca kept reached the search field: it holds %r" %
                             field.get("text"))
        # Orca echoes each letter as it is typed.
        for letter in "jaz":
            if letter not in said:
                raise SystemExit("orca_speech: Orca never echoed the typed %r (it said %r)" %
                                 (letter, said))
        picked = ""
        for keys in ("Down", "Down", "Up"):
            mark = len(s.spoken())
            s.key(panel, keys)
            was = picked
            row = s.wait_element("a result selected by %s" % keys,
                                 lambda n: n.get("id", "").startswith("row:") and
                                 "selected" in n.get("states", []) and n.get("id") != was)
            picked = row["id"]
            step("the key %s in the results" % keys, s.said_after(mark, row["name"]))
        s.key(panel, "Escape")
        s.key(panel, "Escape")

        # 6. The playing station's star turned off, in the player (Ctrl+L).
        mark = len(s.spoken())
        s.key(panel, "ctrl+l")
        s.tab_to(panel, "sfull-star")
        s.key(panel, "Return")
        step("the player's star turned off", s.said_after(mark, "Removed from favorites"))
        s.key(panel, "Escape")

        # 7. A station whose server fails: connecting, then the failure.
        # The form gives the focus back to where Ctrl+N was pressed: Tab
        # goes on to the new row.
        rows = []
        s.find(lambda n: rows.append(n.get("id", "")) and False)
        add_station(s, panel, "http://127.0.0.1:%d/live.mp3" % s.failing, "addunchecked")
        new = s.wait_element("the failing station's row",
                             lambda n: n.get("id", "").startswith("row:") and n["id"] not in rows)
        s.tab_to(panel, new["id"])
        mark = len(s.spoken())
        s.key(panel, "Return")
        answer_local(s, mark, "Connecting…")
        s.said_after(mark, "Connecting…")
        step("a station whose server fails played", s.said_after(mark, "Couldn't play"))
        s.key(panel, "Escape")

        # 8. A podcast found and subscribed on its page.
        s.tab_to(panel, "q")
        mark = len(s.spoken())
        s.type(panel, "tone")
        s.wait_element("the podcast found", lambda n: n.get("id") == "podbestopen")
        s.tab_to(panel, "podbestopen")
        s.key(panel, "Return")
        s.wait_element("the podcast's page", lambda n: n.get("id") == "subbtn")
        s.tab_to(panel, "subbtn")
        s.key(panel, "Return")
        step("a podcast subscribed", s.said_after(mark, "Subscribed: Tone Talk"))

        # 9. A Tab walk from a fresh start, every stop said.
        s.quit_program()
        s.start_program()
        walk(s)
        print("orca_speech: Orca said what every step must make it say")
    finally:
        s.stop()


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    main()
