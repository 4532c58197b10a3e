"""A Tk program with many top-level windows, for the benchmarks: window i is titled
"<prefix> <i>" with the class given. Reports {"event": "ready", "windows": [<X ids>], "pid": <pid>}."""
import argparse
import json
import os
import sys
import tkinter

import xlib


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--count", type=int, default=48)
    parser.add_argument("--prefix", default="bench window")
    parser.add_argument("--class", dest="class_name", default="BenchWindow")
    args = parser.parse_args()

    root = tkinter.Tk(className=args.class_name)
    windows = [root] + [tkinter.Toplevel(root, class_=args.class_name) for _ in range(args.count - 1)]
    for i, window in enumerate(windows):
        window.title(f"{args.prefix} {i}")
        window.geometry(f"200x120+{40 + (i % 8) * 120}+{40 + (i // 8) * 90}")

    def ready():
        x = xlib.Display()
        ids = [x.parent(w.winfo_id()) for w in windows]
        x.close()
        sys.stdout.write(json.dumps({"event": "ready", "windows": ids, "pid": os.getpid()}) + "\n")
        sys.stdout.flush()

    root.after(300, ready)
    root.mainloop()


if __name__ == "__main__":
    main()
