"""A small Tk program that tests drive as a foreign desktop window.

It opens one top-level window with the title, class, geometry and close policy given on the
command line and reports what it receives on standard output, one JSON object per line:
  {"event": "ready", "window": <X id of the top-level window>, "pid": <pid>}
  {"event": "key", "keysym": "a", "state": 4, "control": true, "shift": false, "alt": false}
  {"event": "button", "button": 1, "x_root": 100, "y_root": 200, "control": false, "shift": false,
   "alt": false}
  {"event": "wheel", "direction": "up"}
  {"event": "text", "text": "every character typed so far"}
  {"event": "focus"}                         (the window got the keyboard)
  {"event": "close", "accepted": true}
With --pattern, the window shows that image file with its top-left pixel at --pattern-at (client
coordinates), hidden from the start with --pattern-hidden. Lines on standard input drive it:
  show MS / hide MS    shows or hides the pattern MS milliseconds later, then reports
                       {"event": "pattern", "cause": "show", "shown": true, "x_root": 110, "y_root": 120}
  where                reports the same, with the cause "where", without changing anything
  pointer              {"event": "pointer", "x_root": 10, "y_root": 20}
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
    parser.add_argument("--close", choices=("accept", "refuse", "later"), default="accept")
    parser.add_argument("--background", default="#d9d9d9", help="colour of the window")
    parser.add_argument("--pattern", help="image file shown inside the window")
    parser.add_argument("--pattern-at", default="0,0", help="client x,y of the pattern's top-left pixel")
    parser.add_argument("--pattern-hidden", action="store_true")
    parser.add_argument("--fixed", action="store_true", help="a window of fixed size, as a dialog")
    args = parser.parse_args()

    root = tkinter.Tk(className=args.class_name)
    root.title(args.title)
    root.geometry(args.geometry)
    root.configure(background=args.background)
    if args.fixed:
        root.resizable(False, False)

    typed = []

    def key(event):
        report(event="key", keysym=event.keysym, state=event.state, control=bool(event.state & CONTROL),
               shift=bool(event.state & SHIFT), alt=bool(event.state & ALT))
        if event.char:
            typed.append(event.char)
            report(event="text", text="".join(typed))

    def button(event):
        if event.num in (4, 5):
            report(event="wheel", direction="up" if event.num == 4 else "down")
        else:
            report(event="button", button=event.num, x_root=event.x_root, y_root=event.y_root,
                   control=bool(event.state & CONTROL), shift=bool(event.state & SHIFT),
                   alt=bool(event.state & ALT))

    def wheel(event):
        report(event="wheel", direction="up" if event.delta > 0 else "down")

    # On the top-level's own binding tag, which every widget inside carries: on the "all" tag, Tk's
    # more specific <Alt-Key> menu binding would hide Alt combinations from the handler.
    root.bind("<KeyPress>", key)
    root.bind("<ButtonPress>", button)
    root.bind("<MouseWheel>", wheel)

    def close():
        report(event="close", accepted=args.close != "refuse")
        if args.close == "accept":
            root.destroy()
        elif args.close == "later":
            # Gives a test time to see that a close request alone leaves the window in place.
            root.after(700, root.destroy)

    root.protocol("WM_DELETE_WINDOW", close)
    if args.pattern:
        drive_pattern(root, args)

    # The top-level X window is Tk's wrapper, the parent of the window that Tk reports as its own.
    def ready(event):
        if event.widget is root and not reported:
            reported.append(True)
            x = xlib.Display()
            wrapper = x.parent(root.winfo_id())
            x.close()
            report(event="ready", window=wrapper, pid=os.getpid())

    reported = []
    root.bind("<Map>", ready)
    root.bind("<FocusIn>", lambda event: report(event="focus") if event.widget is root else None)
    root.mainloop()


def drive_pattern(root, args):
    photo = tkinter.PhotoImage(file=args.pattern)
    label = tkinter.Label(root, image=photo, borderwidth=0, highlightthickness=0, padx=0, pady=0)
    label.photo = photo
    x, y = (int(v) for v in args.pattern_at.split(","))
    if not args.pattern_hidden:
        label.place(x=x, y=y)

    def where(cause="where"):
        root.update_idletasks()
        report(event="pattern", cause=cause, shown=bool(label.winfo_ismapped()), x_root=root.winfo_rootx() + x,
               y_root=root.winfo_rooty() + y)

    def show(visible):
        if visible:
            label.place(x=x, y=y)
        else:
            label.place_forget()
        # Reported after the idle work that draws the change; readers of the screen still poll.
        root.after_idle(where, "show" if visible else "hide")

    pending = []

    def command(line):
        word, _, delay = line.partition(" ")
        if word in ("show", "hide"):
            root.after(int(delay or 0), show, word == "show")
        elif word == "where":
            where()
        elif word == "pointer":
            px, py = root.winfo_pointerxy()
            report(event="pointer", x_root=px, y_root=py)

    def readable(fd, mask):
        data = os.read(fd, 4096)
        if not data:
            root.tk.deletefilehandler(fd)
            return
        pending.append(data.decode())
        *lines, rest = "".join(pending).split("\n")
        pending[:] = [rest]
        for line in lines:
            command(line.strip())

    root.tk.createfilehandler(sys.stdin.fileno(), tkinter.READABLE, readable)


if __name__ == "__main__":
    main()
