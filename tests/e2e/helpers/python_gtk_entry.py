"""A GTK 3 entry as a user's own python3-gi program makes it: a window with one Gtk.Entry, shown and
left to GTK's defaults (no program name or class set, the focus where GTK puts it). It speaks the
receivers' lines on standard output: "window <id>", "focus-in", "focus-out", "text <base64 utf-8>",
"cleared"; and reads "clear" and "activate" from standard input."""

import base64
import os
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("GdkX11", "3.0")
from gi.repository import GdkX11, GLib, Gtk  # noqa: E402,F401  (GdkX11: the window's X id)


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


window = Gtk.Window(title="Quill Receiver")
window.set_default_size(320, 60)
entry = Gtk.Entry()
window.add(entry)
window.connect("destroy", Gtk.main_quit)
entry.connect("changed", lambda e: say("text " + base64.b64encode(e.get_text().encode()).decode()))
window.connect("focus-in-event", lambda *_: say("focus-in") or False)
window.connect("focus-out-event", lambda *_: say("focus-out") or False)

pending = b""


def on_input(fd, condition):
    global pending
    chunk = os.read(fd, 256)
    if not chunk:
        Gtk.main_quit()
        return False
    pending += chunk
    while b"\n" in pending:
        line, pending = pending.split(b"\n", 1)
        if line == b"clear":
            entry.set_text("")
            say("cleared")
        elif line == b"activate":
            window.present()
    return True


GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP, on_input)
window.show_all()
say("window %d" % window.get_window().get_xid())
Gtk.main()
