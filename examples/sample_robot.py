"""A sample robot doing a small real job: it opens the local "invoices" page in Chrome, reads the
table inside the page's frame, keeps the invoices due on a working day, stores them in a SQLite
file, reads the count back and zips the report folder.

It runs in a throw-away robot home folder (so it never touches your own ~/.rpa) and serves the
page from examples/invoices/ on 127.0.0.1 itself. Without a display it starts Xvfb and openbox for
the run and stops them afterwards. It needs port 9528 (Chrome's debugging port) to be free.
"""
import datetime
import functools
import http.server
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = pathlib.Path(__file__).resolve().parent
SITE = HERE / "invoices"
DEBUG_PORT = 9528
# Debian's driver for Debian's browser: the robot home caches it, so nothing is downloaded.
CHROMEDRIVER = "/usr/bin/chromedriver"


def port_busy(port):
    with socket.socket() as s:
        s.settimeout(1)
        return s.connect_ex(("127.0.0.1", port)) == 0


def wait_until(predicate, seconds):
    deadline = time.monotonic() + seconds
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


class Desktop:
    """Xvfb and openbox for a machine without a display, stopped by pid afterwards."""

    def __init__(self):
        self.processes = []
        self.files = []

    def start(self):
        read_fd, write_fd = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1280x1024x24",
                                 "-nolisten", "tcp"], pass_fds=(write_fd,),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.processes.append(xvfb)
        os.close(write_fd)
        with os.fdopen(read_fd) as pipe:
            number = pipe.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        os.environ["DISPLAY"] = f":{number}"
        # The pointer library refuses a display without an authority file, even an empty one.
        if not os.path.exists(os.environ.get("XAUTHORITY", os.path.expanduser("~/.Xauthority"))):
            fd, authority = tempfile.mkstemp(prefix="robokit-sample-xauth-")
            os.close(fd)
            os.environ["XAUTHORITY"] = authority
            self.files.append(authority)
            # An entry for the display (which asks for none) keeps the library from warning.
            subprocess.run(["xauth", "-f", authority, "add", os.environ["DISPLAY"], ".", os.urandom(16).hex()],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.processes.append(subprocess.Popen(["openbox", "--sm-disable"], stdout=subprocess.DEVNULL,
                                               stderr=subprocess.DEVNULL))
        managed = lambda: b"window id" in subprocess.run(  # noqa: E731
            ["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], capture_output=True).stdout
        if not wait_until(managed, 10):
            raise RuntimeError("openbox did not take the display")

    def stop(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(5)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
        for name in self.files:
            os.unlink(name)


def serve(folder):
    """The example's own pages on 127.0.0.1 and a free port, until the returned server stops."""
    class Quiet(http.server.SimpleHTTPRequestHandler):
        def log_message(self, *args):
            pass

    handler = functools.partial(Quiet, directory=str(folder))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def browsers_of(profile):
    """The pids of the browser processes that run with this profile folder (Linux)."""
    flag = f"--user-data-dir={profile}".encode()
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if flag in f.read().split(b"\0"):
                    found.append(int(pid))
        except OSError:
            pass
    return found


def end_browsers(profile):
    """The browser ends with its last window; whatever of it is still there after a while is
    stopped by pid."""
    if not os.path.isdir("/proc") or wait_until(lambda: not browsers_of(profile), 10):
        return
    for pid in browsers_of(profile):
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    wait_until(lambda: not browsers_of(profile), 10)


def prepare_home(report_dir):
    """A robot home with the robot's settings and, where the machine has it, a cached driver."""
    home = pathlib.Path(tempfile.mkdtemp(prefix="robokit-sample-"))
    config = home / ".rpa" / "config" / "config.ini"
    config.parent.mkdir(parents=True)
    config.write_text(
        "[global]\n"
        f"report_dir = {report_dir}\n"
        "\n"
        "[invoices]\n"
        "year = 2026\n"
        "holidays = 20260101, 20260501\n",
        encoding="utf-8",
    )
    if os.path.exists(CHROMEDRIVER):
        shutil.copy(os.path.realpath(CHROMEDRIVER), home / ".rpa" / "chromedriver.exe")
    profile = home / "chrome-profile"
    profile.mkdir()
    # A virtual display has no GPU: the profile draws without one, which is also steadier there.
    (profile / "Local State").write_text('{"hardware_acceleration_mode": {"enabled": false}}')
    # A profile that has its settings file gets the robot's download folder written into it.
    (profile / "Default").mkdir()
    (profile / "Default" / "Preferences").write_text('{"profile": {"content_settings": {"exceptions": {}}}}')
    return home, profile


def main():
    if port_busy(DEBUG_PORT):
        print(f"port {DEBUG_PORT} is in use: close the browser (or robot) that holds it, then run the "
              "sample again", file=sys.stderr)
        return 2

    output = pathlib.Path(tempfile.mkdtemp(prefix="robokit-sample-report-"))
    report_dir = output / "report"
    report_dir.mkdir()
    home, profile = prepare_home(report_dir)
    os.environ["HOME"] = str(home)
    desktop = Desktop()
    server = None
    try:
        if not os.environ.get("DISPLAY"):
            desktop.start()
        server = serve(SITE)
        # The modules load once the display is there: the pointer library connects when imported.
        from robokit.bizdays import Bizdays
        from robokit.botframe import Botframe
        from robokit.dbgate import Database
        from robokit.squashkit import zip as zip_folder
        from robokit.web import Web

        class InvoiceRobot(Botframe):
            process_name = "invoices"
            version = "1.0"
            done = False

            def main_process(self, url):
                web = Web(user_data_dir=profile)
                try:
                    page = web.create(url)
                    table = page.find_element("xpath", "//table[@id='invoices']")
                    invoices = table.extract_table()[0]
                finally:
                    web.close_all()
                    web.quit()
                    end_browsers(profile)
                print(f"read {len(invoices)} invoices from the table in the page's frame")

                calendar = Bizdays(year=int(self.config.year))
                calendar.adjust({day.strip(): 2 for day in self.config.holidays.split(",")})
                due = [datetime.date.fromisoformat(text) for text in invoices["Due date"]]
                kept = invoices[[calendar.is_work_day(day) for day in due]]
                print(f"kept {len(kept)} due on a working day:")
                for row in kept.itertuples(index=False):
                    print(f"  {row[0]}  {row[2]}  {row[3]:>9.2f}  {row[1]}")

                report = pathlib.Path(self.config.report_dir)
                database = report / "invoices.db"
                with Database("sqlite", db_name=str(database)) as db:
                    db.execute_sql('CREATE TABLE IF NOT EXISTS invoices ("Invoice" TEXT PRIMARY KEY, '
                                   '"Customer" TEXT, "Due date" TEXT, "Amount" REAL)', commit=True)
                    db.execute_sql("DELETE FROM invoices", commit=True)
                    db.insert_dataframe("invoices", kept)
                    count = db.execute_sql("SELECT COUNT(*) AS n FROM invoices")[0]["n"]
                print(f"{database.name} holds {count} rows")

                archive = report.parent / "invoices-report.zip"
                zip_folder(f'"{report}"', str(archive))
                print(f"archive: {archive}")
                self.done = True

        robot = InvoiceRobot()
        robot.run(f"http://127.0.0.1:{server.server_address[1]}/index.html")
        return 0 if robot.done else 1
    finally:
        if server is not None:
            server.shutdown()
            server.server_close()
        end_browsers(profile)
        desktop.stop()
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
