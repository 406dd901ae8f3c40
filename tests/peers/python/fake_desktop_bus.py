#!/usr/bin/python3
"""Plays the desktop's session services on a private bus for the desktop-services tests.

Usage: fake_desktop_bus.py ADDRESS CONFIG_JSON

CONFIG_JSON names the services to play and how each answers:
  {"services": ["portal", "notifications", "login1", "filemanager", "watcher", "registrar",
                "a11y"],
   "answer": {"<service>": "ok" | "error" | "silent"},
   "portal": {"response": 0, "uris": ["file:///a"], "respond": true},
   "tray": {"click": 1},
   "app_menu": {"clicks": [3], "delay_ms": 0},
   "a11y": {"enabled": true, "address": "unix:path=/a11y"}}
Every call taken is printed as one JSON line {"call": MEMBER, "args": [...]}; "ready" once every
name is owned; {"released": N} when the Nth inhibitor lock is closed; after each RegisterWindow,
{"registered_by": {"window": ID, "path": PATH, "sender": NAME, "pid": PID}}, who asked.
"""
import json
import os
import sys
import time

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

ADDRESS = sys.argv[1]
CONFIG = json.loads(sys.argv[2])
ANSWER = CONFIG.get("answer", {})


def plain(value):
    if isinstance(value, (dbus.Array, list)):
        return [plain(v) for v in value]
    if isinstance(value, (dbus.Struct, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, dbus.Dictionary):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.Byte, dbus.Int16, dbus.Int32, dbus.Int64, dbus.UInt16,
                          dbus.UInt32, dbus.UInt64)):
        return int(value)
    if isinstance(value, (dbus.String, dbus.ObjectPath, dbus.Signature)):
        return str(value)
    return repr(value)


def say(record):
    print(json.dumps(record, sort_keys=True), flush=True)


def take(service, member, args, ok, err, answer):
    """Records the call, then answers as the configuration says."""
    say({"call": member, "args": [plain(a) for a in args]})
    mode = ANSWER.get(service, "ok")
    if mode == "silent":
        return  # never answers
    if mode == "error":
        err(dbus.exceptions.DBusException("the fake was told to fail",
                                          name="org.freedesktop.DBus.Error.Failed"))
        return
    ok(*answer())


DBusGMainLoop(set_as_default=True)
bus = dbus.bus.BusConnection(ADDRESS)


class Notifications(dbus.service.Object):
    next_id = 0

    @dbus.service.method("org.freedesktop.Notifications", in_signature="susssasa{sv}i",
                         out_signature="u", async_callbacks=("ok", "err"))
    def Notify(self, app, replaces, icon, summary, body, actions, hints, expiry, ok, err):
        def answer():
            Notifications.next_id += 1
            return (dbus.UInt32(Notifications.next_id),)
        take("notifications", "Notify", [app, replaces, icon, summary, body, actions, hints,
                                         expiry], ok, err, answer)


class Login1(dbus.service.Object):
    locks = 0

    @dbus.service.method("org.freedesktop.login1.Manager", in_signature="ssss",
                         out_signature="h", async_callbacks=("ok", "err"))
    def Inhibit(self, what, who, why, mode, ok, err):
        def answer():
            Login1.locks += 1
            number = Login1.locks
            read_end, write_end = os.pipe()

            def closed(fd, condition):
                say({"released": number})
                os.close(fd)
                return False
            GLib.io_add_watch(read_end, GLib.IO_HUP | GLib.IO_ERR, closed)
            fd = dbus.types.UnixFd(write_end)
            os.close(write_end)
            return (fd,)
        take("login1", "Inhibit", [what, who, why, mode], ok, err, answer)


class FileManager(dbus.service.Object):
    @dbus.service.method("org.freedesktop.FileManager1", in_signature="ass", out_signature="",
                         async_callbacks=("ok", "err"))
    def ShowItems(self, uris, startup_id, ok, err):
        take("filemanager", "ShowItems", [uris, startup_id], ok, err, lambda: ())


class Request(dbus.service.Object):
    @dbus.service.signal("org.freedesktop.portal.Request", signature="ua{sv}")
    def Response(self, response, results):
        pass


class FileChooser(dbus.service.Object):
    def _open(self, member, parent, title, options, sender, ok, err):
        token = str(options.get("handle_token", "t"))
        path = "/org/freedesktop/portal/desktop/request/%s/%s" % (
            sender[1:].replace(".", "_"), token)

        def answer():
            request = Request(bus, path)
            script = CONFIG.get("portal", {})
            results = {}
            if "uris" in script:
                results["uris"] = dbus.Array(script["uris"], signature="s")
            if not script.get("respond", True):
                return (dbus.ObjectPath(path),)  # the dialog stays up
            GLib.timeout_add(50, lambda: request.Response(
                dbus.UInt32(script.get("response", 0)),
                dbus.Dictionary(results, signature="sv")) and False)
            return (dbus.ObjectPath(path),)
        take("portal", member, [parent, title, options], ok, err, answer)

    @dbus.service.method("org.freedesktop.portal.FileChooser", in_signature="ssa{sv}",
                         out_signature="o", sender_keyword="sender",
                         async_callbacks=("ok", "err"))
    def OpenFile(self, parent, title, options, sender, ok, err):
        self._open("OpenFile", parent, title, options, sender, ok, err)

    @dbus.service.method("org.freedesktop.portal.FileChooser", in_signature="ssa{sv}",
                         out_signature="o", sender_keyword="sender",
                         async_callbacks=("ok", "err"))
    def SaveFile(self, parent, title, options, sender, ok, err):
        self._open("SaveFile", parent, title, options, sender, ok, err)


class Watcher(dbus.service.Object):
    @dbus.service.method("org.kde.StatusNotifierWatcher", in_signature="s", out_signature="",
                         sender_keyword="sender", async_callbacks=("ok", "err"))
    def RegisterStatusNotifierItem(self, service, sender, ok, err):
        take("watcher", "RegisterStatusNotifierItem", [service], ok, err, lambda: ())
        if ANSWER.get("watcher", "ok") == "ok":
            GLib.idle_add(lambda: play_host(service) and False)


def play_host(service):
    try:
        host(service)
    except dbus.exceptions.DBusException as error:
        say({"host_error": str(error)})


def read_menu(service, path, prefix):
    """Prints the menu's layout ("<prefix>layout"), and again at each LayoutUpdated
    ("<prefix>layout_updated"); the menu's proxy."""
    menu = bus.get_object(service, path)

    def layout():
        revision, tree = menu.GetLayout(0, -1, dbus.Array([], signature="s"),
                                        dbus_interface="com.canonical.dbusmenu")
        return plain(tree), int(revision)
    def updated(revision, parent):
        say({prefix + "layout_updated": layout()[0], "revision": int(revision)})
    # Listen before the first read, as a host does: an update sent between the read and the
    # match rule would otherwise be lost, and the host would keep a stale menu.
    bus.add_signal_receiver(updated, "LayoutUpdated", "com.canonical.dbusmenu", service, path)
    tree, revision = layout()
    say({prefix + "layout": tree, "revision": revision})
    return menu


def host(service):
    """Reads the item and its menu as a tray host would, then clicks what the script says."""
    item = bus.get_object(service, "/StatusNotifierItem")
    props = item.GetAll("org.kde.StatusNotifierItem",
                        dbus_interface="org.freedesktop.DBus.Properties")
    say({"item": plain(props)})
    menu = read_menu(service, str(props["Menu"]), "")
    tray = CONFIG.get("tray", {})
    if "click" in tray:
        menu.Event(tray["click"], "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0),
                   dbus_interface="com.canonical.dbusmenu")
    if tray.get("activate"):
        item.Activate(10, 20, dbus_interface="org.kde.StatusNotifierItem")
    say({"host": "done"})


class Registrar(dbus.service.Object):
    """A global menu bar: reads the menu of each window registered, clicks what the script says."""

    @dbus.service.method("com.canonical.AppMenu.Registrar", in_signature="uo",
                         out_signature="", sender_keyword="sender",
                         async_callbacks=("ok", "err"))
    def RegisterWindow(self, window, path, sender, ok, err):
        take("registrar", "RegisterWindow", [window, path], ok, err, lambda: ())
        pid = bus.call_blocking("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                "org.freedesktop.DBus", "GetConnectionUnixProcessID", "s",
                                (sender,))
        say({"registered_by": {"window": int(window), "path": str(path), "sender": str(sender),
                               "pid": int(pid)}})
        if ANSWER.get("registrar", "ok") == "ok":
            GLib.idle_add(lambda: play_menu_bar(sender, str(path)) and False)

    @dbus.service.method("com.canonical.AppMenu.Registrar", in_signature="u",
                         out_signature="", async_callbacks=("ok", "err"))
    def UnregisterWindow(self, window, ok, err):
        take("registrar", "UnregisterWindow", [window], ok, err, lambda: ())


class Accessibility(dbus.service.Object):
    """The accessibility bus launcher: its state and the a11y bus's address."""

    @dbus.service.method("org.freedesktop.DBus.Properties", in_signature="ss",
                         out_signature="v", async_callbacks=("ok", "err"))
    def Get(self, interface, name, ok, err):
        take("a11y", "Get", [interface, name], ok, err, lambda: (
            dbus.Boolean(CONFIG.get("a11y", {}).get("enabled", True), variant_level=1),))

    @dbus.service.method("org.a11y.Bus", in_signature="", out_signature="s",
                         async_callbacks=("ok", "err"))
    def GetAddress(self, ok, err):
        take("a11y", "GetAddress", [], ok, err,
             lambda: (CONFIG.get("a11y", {}).get("address", "unix:path=/a11y"),))


def play_menu_bar(sender, path):
    """Reads the window's menu, then (after "delay_ms", as a person would) clicks its items."""
    script = CONFIG.get("app_menu", {})

    def click(menu):
        try:
            for number in script.get("clicks", []):
                menu.Event(number, "clicked", dbus.Int32(0, variant_level=1),
                           dbus.UInt32(0), dbus_interface="com.canonical.dbusmenu")
            say({"menu_bar": "done"})
        except dbus.exceptions.DBusException as error:
            say({"menu_bar_error": str(error)})
        return False
    try:
        menu = read_menu(sender, path, "app_menu_")
    except dbus.exceptions.DBusException as error:
        say({"menu_bar_error": str(error)})
        return
    GLib.timeout_add(script.get("delay_ms", 0), lambda: click(menu))


SERVICES = {
    "notifications": ("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                      Notifications),
    "login1": ("org.freedesktop.login1", "/org/freedesktop/login1", Login1),
    "filemanager": ("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                    FileManager),
    "portal": ("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", FileChooser),
    "watcher": ("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", Watcher),
    "registrar": ("com.canonical.AppMenu.Registrar", "/com/canonical/AppMenu/Registrar",
                  Registrar),
    "a11y": ("org.a11y.Bus", "/org/a11y/bus", Accessibility),
}

objects = []
for service in CONFIG.get("services", []):
    name, path, kind = SERVICES[service]
    # A name still held by an earlier fake that is going away is not ours: wait for it.
    for _ in range(200):
        if bus.request_name(name, dbus.bus.NAME_FLAG_DO_NOT_QUEUE) in (
                dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER, dbus.bus.REQUEST_NAME_REPLY_ALREADY_OWNER):
            break
        time.sleep(0.025)
    else:
        sys.exit("the name %s stays taken" % name)
    objects.append(kind(bus, path))
say("ready")
GLib.MainLoop().run()
