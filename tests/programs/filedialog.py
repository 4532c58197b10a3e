"""A fake file-open dialog: a top-level X window whose child windows are tagged as Edit and Button
controls the way the Windows stand-in reads them.

Usage: filedialog.py --title 打开 --controls JSON
JSON is a list of controls, each {"class": "Edit"|"Button"|..., "text": "...", "children": [...]};
a control without "class" is an untagged container (a panel).

It reports on standard output, one JSON object per line:
  {"event": "ready", "window": <id>, "controls": [<id>, ...]}   (depth first, in creation order)
  {"event": "text", "control": <id>, "text": "..."}             (a control's text was set)
  {"event": "click", "control": <id>, "text": <caption>, "edits": [<text of every Edit>, ...]}
It acknowledges each click request after reporting it and exits when asked to close.
"""
import argparse
import ctypes
import json
import sys

import xlib
from xlib import X


def report(**fields):
    sys.stdout.write(json.dumps(fields, ensure_ascii=False) + "\n")
    sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--title", default="打开")
    parser.add_argument("--controls", default="[]")
    args = parser.parse_args()

    display = xlib.Display()
    d = display.d
    window = X.XCreateSimpleWindow(d, display.root, 200, 200, 420, 160, 0, 0, 0xdddddd)
    display.set_text(window, "_NET_WM_NAME", args.title)
    display.set_text(window, "WM_NAME", args.title)
    delete = xlib.Atom(display.atom("WM_DELETE_WINDOW"))
    X.XSetWMProtocols(d, window, ctypes.byref(delete), 1)

    controls = []  # (window, class)
    slot = [0]

    def build(parent, specs):
        for spec in specs:
            child = X.XCreateSimpleWindow(d, parent, 5 + (slot[0] % 4) * 100, 5 + (slot[0] // 4) * 25, 95, 20,
                                          1, 0, 0xffffff)
            slot[0] += 1
            if "class" in spec:
                display.set_text(child, "_ROBOKIT_CONTROL_CLASS", spec["class"])
                display.set_text(child, "_ROBOKIT_CONTROL_TEXT", spec.get("text", ""))
            X.XSelectInput(d, child, xlib.PropertyChangeMask)
            controls.append((child, spec.get("class", "")))
            build(child, spec.get("children", []))
            X.XMapSubwindows(d, child)

    build(window, json.loads(args.controls))
    X.XMapSubwindows(d, window)
    X.XMapWindow(d, window)
    X.XSync(d, 0)
    report(event="ready", window=window, controls=[c for c, _ in controls])

    text_atom = display.atom("_ROBOKIT_CONTROL_TEXT")
    click_atom = display.atom("_ROBOKIT_BM_CLICK")
    protocols = display.atom("WM_PROTOCOLS")
    event = xlib.XEvent()
    while True:
        X.XNextEvent(d, ctypes.byref(event))
        if event.type == xlib.PropertyNotify and event.xproperty.atom == text_atom:
            control = event.xproperty.window
            report(event="text", control=control, text=display.get_text(control, "_ROBOKIT_CONTROL_TEXT"))
        elif event.type == xlib.ClientMessage:
            message = event.xclient
            if message.message_type == click_atom:
                control = message.window
                edits = [display.get_text(c, "_ROBOKIT_CONTROL_TEXT") for c, cls in controls if cls.lower() == "edit"]
                report(event="click", control=control, text=display.get_text(control, "_ROBOKIT_CONTROL_TEXT"),
                       edits=edits)
                display.set_cardinal(control, "_ROBOKIT_BM_CLICK_ACK", message.l[0])
                X.XFlush(d)
            elif message.message_type == protocols and message.l[0] == delete.value:
                report(event="close")
                X.XDestroyWindow(d, window)
                X.XSync(d, 0)
                return


if __name__ == "__main__":
    main()
