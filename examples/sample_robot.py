"""A sample robot: settings from its robot home, one failed attempt that is retried, and the
printed run information.

It runs in a throw-away robot home folder, so it never touches your own ~/.rpa.
"""
import os
import pathlib
import shutil
import tempfile

from robokit.botframe import Botframe

home = pathlib.Path(tempfile.mkdtemp(prefix="robokit-sample-"))
config = home / ".rpa" / "config" / "config.ini"
config.parent.mkdir(parents=True)
config.write_text(
    "[global]\n"
    "report_dir = reports\n"
    "greeting = hello\n"
    "\n"
    "[sample robot]\n"
    "greeting = hello from the robot's own section\n",
    encoding="utf-8",
)
os.environ["HOME"] = str(home)


class SampleRobot(Botframe):
    process_name = "sample robot"
    version = "1.0"

    def front_hook(self):
        self.attempt = getattr(self, "attempt", 0) + 1

    def main_process(self, who):
        if self.attempt == 1:
            raise ConnectionError("the first attempt fails on purpose")
        print(f"{self.config.greeting}, {who} (reports go to {self.config.report_dir!r})")


if __name__ == "__main__":
    try:
        SampleRobot().run("world")
    finally:
        shutil.rmtree(home)
