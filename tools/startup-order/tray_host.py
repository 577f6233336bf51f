#!/usr/bin/python3
"""A tray host on the session bus at argv[1], for gen_order.py: the
StatusNotifierWatcher the program's tray registers its item with. As a
panel does when an item appears, it reads the item's properties and then
its menu. Prints "ready" once it owns the watcher's name; runs until killed.
Needs GLib's D-Bus (Debian's python3-gi)."""

import sys

from gi.repository import Gio, GLib

WATCHER = """<node><interface name="org.kde.StatusNotifierWatcher">
<method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
<method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
<property name="RegisteredStatusNotifierItems" type="as" access="read"/>
<property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
<property name="ProtocolVersion" type="i" access="read"/>
</interface></node>"""

conn = Gio.DBusConnection.new_for_address_sync(
    sys.argv[1],
    Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
    | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
items = []


def call(name, path, iface, member, args, then=None):
    def done(c, res):
        try:
            reply = c.call_finish(res)
        except GLib.Error:
            return
        if then:
            then(reply)
    conn.call(name, path, iface, member, args, None, Gio.DBusCallFlags.NONE, 5000, None, done)


def read_item(name, path):
    def menu(reply):
        props = reply.unpack()[0]
        if "Menu" in props:
            call(name, props["Menu"], "com.canonical.dbusmenu", "GetLayout",
                 GLib.Variant("(iias)", (0, -1, [])))
    call(name, path, "org.freedesktop.DBus.Properties", "GetAll",
         GLib.Variant("(s)", ("org.kde.StatusNotifierItem",)), menu)


def method(c, sender, path, iface, member, params, invocation):
    invocation.return_value(None)
    if member == "RegisterStatusNotifierItem":
        # The item names its bus name, or only its object path on the
        # sender's connection.
        service = params.unpack()[0]
        name, item = (sender, service) if service.startswith("/") else (
            service, "/StatusNotifierItem")
        items.append(name + item)
        read_item(name, item)


def prop(c, sender, path, iface, name):
    return {"RegisteredStatusNotifierItems": GLib.Variant("as", items),
            "IsStatusNotifierHostRegistered": GLib.Variant("b", True),
            "ProtocolVersion": GLib.Variant("i", 0)}[name]


conn.register_object("/StatusNotifierWatcher", Gio.DBusNodeInfo.new_for_xml(WATCHER).interfaces[0],
                     method, prop, None)
got = conn.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                     "RequestName", GLib.Variant("(su)", ("org.kde.StatusNotifierWatcher", 4)),
                     None, Gio.DBusCallFlags.NONE, 5000, None)
if got.unpack()[0] != 1:
    sys.exit("tray_host: the watcher's name is taken")
print("ready", flush=True)
GLib.MainLoop().run()
