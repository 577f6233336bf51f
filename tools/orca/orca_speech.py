#!/usr/bin/python3
"""What Orca says while a person uses the program by the keyboard.

Starts, in a network namespace that holds only loopback, a private desktop:
an X server, a session bus, the accessibility bus and its registry, a
PulseAudio server with a null sink, Icecast playing a tone, Orca (its
settings in a temporary home, its speech read from its debug output) and the
program of a build tree. Then, by xdotool keys as a person presses them:

  1. a station added by its address (Ctrl+N) and played;
  2. the stream's title changed twice (Icecast's admin page);
  3. the same address added again, which the form refuses;
  4. the volume up, down and muted (Ctrl+], Ctrl+[, Ctrl+0);
  5. a search typed, and its results walked with Down and Up.

Prints, for each step, the lines Orca spoke ("SPEECH OUTPUT" of its debug
output).

  tools/orca/orca_speech.py [BUILD]        (default: build)

Needs orca, at-spi2-core, speech-dispatcher, xvfb, dbus, xdotool,
pulseaudio, icecast2 and ffmpeg (scripts/install-deps --test), and root for
the namespace (without it the run goes on with the machine's network).
"""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
CLIENT = os.path.join(REPO, "testing", "atspi_client.py")


def offline():
    """Runs this script again in a network namespace with only loopback."""
    if os.environ.get("SONAVEL_SESSION_NETNS"):
        return
    if shutil.which("unshare") is None:
        return
    if subprocess.run(["unshare", "-n", "true"], capture_output=True).returncode != 0:
        return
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
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
        for p in reversed(self.procs):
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
        # The registry starts on the first call to it.
        wait_until("the registry", lambda: subprocess.run(
            ["gdbus", "call", "--address", self.env["AT_SPI_BUS_ADDRESS"], "--dest",
             "org.a11y.atspi.Registry", "--object-path", "/org/a11y/atspi/accessible/root",
             "--method", "org.a11y.atspi.Accessible.GetChildren"], env=self.env,
            capture_output=True).returncode == 0)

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
            "runpy.run_path('/usr/bin/orca', run_name='__main__')\n")
        self.spawn("orca", ["/usr/bin/python3", "-c", wrapper, "--debug-file", self.debug, "-u",
                            prefs])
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
        return re.findall(r"SPEECH OUTPUT: '(.*?)'", text)

    def said_after(self, mark, part, limit=30.0):
        """Orca's lines after the first `mark`, once one holds `part`, and
        what it said within a second after that."""
        wait_until("Orca saying %r (it said %r)" % (part, self.spoken()[mark:]),
                   lambda: any(part in s for s in self.spoken()[mark:]), limit)
        time.sleep(1.5)  # what follows it at once
        return self.spoken()[mark:]

    # ---- the program ----

    def start_program(self):
        program = os.path.join(self.build, "desktop", "cmd", "sonavel", "sonavel")
        if not os.access(program, os.X_OK):
            raise SystemExit("orca_speech: no %s (build the sonavel target)" % program)
        self.env["SONAVEL_TEST_SERVICE_ORIGIN"] = "http://127.0.0.1:%d" % free_port()
        self.env["SONAVEL_ACCOUNT_SYNC"] = "0"
        self.prog = self.spawn("program", [program])
        wait_until("the program's windows", lambda: len(self.windows()) >= 2, 120)
        # Without a tray the program explains itself in a box: answered.
        panel = self.panel()
        for w in self.windows():
            if w != panel:
                self.key(w, "Return")
        wait_until("the box answered", lambda: len(self.windows()) == 1)

    def windows(self):
        r = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(self.prog.pid),
                            "--name", "^Sonavel$"], env=self.env, capture_output=True, text=True)
        return r.stdout.split()

    def panel(self):
        def height(w):
            g = self.run(["xdotool", "getwindowgeometry", w], check=False)
            m = re.search(r"Geometry: \d+x(\d+)", g)
            return int(m.group(1)) if m else 0

        return max(self.windows(), key=height)

    def key(self, window, *keys):
        self.run(["xdotool", "windowfocus", "--sync", window, "key", "--clearmodifiers"] +
                 list(keys))

    def type(self, window, text):
        self.run(["xdotool", "windowfocus", "--sync", window, "type", "--clearmodifiers", text])

    def tree(self):
        r = subprocess.run([sys.executable, CLIENT, "tree", "--app", "sonavel"], env=self.env,
                           capture_output=True, text=True, timeout=60)
        try:
            return json.loads(r.stdout)
        except ValueError:
            return {}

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
            return "the focus on %s %r" % (f.get("role"), f.get("name")) if f else "no focus"

        return wait_until(what, lambda: self.find(pred), limit, seen)

    def focused_id(self):
        n = self.find(lambda n: "focused" in n.get("states", []))
        return n.get("id", "") if n else ""

    def click(self, id):
        n = self.wait_element("the element %r" % id, lambda n: n.get("id") == id and
                              "extents" in n)
        e = n["extents"]
        self.run(["xdotool", "mousemove", str(e["x"] + e["width"] // 2),
                  str(e["y"] + e["height"] // 2), "click", "1"])

    def tab_to(self, window, id, steps=30):
        for _ in range(steps):
            if self.focused_id() == id:
                return
            was = self.focused_id()
            self.key(window, "Tab")
            wait_until("the focus moving on from %r" % was, lambda: self.focused_id() != was, 20)
        raise SystemExit("orca_speech: Tab never reached %r" % id)


def step(title, lines):
    print("== %s" % title)
    for s in lines:
        print("   Orca: %s" % s)
    sys.stdout.flush()


def main():
    offline()
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(REPO, "build"))
    s = Session(build)
    try:
        s.start_desktop()
        s.start_sound()
        s.start_icecast()
        s.start_orca()
        s.start_program()
        panel = s.panel()
        url = "http://127.0.0.1:%d/tone.mp3" % s.ice

        # 1. Added by its address and played (the local-network question
        # answered with Play).
        mark = len(s.spoken())
        s.key(panel, "ctrl+n")
        s.wait_element("the address field", lambda n: n.get("id") == "addurl" and
                       "focused" in n.get("states", []))
        s.type(panel, url)
        s.wait_element("the add button enabled", lambda n: n.get("id") == "addgo" and
                       "enabled" in n.get("states", []))
        s.tab_to(panel, "addgo")
        s.key(panel, "Return")
        row = s.wait_element("the new station's row with the focus",
                             lambda n: n.get("id", "").startswith("row:") and
                             "focused" in n.get("states", []), 60)
        step("the station added by its address", s.said_after(mark, row["name"][:10]))
        mark = len(s.spoken())
        s.key(panel, "Return")
        wait_until("the local-network question", lambda: len(s.windows()) == 2)
        box = [w for w in s.windows() if w != panel][0]
        s.key(box, "Tab")
        s.wait_element("Play with the focus", lambda n: n.get("name") == "Play" and
                       "focused" in n.get("states", []))
        s.key(box, "Return")
        s.wait_element("LIVE", lambda n: "LIVE" in n.get("name", ""), 60)
        step("the station played", s.said_after(mark, "LIVE"))

        # 2. Two titles, each said once.
        for title in ("Nina Simone - Sinnerman", "Miles Davis - So What"):
            mark = len(s.spoken())
            s.set_title(title)
            step("the stream's title becomes %r" % title, s.said_after(mark, title))

        # 3. The same address again: refused.
        mark = len(s.spoken())
        s.key(panel, "ctrl+n")
        s.wait_element("the address field", lambda n: n.get("id") == "addurl" and
                       "focused" in n.get("states", []))
        s.type(panel, url)
        s.wait_element("the add button enabled", lambda n: n.get("id") == "addgo" and
                       "enabled" in n.get("states", []))
        s.tab_to(panel, "addgo")
        s.key(panel, "Return")
        step("the same address added again", s.said_after(mark, "already in your stations"))
        s.key(panel, "Escape")

        # 4. The volume by its keys.
        for keys, part in (("ctrl+bracketright", "Volume"), ("ctrl+bracketleft", "Volume"),
                           ("ctrl+0", "Volume")):
            mark = len(s.spoken())
            s.key(panel, keys)
            step("the key %s" % keys, s.said_after(mark, part))

        # 5. A search, its results walked by Down and Up.
        mark = len(s.spoken())
        s.click("q")
        s.wait_element("the search field with the focus", lambda n: n.get("id") == "q" and
                       "focused" in n.get("states", []))
        s.type(panel, "jazz")
        step("the search typed", s.said_after(mark, "station"))
        for keys in ("Down", "Down", "Up"):
            mark = len(s.spoken())
            s.key(panel, keys)
            time.sleep(2)
            step("the key %s in the results" % keys, s.spoken()[mark:])
    finally:
        s.stop()


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    main()
