#!/usr/bin/python3
"""A screen reader's view of an application, for tests: pyatspi over AT-SPI.

Run with the system's python3 (python3-pyatspi) and AT_SPI_BUS_ADDRESS set.
Every command prints JSON on standard output; failures print
{"error": "..."} and exit with status 1.

  tree   --app NAME                      the application's tree
  find   --app NAME --name N [--role R]  the first element so named
  do     --app NAME --name N [--role R]  its first action (a press)
  do     --app NAME --id K               the same for the element whose
                                         accessible id is K
  set-text  --app NAME --name N --text T     EditableText.SetTextContents
  set-value --app NAME --name N --value V    Value.currentValue
  at     --app NAME --name WINDOW --x X --y Y
                                         the element a screen reader finds
                                         under a point of the screen, as it
                                         asks for it (GetAccessibleAtPoint
                                         from the window down), or null
  check  --app NAME                      what a Tab walk asks at each step:
         {"windows": [{"name", "role", "active", "focused": element or
         null, "problems": [text...]}]}, a problem being a focusable
         element without a name, two elements of the window with one id, a
         tab list without a name, a push button that is selected (a choice
         that should be a tab, radio button or toggle), a description that
         says the name again beside more, or a focused element in a window
         that is not active
  listen --app NAME --events E,E... --count N [--timeout S] [--until T]
         prints "ready" once listening, then one JSON line per event of
         the application, until N events, an event whose data or source
         name is T, or S seconds (default 20); an element the event names
         comes as data_name and data_id
  keys   --app NAME [--consume K,K...] [--count N] [--timeout S]
         registers a keystroke listener as Orca does (synchronous, not
         global, for every modifier mask), prints "ready" once it is
         registered, then one JSON line per key the application tells:
         pressed (true, or false for a release), keysym, keycode,
         modifiers, time, text, is_text and consumed; it consumes the keys
         whose text is one of K (answers true, the key is the client's),
         and ends after N keys or S seconds (default 20)
  shown  --app NAME --name N [--role R] [--timeout S]
         prints "ready" once listening, then the element so named (as
         find prints it) once an event of the application shows it on the
         screen, and ends: for an element no tree walk reaches, as another
         toolkit's popup menu, whose window the application does not list

  follow --app NAME --commands FIFO [--timeout S]
         a screen reader that keeps what it reads, as Orca does: pyatspi
         inside its main loop, which caches each element's states and
         names until an event changes them. Prints "ready" once
         listening; then takes lines written to the FIFO: "hold ID" finds
         the element with that accessible id (reading only ids on the
         way) and keeps it, "hold-window NAME" the window so named, each
         answered {"type": "held", "command", "path"} (or "missing");
         "read ID" (or NAME) reads what it keeps, answered {"type":
         "read", "path", "states", "name", "role", "id"} (null for what
         the element refuses). For each child the application says it
         removed it prints the child so read, "type" "away"; for each focus
         event (focus:, object:state-changed:focused 1, window:activate)
         its source so read, "type" the event's. Ends after S seconds
         (default 20).

An element is a dict: role, name, description, id (its accessible id, the
element's key), path (its object path), states (names), interfaces,
children; with value, text, caret, attributes and extents (x, y, width,
height on the screen) where they apply.
"""

import argparse
import json
import os
import sys
import time

import pyatspi
from gi.repository import GLib


def fail(message):
    print(json.dumps({"error": message}), flush=True)
    sys.exit(1)


def find_app(name, wait=10.0):
    # The application registers shortly after it starts: wait for it.
    deadline = time.monotonic() + wait
    while True:
        desktop = pyatspi.Registry.getDesktop(0)
        for app in desktop:
            if app is not None and app.name == name:
                return app
        if time.monotonic() > deadline:
            fail("no application named %r on the accessibility bus" % name)
        time.sleep(0.05)


def interfaces(acc):
    try:
        return sorted(acc.get_interfaces())
    except Exception:
        return []


def describe(acc, depth=-1):
    # An element that goes while the tree is read (a page sliding away)
    # answers None for its texts: they read as empty, as the tests' JSON
    # lookups expect a text.
    d = {
        "role": acc.getRoleName() or "",
        "name": acc.name or "",
        "description": acc.description or "",
        "id": (acc.accessibleId if hasattr(acc, "accessibleId") else "") or "",
        "path": acc.path,
        "states": sorted(pyatspi.stateToString(s) for s in acc.getState().getStates()),
        "interfaces": interfaces(acc),
    }
    try:
        d["attributes"] = dict(a.split(":", 1) for a in acc.getAttributes())
    except Exception:
        pass
    if "Component" in d["interfaces"]:
        # Where the element is on the screen, for a test that clicks it.
        try:
            e = acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            d["extents"] = {"x": e.x, "y": e.y, "width": e.width, "height": e.height}
        except Exception:
            pass
    if "Value" in d["interfaces"]:
        v = acc.queryValue()
        d["value"] = v.currentValue
        d["min"] = v.minimumValue
        d["max"] = v.maximumValue
        d["step"] = v.minimumIncrement
    if "Text" in d["interfaces"]:
        t = acc.queryText()
        d["text"] = t.getText(0, -1)
        d["caret"] = t.caretOffset
    if depth != 0:
        d["children"] = [describe(c, depth - 1) for c in acc if c is not None]
    return d


def find(acc, name, role=None):
    if acc.name == name and (role is None or acc.getRoleName() == role):
        return acc
    for c in acc:
        if c is None:
            continue
        hit = find(c, name, role)
        if hit is not None:
            return hit
    return None


def find_id(acc, key):
    if (acc.accessibleId if hasattr(acc, "accessibleId") else "") == key:
        return acc
    for c in acc:
        if c is None:
            continue
        hit = find_id(c, key)
        if hit is not None:
            return hit
    return None


def need(app, args):
    if args.id is not None:
        hit = find_id(app, args.id)
        if hit is None:
            fail("no element with the id %r" % args.id)
        return hit
    hit = find(app, args.name, args.role)
    if hit is None:
        fail("no element named %r%s" % (args.name, " with role %r" % args.role if args.role else ""))
    return hit


def at_point(app, args):
    win = next((w for w in app if w is not None and w.name == args.name), None)
    if win is None:
        fail("no window named %r" % args.name)
    hit, acc = None, win
    while True:
        nxt = acc.queryComponent().getAccessibleAtPoint(args.x, args.y, pyatspi.DESKTOP_COORDS)
        if nxt is None:
            break
        hit = acc = nxt
    return hit


def check_window(win):
    w = describe(win)
    problems, focused, ids = [], [], {}

    def walk(n):
        if "focusable" in n["states"] and not n["name"].strip():
            problems.append("focusable %s %r has no name" % (n["role"], n["id"]))
        if n["role"] == "page tab list" and not n["name"].strip():
            problems.append("page tab list %r has no name" % n["id"])
        if n["role"] == "push button" and "selected" in n["states"]:
            problems.append("push button %r is selected" % n["id"])
        lines = n["description"].split("\n")
        if n["name"] and len(lines) > 1 and n["name"] in lines:
            problems.append("the description of %r says its name again: %r"
                            % (n["id"], n["description"]))
        if n["id"]:
            ids[n["id"]] = ids.get(n["id"], 0) + 1
        if "focused" in n["states"]:
            focused.append({k: v for k, v in n.items() if k != "children"})
        for c in n.get("children", []):
            walk(c)

    for c in w.get("children", []):
        walk(c)
    for key, n in sorted(ids.items()):
        if n > 1:
            problems.append("%d elements share the id %r" % (n, key))
    if len(focused) > 1:
        problems.append("%d elements have the focus" % len(focused))
    if focused and "active" not in w["states"]:
        problems.append("%r has the focus in a window that is not active" % focused[0]["id"])
    return {
        "name": w["name"],
        "role": w["role"],
        "active": "active" in w["states"],
        "focused": focused[0] if focused else None,
        "problems": problems,
        "tree": w,
    }


def shape(n):
    # What a Tab walk compares between two reads: the elements, their keys,
    # names and focus, not where they are drawn.
    return (n["role"], n["name"], n["id"], "focused" in n["states"],
            tuple(shape(c) for c in n.get("children", [])))


def check(app):
    # The tree may change while it is read, one call at a time: an element
    # gone meanwhile, or one that moved and is met twice. A read counts once
    # the next one finds the same tree.
    last, was, seen = None, None, None
    for _ in range(50):
        try:
            now = [check_window(w) for w in app if w is not None]
        except Exception as ex:
            last, was = ex, None
            time.sleep(0.05)
            continue
        got = tuple(shape(w["tree"]) for w in now)
        if got == was:
            return {"windows": now}
        was, seen = got, now
    if seen is not None:
        fail("the tree kept changing while it was read")
    fail("the tree could not be read: %s" % last)


def listen(app, args):
    seen = []
    app_name = app.name

    def stop():
        pyatspi.Registry.stop()
        return False

    def on_event(e):
        try:
            source = e.source
            if source is None or source.getApplication().name != app_name:
                return
            line = {
                "type": e.type,
                "name": source.name,
                "role": source.getRoleName(),
                "id": source.accessibleId,
                "detail1": e.detail1,
                "detail2": e.detail2,
            }
            if isinstance(e.any_data, (str, int, float)):
                line["data"] = e.any_data
            elif isinstance(e.any_data, pyatspi.Accessible):
                # An element the event names (an active descendant, a child).
                line["data_name"] = e.any_data.name
                line["data_id"] = e.any_data.accessibleId
            print(json.dumps(line), flush=True)
            seen.append(line)
            done = args.until is not None and args.until in (line.get("data"), line["name"])
            if len(seen) >= args.count or done:
                GLib.idle_add(stop)
        except Exception as ex:  # an element gone meanwhile
            print(json.dumps({"type": "unreadable", "error": str(ex)}), flush=True)

    pyatspi.Registry.registerEventListener(on_event, *args.events.split(","))
    GLib.timeout_add(int(args.timeout * 1000), stop)
    print("ready", flush=True)
    pyatspi.Registry.start()


def keys(args):
    consume = set(args.consume.split(",")) if args.consume else set()
    seen = []

    def stop():
        pyatspi.Registry.stop()
        return False

    def on_key(e):
        line = {
            "pressed": e.type == pyatspi.KEY_PRESSED_EVENT,
            "keysym": e.id,
            "keycode": e.hw_code,
            "modifiers": e.modifiers,
            "time": e.timestamp,
            "text": e.event_string,
            "is_text": bool(e.is_text),
            "consumed": e.event_string in consume,
        }
        print(json.dumps(line), flush=True)
        seen.append(line)
        if len(seen) >= args.count:
            GLib.idle_add(stop)
        return line["consumed"]

    # As Orca 43 registers: one listener for every combination of the eight
    # modifiers, told of presses and releases before the application acts.
    pyatspi.Registry.registerKeystrokeListener(
        on_key, mask=list(range(256)), kind=(pyatspi.KEY_PRESSED_EVENT, pyatspi.KEY_RELEASED_EVENT),
        synchronous=True, preemptive=True, global_=False)
    GLib.timeout_add(int(args.timeout * 1000), stop)
    print("ready", flush=True)
    pyatspi.Registry.start()


def on_screen(acc):
    # A closing menu still answers for its items, placed nowhere (the
    # toolkit's minimum coordinate) or with no size.
    try:
        states = acc.getState()
        if not (states.contains(pyatspi.STATE_SHOWING) and states.contains(pyatspi.STATE_VISIBLE)):
            return False
        e = acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    except Exception:
        return False
    return e.width > 0 and e.height > 0 and e.x > -(1 << 30) and e.y > -(1 << 30)


def shown(app, args):
    app_name = app.name
    printed = []

    def stop():
        pyatspi.Registry.stop()
        return False

    def on_event(e):
        try:
            source = e.source
            if printed or source is None or source.getApplication().name != app_name:
                return
            hit = find(source, args.name, args.role)
            if hit is None or not on_screen(source) or not on_screen(hit):
                return
            print(json.dumps(describe(hit, depth=0)), flush=True)
            printed.append(hit)
            GLib.idle_add(stop)
        except Exception:  # an element gone meanwhile: a later event shows it again
            pass

    pyatspi.Registry.registerEventListener(
        on_event, "object:state-changed:showing", "object:state-changed:visible",
        "object:state-changed:focused", "object:state-changed:selected", "window:")
    GLib.timeout_add(int(args.timeout * 1000), stop)
    print("ready", flush=True)
    pyatspi.Registry.start()


def follow(app, args):
    app_name = app.name

    def stop():
        pyatspi.Registry.stop()
        return False

    def read(kind, acc):
        # What the reader makes of the element: each answer from its cache
        # when it holds one, else asked; an answer refused reads as null.
        line = {"type": kind, "path": acc.path}
        for key, get in (("states", lambda: sorted(pyatspi.stateToString(s)
                                                   for s in acc.getState().getStates())),
                         ("name", lambda: acc.name),
                         ("role", acc.getRoleName),
                         ("id", lambda: acc.accessibleId)):
            try:
                line[key] = get()
            except Exception:
                line[key] = None
        print(json.dumps(line), flush=True)

    def on_event(e):
        try:
            source = e.source
            if source is None or source.getApplication().name != app_name:
                return
            if e.type.startswith("object:children-changed:remove"):
                if isinstance(e.any_data, pyatspi.Accessible):
                    read("away", e.any_data)
                return
            if e.type.startswith("object:state-changed:focused") and e.detail1 != 1:
                return
            read(e.type, source)
        except Exception as ex:
            print(json.dumps({"type": "unreadable", "error": str(ex)}), flush=True)

    held = {}

    def on_command(fd, _condition):
        # "hold ID" finds the element with that accessible id now and keeps
        # it, as a reader keeps what an event gave it, reading nothing of
        # it but the ids on the way; "hold-window NAME" the same for a
        # window; "read ID" (or NAME) reads what it keeps.
        for command in os.read(fd, 65536).decode().splitlines():
            verb, _, what = command.partition(" ")
            try:
                if verb == "hold":
                    acc = find_id(app, what)
                elif verb == "hold-window":
                    acc = next((w for w in app if w is not None and w.name == what), None)
                else:
                    acc = held.get(what)
                if acc is None:
                    print(json.dumps({"type": "missing", "command": command}), flush=True)
                    continue
                if verb == "read":
                    read("read", acc)
                else:
                    held[what] = acc
                    print(json.dumps({"type": "held", "command": command, "path": acc.path}),
                          flush=True)
            except Exception as ex:
                print(json.dumps({"type": "unreadable", "command": command, "error": str(ex)}),
                      flush=True)
        return True

    fd = os.open(args.commands, os.O_RDWR | os.O_NONBLOCK)
    GLib.io_add_watch(fd, GLib.IO_IN, on_command)
    pyatspi.Registry.registerEventListener(
        on_event, "focus:", "object:state-changed:focused", "window:activate",
        "object:children-changed:remove")
    GLib.timeout_add(int(args.timeout * 1000), stop)
    print("ready", flush=True)
    pyatspi.Registry.start()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("command")
    p.add_argument("--app", required=True)
    p.add_argument("--name")
    p.add_argument("--role")
    p.add_argument("--id")
    p.add_argument("--text")
    p.add_argument("--value", type=float)
    p.add_argument("--events", default="focus:")
    p.add_argument("--count", type=int, default=1)
    p.add_argument("--timeout", type=float, default=20)
    p.add_argument("--until")
    p.add_argument("--consume")
    p.add_argument("--x", type=int)
    p.add_argument("--y", type=int)
    p.add_argument("--commands")
    args = p.parse_args()
    app = find_app(args.app)
    if args.command == "keys":
        keys(args)
    elif args.command == "tree":
        print(json.dumps(describe(app)), flush=True)
    elif args.command == "find":
        print(json.dumps(describe(need(app, args), depth=0)), flush=True)
    elif args.command == "do":
        acc = need(app, args)
        done = acc.queryAction().doAction(0)
        print(json.dumps({"done": bool(done)}), flush=True)
    elif args.command == "set-text":
        done = need(app, args).queryEditableText().setTextContents(args.text)
        print(json.dumps({"done": bool(done)}), flush=True)
    elif args.command == "set-value":
        need(app, args).queryValue().currentValue = args.value
        print(json.dumps({"done": True}), flush=True)
    elif args.command == "at":
        hit = at_point(app, args)
        print(json.dumps(describe(hit, depth=0) if hit is not None else None), flush=True)
    elif args.command == "check":
        print(json.dumps(check(app)), flush=True)
    elif args.command == "listen":
        listen(app, args)
    elif args.command == "shown":
        shown(app, args)
    elif args.command == "follow":
        follow(app, args)
    else:
        fail("unknown command %r" % args.command)


if __name__ == "__main__":
    main()
