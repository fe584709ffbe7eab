#!/usr/bin/python3
# Debian's own Python: PyGObject (python3-gi) comes with it.
"""A small Secret Service on the session bus, enough for libsecret's password calls.

One collection, aliased "default", with at most the items given in a JSON state file. Secrets
travel with the "plain" algorithm. An item can start locked; asking to unlock it brings a prompt
that the user dismisses. Creating an item brings a prompt that the user accepts (the keyring
unlocks and the item is stored, replacing one with the same attributes when asked to).

    fake_secret_service.py STATE_FILE

The state file is read at start and written back after every change, with a log of the methods
called: {"locked": bool, "items": [{"attributes": {...}, "secret": "..."}], "calls": [...]}.
Prints "ready" once it owns the name org.freedesktop.secrets.
"""

import json
import os
import sys

from gi.repository import Gio, GLib

STATE = sys.argv[1]
with open(STATE) as f:
    state = json.load(f)
state.setdefault("calls", [])

BASE = "/org/freedesktop/secrets"
COLLECTION = BASE + "/collection/login"

XML = """
<node>
 <interface name="org.freedesktop.Secret.Service">
  <method name="OpenSession"><arg direction="in" type="s"/><arg direction="in" type="v"/>
   <arg direction="out" type="v"/><arg direction="out" type="o"/></method>
  <method name="SearchItems"><arg direction="in" type="a{ss}"/>
   <arg direction="out" type="ao"/><arg direction="out" type="ao"/></method>
  <method name="Unlock"><arg direction="in" type="ao"/>
   <arg direction="out" type="ao"/><arg direction="out" type="o"/></method>
  <method name="GetSecrets"><arg direction="in" type="ao"/><arg direction="in" type="o"/>
   <arg direction="out" type="a{o(oayays)}"/></method>
  <method name="ReadAlias"><arg direction="in" type="s"/><arg direction="out" type="o"/></method>
  <property name="Collections" type="ao" access="read"/>
 </interface>
 <interface name="org.freedesktop.Secret.Collection">
  <method name="CreateItem"><arg direction="in" type="a{sv}"/><arg direction="in" type="(oayays)"/>
   <arg direction="in" type="b"/><arg direction="out" type="o"/><arg direction="out" type="o"/></method>
  <method name="SearchItems"><arg direction="in" type="a{ss}"/><arg direction="out" type="ao"/></method>
  <property name="Items" type="ao" access="read"/>
  <property name="Label" type="s" access="read"/>
  <property name="Locked" type="b" access="read"/>
  <property name="Created" type="t" access="read"/>
  <property name="Modified" type="t" access="read"/>
 </interface>
 <interface name="org.freedesktop.Secret.Item">
  <method name="GetSecret"><arg direction="in" type="o"/><arg direction="out" type="(oayays)"/></method>
  <property name="Locked" type="b" access="read"/>
  <property name="Attributes" type="a{ss}" access="read"/>
  <property name="Label" type="s" access="read"/>
  <property name="Created" type="t" access="read"/>
  <property name="Modified" type="t" access="read"/>
 </interface>
 <interface name="org.freedesktop.Secret.Prompt">
  <method name="Prompt"><arg direction="in" type="s"/></method>
  <method name="Dismiss"/>
  <signal name="Completed"><arg type="b"/><arg type="v"/></signal>
 </interface>
 <interface name="org.freedesktop.Secret.Session">
  <method name="Close"/>
 </interface>
</node>
"""
NODE = Gio.DBusNodeInfo.new_for_xml(XML)
IFACE = {i.name.rsplit(".", 1)[1]: i for i in NODE.interfaces}

connection = None
prompts = {}  # path -> (dismissed, result variant, action on acceptance)
counter = [0]


def save():
    with open(STATE + ".tmp", "w") as f:
        json.dump(state, f)
    os.replace(STATE + ".tmp", STATE)


def item_path(i):
    return "%s/%d" % (COLLECTION, i + 1)


def item_index(path):
    return int(path.rsplit("/", 1)[1]) - 1


def matching(attributes):
    return [item_path(i) for i, item in enumerate(state["items"])
            if all(item["attributes"].get(k) == v for k, v in attributes.items())]


def new_prompt(dismissed, result, on_accept=None):
    counter[0] += 1
    path = "%s/prompt/p%d" % (BASE, counter[0])
    prompts[path] = (dismissed, result, on_accept)
    connection.register_object(path, IFACE["Prompt"], on_call, None, None)
    return path


def secret_of(path, session):
    value = state["items"][item_index(path)]["secret"].encode()
    return (session, b"", value, "text/plain")


def on_call(conn, sender, path, interface, method, params, invocation):
    args = params.unpack()
    state["calls"].append(method)
    save()
    if method == "OpenSession":
        if args[0] != "plain":
            invocation.return_dbus_error("org.freedesktop.DBus.Error.NotSupported", "plain only")
            return
        counter[0] += 1
        session = "%s/session/s%d" % (BASE, counter[0])
        connection.register_object(session, IFACE["Session"], on_call, None, None)
        invocation.return_value(GLib.Variant("(vo)", (GLib.Variant("s", ""), session)))
    elif method == "SearchItems" and interface.endswith("Service"):
        found = matching(args[0])
        locked = found if state["locked"] else []
        unlocked = [] if state["locked"] else found
        invocation.return_value(GLib.Variant("(aoao)", (unlocked, locked)))
    elif method == "SearchItems":
        invocation.return_value(GLib.Variant("(ao)", (matching(args[0]),)))
    elif method == "Unlock":
        if state["locked"]:
            invocation.return_value(GLib.Variant("(aoo)", ([], new_prompt(True, GLib.Variant("ao", [])))))
        else:
            invocation.return_value(GLib.Variant("(aoo)", (args[0], "/")))
    elif method == "GetSecrets":
        items, session = args
        secrets = {p: secret_of(p, session) for p in items if not state["locked"]}
        invocation.return_value(GLib.Variant("(a{o(oayays)})", (secrets,)))
    elif method == "GetSecret":
        invocation.return_value(GLib.Variant("((oayays))", (secret_of(path, args[0]),)))
    elif method == "ReadAlias":
        invocation.return_value(GLib.Variant("(o)", (COLLECTION if args[0] == "default" else "/",)))
    elif method == "CreateItem":
        properties, secret, replace = args
        attributes = dict(properties.get("org.freedesktop.Secret.Item.Attributes", {}))
        value = bytes(secret[2]).decode()

        def store():
            state["locked"] = False
            existing = matching(attributes) if replace else []
            if existing:
                state["items"][item_index(existing[0])]["secret"] = value
                return existing[0]
            state["items"].append({"attributes": attributes, "secret": value})
            register_items()
            return item_path(len(state["items"]) - 1)

        # A locked keyring asks first; this user accepts.
        prompt = new_prompt(False, None, store)
        invocation.return_value(GLib.Variant("(oo)", ("/", prompt)))
    elif method == "Prompt":
        dismissed, result, on_accept = prompts[path]
        if on_accept is not None:
            result = GLib.Variant("o", on_accept())
        save()
        conn.emit_signal(None, path, "org.freedesktop.Secret.Prompt", "Completed",
                         GLib.Variant("(bv)", (dismissed, result)))
        invocation.return_value(None)
    else:
        invocation.return_value(None)


def on_get(conn, sender, path, interface, name):
    if interface.endswith("Service"):
        return GLib.Variant("ao", [COLLECTION])
    if interface.endswith("Collection"):
        values = {"Items": GLib.Variant("ao", matching({})), "Label": GLib.Variant("s", "Login"),
                  "Locked": GLib.Variant("b", state["locked"]), "Created": GLib.Variant("t", 0),
                  "Modified": GLib.Variant("t", 0)}
        return values[name]
    item = state["items"][item_index(path)]
    values = {"Locked": GLib.Variant("b", state["locked"]),
              "Attributes": GLib.Variant("a{ss}", item["attributes"]),
              "Label": GLib.Variant("s", "item"), "Created": GLib.Variant("t", 0),
              "Modified": GLib.Variant("t", 0)}
    return values[name]


registered = set()


def register_items():
    for i in range(len(state["items"])):
        if i not in registered:
            registered.add(i)
            connection.register_object(item_path(i), IFACE["Item"], on_call, on_get, None)


def on_bus(conn, name):
    global connection
    connection = conn
    conn.register_object(BASE, IFACE["Service"], on_call, on_get, None)
    conn.register_object(COLLECTION, IFACE["Collection"], on_call, on_get, None)
    # libsecret reaches the default collection through its alias path.
    conn.register_object(BASE + "/aliases/default", IFACE["Collection"], on_call, on_get, None)
    register_items()


def on_name(conn, name):
    print("ready", flush=True)


Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.secrets", Gio.BusNameOwnerFlags.NONE,
                 on_bus, on_name, lambda *a: sys.exit("lost the name"))
GLib.MainLoop().run()
