"""The page area of a Chrome window as the stand-in measures it through the DevTools endpoint:
against a fake endpoint on 127.0.0.1:9528 of a private network namespace (what a browser could
answer), and against real browsers (a display scale factor, two windows with one title)."""
import base64
import hashlib
import json
import socketserver
import pathlib
import threading
import time

import pytest

from robokit import web
from robokit.web import WebBrowser
from robokit.winshim import pywintypes, win32gui
from support.browser import PageServer
from support.launch import launched, robot_home  # noqa: F401
from support.netns import private_network
from support.xrelay import display_relay, start_connector

PAGES = pathlib.Path(__file__).parent / "pages"

WEBSOCKET_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
TITLE = "Fake Page"
GOOD_TARGET = {"type": "page", "title": TITLE, "webSocketDebuggerUrl": "ws://127.0.0.1:9528/devtools/page/A1"}


def server_frame(text, opcode=1, final=True):
    payload = text.encode()
    head = bytes([(0x80 if final else 0) | opcode])
    if len(payload) < 126:
        head += bytes([len(payload)])
    else:
        head += bytes([126]) + len(payload).to_bytes(2, "big")
    return head + payload


def client_message(stream):
    """One masked text frame from the client, unmasked."""
    b0, b1 = stream.read(2)
    length = b1 & 0x7F
    if length == 126:
        length = int.from_bytes(stream.read(2), "big")
    elif length == 127:
        length = int.from_bytes(stream.read(8), "big")
    mask = stream.read(4)
    return bytes(c ^ mask[i % 4] for i, c in enumerate(stream.read(length))).decode()


class FakeDevTools(socketserver.ThreadingTCPServer):
    """Answers GET /json/list with `targets` and, on the tab's socket, an event and then the
    evaluation's answer in two fragments (or nothing at all when `values` is None)."""

    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, targets, values):
        self.targets, self.values, self.requests = targets, values, []
        super().__init__(("127.0.0.1", 9528), Handler)
        threading.Thread(target=self.serve_forever, daemon=True).start()


class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        head = b""
        while not head.endswith(b"\r\n\r\n"):
            head += self.rfile.read(1)
        lines = head.decode().split("\r\n")
        headers = dict(line.split(": ", 1) for line in lines[1:] if ": " in line)
        if "Sec-WebSocket-Key" not in headers:
            body = json.dumps(self.server.targets).encode()
            self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n"
                             % len(body) + body)
            return
        accept = base64.b64encode(hashlib.sha1(headers["Sec-WebSocket-Key"].encode() + WEBSOCKET_GUID).digest())
        self.wfile.write(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
        request = json.loads(client_message(self.rfile))
        self.server.requests.append(request)
        if self.server.values is None:
            self.rfile.read(1)  # says nothing until the client goes
            return
        answer = json.dumps({"id": request["id"], "result": {"result": {"type": "object", "value": self.server.values}}})
        half = len(answer) // 2
        self.wfile.write(server_frame(json.dumps({"method": "Runtime.executionContextCreated", "params": {}}))
                         + server_frame(answer[:half], opcode=1, final=False)
                         + server_frame(answer[half:], opcode=0, final=True))


@pytest.fixture
def fake_chrome(tk_window):
    """A window that the stand-in takes for a Chrome window titled TITLE, and a way to start the
    fake endpoint in a private network namespace (the calling thread stays in it for the test)."""
    window = tk_window(title=TITLE + " - Chromium", class_name="Chromium")
    # The stand-in's X connection is made out here: inside, the desktop's abstract socket is not.
    assert win32gui.IsWindow(window.handle)
    servers = []
    with private_network():
        def serve(targets, values=None):
            servers.append(FakeDevTools(targets, values))
            return servers[-1]
        serve.window = window.handle
        yield serve
        for server in servers:
            server.shutdown()
            server.server_close()


def render_windows(hwnd):
    found = []
    win32gui.EnumChildWindows(hwnd, lambda h, extra: found.append(h) or True, None)
    return [h for h in found if win32gui.GetClassName(h) == "Chrome_RenderWidgetHostHWND"]


@pytest.mark.parametrize("member, value", [
    ("type", 1), ("type", None), ("title", ["Fake Page"]), ("title", 7), ("webSocketDebuggerUrl", 5),
    ("webSocketDebuggerUrl", {"path": "/devtools/page/A1"}),
])
def test_a_target_whose_members_are_not_text_is_no_page(fake_chrome, member, value):
    fake_chrome([dict(GOOD_TARGET, **{member: value})])
    assert win32gui.GetClassName(fake_chrome.window) == "Chrome_WidgetWin_1"
    assert render_windows(fake_chrome.window) == [] and web.find_child_window(fake_chrome.window) == []


def test_the_page_area_is_measured_in_screen_pixels_under_a_scale_factor(fake_chrome):
    # CSS pixels at a ratio of 1.5: the window at (10, 20), 800 x 600 outside, 780 x 500 inside.
    server = fake_chrome([{"type": "other", "title": TITLE}, GOOD_TARGET], [10, 20, 800, 600, 780, 500, 1.5])
    [render] = render_windows(fake_chrome.window)
    # On the screen: the window at (15, 30), 1200 x 900; the page 1170 x 750 inside a frame
    # of 15 at the sides and the bottom.
    assert win32gui.GetWindowRect(render) == (30, 165, 1200, 915)
    assert server.requests[-1]["method"] == "Runtime.evaluate"


def test_an_endpoint_that_never_answers_the_evaluation_is_no_window(fake_chrome):
    fake_chrome([GOOD_TARGET], None)
    render = render_windows(fake_chrome.window)[0]
    with pytest.raises(pywintypes.error) as raised:
        win32gui.GetWindowRect(render)
    assert raised.value.winerror == 1400


# ---- real browsers, real mouse ----

def logged_clicks(driver, timeout=5):
    """The clicks the page logged, once one has arrived (real input reaches it on its own time)."""
    deadline = time.monotonic() + timeout
    while True:
        found = [e for e in driver.execute_script("return window.top.log") if e["type"] == "click"]
        if found or time.monotonic() > deadline:
            return found
        time.sleep(0.05)


def box(driver, el):
    """The element's corner in its document's viewport, read by the page itself."""
    driver.switch_to.default_content()
    for xpath in el.iframe_path or []:
        frame = driver.find_element("xpath", xpath)
        driver.switch_to.frame(frame)
    x, y = driver.execute_script("var r = arguments[0].getBoundingClientRect(); return [r.left, r.top];", el.element)
    driver.switch_to.default_content()
    return x, y


def titled(driver, title):
    """Gives the driver's tab a title and waits until its window shows it."""
    driver.execute_script("document.title = arguments[0]", title)
    deadline = time.monotonic() + 10
    while not web.find_windows_by_title_prefix(title):
        assert time.monotonic() < deadline, f"no window titled {title!r}"
        time.sleep(0.02)
    return web.find_windows_by_title_prefix(title)


def chrome_windows_titled(prefix):
    found = []
    win32gui.EnumWindows(lambda h, extra: found.append(h) or True, None)
    return [h for h in found if win32gui.GetClassName(h) == "Chrome_WidgetWin_1"
            and win32gui.GetWindowText(h).startswith(prefix)]


@pytest.fixture
def own_network(desktop):
    """A private network namespace (port 9528 of its own) for the browser that the test launches,
    shown on the session's desktop, where the stand-in and the real mouse are."""
    connector = start_connector(desktop.display)
    with private_network(), display_relay(connector):
        yield desktop.display


def test_a_real_click_lands_on_its_anchor_under_a_scale_factor_of_one_and_a_half(launched, tmp_path):
    server = PageServer(str(PAGES))
    try:
        page = launched.web(web.Web, tmp_path / "profile").create(server.url("clicks.html"), window_scale=1.5)
        driver = page.browser
        titled(driver, "Scaled Clicks")
        assert driver.execute_script("return window.devicePixelRatio") == 1.5
        el = page.find_element("id", "top-button")
        # The offsets are screen pixels: 4 and 2 CSS pixels at this scale.
        el.click(simulative=True, delay_after=0, anchor=("topLeft", 6, 3))
        left, top = box(driver, el)
        (click,) = logged_clicks(driver)
        assert click["id"] == "top-button"
        assert abs(click["x"] - (left + 4)) <= 1 and abs(click["y"] - (top + 2)) <= 1, (click, left, top)
    finally:
        server.stop()


def test_a_real_click_acts_in_the_window_of_its_own_tab_when_another_has_its_title(driver, tabs, pages):
    first = tabs[0]
    driver.switch_to.window(first)
    driver.switch_to.new_window("window")
    second = driver.current_window_handle
    try:
        for handle, title, x in [(first, "Twin A", 10), (second, "Twin B", 620)]:
            driver.switch_to.window(handle)
            driver.get(pages.url("clicks.html"))
            hwnd = titled(driver, title)
            win32gui.SetWindowPos(hwnd, 0, x, 10, 600, 700, 0)
            # Now both show the page's own title; the second is in front.
            driver.execute_script("document.title = 'Clicks'")
        deadline = time.monotonic() + 10
        while len(chrome_windows_titled("Clicks")) < 2:
            assert time.monotonic() < deadline, "the windows do not show their pages' title"
            time.sleep(0.02)
        page = WebBrowser(driver, first)
        el = page.find_element("id", "top-button")
        el.click(simulative=True, delay_after=0, anchor=("topLeft", 7, 4))
        driver.switch_to.window(first)
        (click,) = logged_clicks(driver)
        assert click["id"] == "top-button"
        left, top = box(driver, el)
        assert abs(click["x"] - (left + 7)) <= 1 and abs(click["y"] - (top + 4)) <= 1
        # The tab has its own title back, and the other window saw no click.
        assert driver.title == "Clicks" and driver.execute_script("return document.querySelectorAll('title').length") == 1
        driver.switch_to.window(second)
        assert logged_clicks(driver, timeout=0.5) == []
    finally:
        driver.switch_to.window(second)
        driver.close()
        driver.switch_to.window(first)
