"""A small Tk program that tests drive as a foreign desktop window.

It opens one top-level window with the title, class, geometry and close policy given on the
command line and reports what it receives on standard output, one JSON object per line:
  {"event": "ready", "window": <X id of the top-level window>, "pid": <pid>}
  {"event": "key", "keysym": "a", "state": 4, "control": true, "shift": false, "alt": false}
  {"event": "button", "button": 1, "x_root": 100, "y_root": 200}
  {"event": "wheel", "direction": "up"}
  {"event": "text", "text": "what the entry holds now"}
  {"event": "close", "accepted": true}
"""
import argparse
import json
import os
import sys
import tkinter

import xlib

CONTROL, SHIFT, ALT = 0x4, 0x1, 0x8


def report(**fields):
    sys.stdout.write(json.dumps(fields, ensure_ascii=False) + "\n")
    sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--title", default="fixture")
    parser.add_argument("--class", dest="class_name", default="RobokitFixture")
    parser.add_argument("--geometry", default="300x200+100+100")
    parser.add_argument("--close", choices=("accept", "refuse"), default="accept")
    args = parser.parse_args()

    root = tkinter.Tk(className=args.class_name)
    root.title(args.title)
    root.geometry(args.geometry)

    text = tkinter.StringVar(root)
    entry = tkinter.Entry(root, textvariable=text)
    entry.pack(fill="x")
    text.trace_add("write", lambda *_: report(event="text", text=text.get()))

    def key(event):
        report(event="key", keysym=event.keysym, state=event.state, control=bool(event.state & CONTROL),
               shift=bool(event.state & SHIFT), alt=bool(event.state & ALT))

    def button(event):
        if event.num in (4, 5):
            report(event="wheel", direction="up" if event.num == 4 else "down")
        else:
            report(event="button", button=event.num, x_root=event.x_root, y_root=event.y_root)

    def wheel(event):
        report(event="wheel", direction="up" if event.delta > 0 else "down")

    root.bind_all("<KeyPress>", key)
    root.bind_all("<ButtonPress>", button)
    root.bind_all("<MouseWheel>", wheel)

    def close():
        report(event="close", accepted=args.close == "accept")
        if args.close == "accept":
            root.destroy()

    root.protocol("WM_DELETE_WINDOW", close)

    # The top-level X window is Tk's wrapper, the parent of the window that Tk reports as its own.
    def ready(event):
        if event.widget is root and not reported:
            reported.append(True)
            report(event="ready", window=xlib.Display().parent(root.winfo_id()), pid=os.getpid())

    reported = []
    root.bind("<Map>", ready)
    entry.focus_set()
    root.mainloop()


if __name__ == "__main__":
    main()
