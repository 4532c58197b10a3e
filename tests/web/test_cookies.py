import json
import time
import types

import pytest

from robokit import web
from robokit.web import WebBrowser


def cookie_names(driver):
    return sorted(c["name"] for c in driver.get_cookies())


def test_set_cookie_on_a_page_without_cookies_then_read_it_back(driver, tabs, capsys):
    a, b = WebBrowser(driver, tabs[0]), WebBrowser(driver, tabs[1])
    assert a.get_cookies() == {} and a.get_cookies(kv_mode=False) == []
    before = time.time()
    assert a.set_cookie("k", "v") is True
    assert a.get_cookies()["k"] == "v" and b.get_cookies() == {"k": "v"}
    cookie, = driver.get_cookies()
    assert cookie["domain"] == "127.0.0.1" and cookie["path"] == "/"
    # Counted from now: the default keeps the cookie for 100 seconds.
    assert int(before) + 100 <= cookie["expiry"] <= time.time() + 100
    assert capsys.readouterr().out == ""


def test_set_cookie_sends_the_first_listed_domain_and_an_expiry_from_now(driver, tabs, pages, recorder, monkeypatch):
    driver.get(pages.url("set-cookies?first=1&second=2"))
    monkeypatch.setattr(web, "time", types.SimpleNamespace(time=lambda: 1_900_000_000.75))
    b = WebBrowser(recorder, tabs[0])
    assert b.set_cookie("n", "v", 3600, "/one.html", True, False) is True
    assert [name for name, *_ in recorder.calls] == ["get_cookies", "add_cookie"]
    listed = recorder.results[0]
    (sent,), = recorder.named("add_cookie")
    assert list(sent.items()) == [("name", "n"), ("value", "v"), ("domain", listed[0]["domain"]),
                                  ("path", "/one.html"), ("expiry", 1_900_003_600), ("httpOnly", True),
                                  ("secure", False)]
    assert "n" not in WebBrowser(driver, tabs[0]).get_cookies()  # another page's path
    driver.get(pages.url("one.html"))
    assert WebBrowser(driver, tabs[0]).get_cookies()["n"] == "v"


@pytest.mark.parametrize("url", ["about:blank", "data:text/html,<title>data</title>"])
def test_a_refused_cookie_is_reported_and_returns_false(driver, tabs, capsys, url):
    a = WebBrowser(driver, tabs[0])
    driver.get(url)
    assert a.set_cookie("k", "v") is False
    out = capsys.readouterr().out
    assert out.startswith("设置Cookie失败: Message: invalid cookie domain") and out.count("设置Cookie失败") == 1


def test_cookie_file_holds_the_whole_list_as_ascii_json(driver, tabs, pages, tmp_path):
    a = WebBrowser(driver, tabs[0])
    a.navigate(pages.url("set-cookies?a=1&b=2"))
    assert a.set_cookie("u", "中文") is True
    path = tmp_path / "cookies.json"
    assert a.get_cookies(to_file=path) == {"a": "1", "b": "2", "u": "中文"}
    text = path.read_bytes().decode("ascii")
    listed = json.loads(text)
    assert sorted(listed, key=lambda c: c["name"]) == sorted(driver.get_cookies(), key=lambda c: c["name"])
    assert text == json.dumps(listed, indent=2)
    assert text.startswith('[\n  {\n    "') and text.endswith("\n  }\n]")
    assert "\\u4e2d\\u6587" in text

    a.remove_cookie("a")
    a.remove_cookie("u")
    result = a.get_cookies(kv_mode=False, to_file=str(path))
    assert [c["name"] for c in result] == ["b"] and json.loads(path.read_text()) == result

    a.remove_all_cookies()
    assert a.get_cookies(to_file=path) == {} and path.read_text() == "[]"


def test_without_kv_mode_the_drivers_own_list_comes_back(driver, tabs, recorder, tmp_path):
    driver.add_cookie({"name": "k", "value": "root", "path": "/"})
    driver.add_cookie({"name": "k", "value": "page", "path": "/one.html"})
    driver.add_cookie({"name": "z", "value": "1", "path": "/"})
    b = WebBrowser(recorder, tabs[0])
    path = tmp_path / "c.json"
    result = b.get_cookies(kv_mode=False, to_file=path)
    assert result is recorder.results[0] and json.loads(path.read_text()) == result
    # Two cookies of one name: the later one listed wins, at the place of the first.
    values = b.get_cookies()
    listed = recorder.results[-1]  # the driver's order may differ from one call to the next
    assert values["k"] == [c["value"] for c in listed if c["name"] == "k"][-1]
    assert list(values) == list(dict.fromkeys(c["name"] for c in listed))


def test_remove_cookies(driver, tabs):
    a, b = WebBrowser(driver, tabs[0]), WebBrowser(driver, tabs[1])
    a.set_cookie("x", "1")
    a.set_cookie("y", "2")
    assert b.remove_cookie("x") is None and cookie_names(driver) == ["y"]
    assert a.remove_all_cookies() is None and driver.get_cookies() == []


def test_a_cookie_file_in_a_missing_folder_fails(driver, tabs, tmp_path):
    with pytest.raises(FileNotFoundError):
        WebBrowser(driver, tabs[0]).get_cookies(to_file=tmp_path / "missing" / "c.json")
