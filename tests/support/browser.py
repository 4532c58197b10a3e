"""A headed Debian Chromium on the test X server, reached on the fixed debugging port 9528, a
selenium driver attached to it through Debian's chromedriver, and a local HTTP server for the
fixture pages. Nothing here reaches the network."""
import http.server
import os
import socket
import subprocess
import threading
import time
import urllib.parse
import urllib.request

from support.processes import require, stop, wait_for

DEBUG_PORT = 9528
CHROMEDRIVER = "/usr/bin/chromedriver"

# Chromium's own traffic (updates, sync, safe browsing, metrics, ...) is turned off: the tests
# talk to 127.0.0.1 only.
QUIET_FLAGS = [
    "--no-first-run",
    "--no-default-browser-check",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-default-apps",
    "--disable-extensions",
    "--disable-sync",
    "--disable-domain-reliability",
    "--disable-client-side-phishing-detection",
    "--disable-breakpad",
    "--metrics-recording-only",
    "--no-pings",
    "--safebrowsing-disable-auto-update",
    "--password-store=basic",
    "--use-mock-keychain",
    "--disable-features=Translate,OptimizationHints,MediaRouter,DialMediaRouteProvider",
    "--disable-gpu",
]


def port_in_use(port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return True
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.settimeout(0.5)
        return s.connect_ex(("127.0.0.1", port)) == 0


class Chromium:
    """Chromium with its own profile folder, listening on the debugging port."""

    def __init__(self, display_env, profile_dir, url="about:blank"):
        if port_in_use(DEBUG_PORT):
            raise RuntimeError(f"port {DEBUG_PORT} is already in use on 127.0.0.1: another browser "
                               "(or test run) holds it, so the web tests cannot start their Chromium")
        binary = require("chromium")
        args = [binary, f"--remote-debugging-port={DEBUG_PORT}", f"--user-data-dir={profile_dir}",
                "--window-size=1200,900", *QUIET_FLAGS]
        if os.geteuid() == 0:
            args.append("--no-sandbox")
        args.append(url)
        self.log_path = os.path.join(profile_dir, "chromium.log")
        self._log = open(self.log_path, "wb")
        # The launcher script execs the browser, so this pid is the browser's own.
        self.proc = subprocess.Popen(args, env=display_env, stdout=self._log, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL)
        try:
            wait_for(self._listening, 30, f"Chromium to listen on port {DEBUG_PORT}")
        except Exception:
            self.stop()
            raise

    def _listening(self):
        if self.proc.poll() is not None:
            raise RuntimeError(f"Chromium exited with {self.proc.returncode}; see {self.log_path}")
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{DEBUG_PORT}/json/version", timeout=1) as r:
                return r.status == 200
        except OSError:
            return False

    def stop(self):
        stop(self.proc)
        self._log.close()


def attach_driver():
    """A selenium driver attached to the running Chromium through debuggerAddress, with Debian's
    chromedriver given by path so that selenium never looks for (or downloads) one."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    require(CHROMEDRIVER)
    options = webdriver.ChromeOptions()
    options.debugger_address = f"127.0.0.1:{DEBUG_PORT}"
    service = Service(executable_path=CHROMEDRIVER, log_output=subprocess.DEVNULL)
    return webdriver.Chrome(service=service, options=options)


def stop_driver(driver):
    """Ends the chromedriver process by its pid; the browser it attached to keeps running."""
    proc = driver.service.process
    try:
        driver.quit()
    except Exception:
        pass
    if proc is not None:
        stop(proc)


class _Handler(http.server.SimpleHTTPRequestHandler):
    """Fixture pages from one folder, plus a few made on request:
    /slow?seconds=N        answers after N seconds
    /never                 never answers while the server runs (an image that never loads)
    /set-cookies?k=v&...   a page that sets each given cookie (path=/) through its response
    """

    def __init__(self, *args, directory, **kwargs):
        super().__init__(*args, directory=directory, **kwargs)

    def log_message(self, *args):
        pass

    def _page(self, body, headers=()):
        data = body.encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qsl(url.query)
        if url.path == "/slow":
            time.sleep(float(dict(query).get("seconds", "5")))
            return self._page("<html><head><title>Slow</title></head><body>slow</body></html>")
        if url.path == "/never":
            # Holds the connection until the server shuts down: the image never loads.
            self.server.hold.wait(60)
            return
        if url.path == "/set-cookies":
            headers = [("Set-Cookie", f"{k}={v}; Path=/") for k, v in query]
            return self._page("<html><head><title>Cookies</title></head><body>set</body></html>", headers)
        return super().do_GET()


class PageServer:
    """A threaded HTTP server on 127.0.0.1 and a free port, serving `directory`."""

    def __init__(self, directory):
        handler = lambda *a, **kw: _Handler(*a, directory=directory, **kw)  # noqa: E731
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.httpd.daemon_threads = True
        self.httpd.hold = threading.Event()
        self.base = f"http://127.0.0.1:{self.httpd.server_address[1]}"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path):
        return self.base + "/" + path.lstrip("/")

    def stop(self):
        self.httpd.hold.set()
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join(5)
