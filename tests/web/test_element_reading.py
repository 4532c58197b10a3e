import base64
import pathlib
import time

import pandas
import pytest

from robokit.web import WebElement


def at_top(driver):
    return driver.execute_script("return window === window.top")


@pytest.fixture
def sleeps(monkeypatch):
    """Every pause the module takes, in order, without waiting it out."""
    taken = []
    monkeypatch.setattr(time, "sleep", taken.append)
    return taken


def checked(driver, element_id):
    return driver.execute_script(f"return document.getElementById('{element_id}').checked")


# ---- reading ----

def test_texts_values_and_attributes(driver, forms):
    name = forms.find_element("id", "name")
    assert name.get_value() == "old" and name.get_attribute("type") == "text"
    assert name.get_html() == '<input type="text" id="name" value="old">'
    assert forms.find_element("id", "i2").get_text() == "two"
    assert forms.find_element("id", "hidden").get_text() == ""
    assert forms.find_element("css selector", "#plain + span").get_all_attributes() == {}
    assert forms.find_element("id", "multi").get_all_attributes() == {"id": "multi", "multiple": ""}
    assert name.set_value("new value") is None and name.get_value() == "new value"


@pytest.mark.parametrize("value", ["it's \"quoted\"", "back\\slash\nnew line", "');alert(1);//"],
                         ids=["quotes", "backslash-newline", "script-like"])
def test_set_attribute_sets_exactly_the_value(driver, forms, value):
    el = forms.find_element("id", "plain")
    assert el.set_attribute("data-x", value) is None
    assert el.get_attribute("data-x") == value


def test_framed_attributes_and_options(driver, nest):
    box = nest.find_element("id", "box")
    assert box.get_all_attributes() == {"type": "checkbox", "id": "box", "data-kind": "plain", "title": 'say "hi"'}
    pick = nest.find_element("id", "pick")
    assert pick.get_all_select_items() == ["Alpha", "Beta"]
    assert pick.get_selected_item() == ["Alpha"]
    assert at_top(driver)


def test_extract_table_in_a_frame(driver, nest):
    table = nest.find_element("id", "prices")
    assert table.iframe_path == ["(//iframe)[2]", "(//iframe)[1]"]
    frames = table.extract_table()
    assert len(frames) == 1 and isinstance(frames[0], pandas.DataFrame)
    assert list(frames[0].columns) == ["item", "price"]
    assert frames[0].values.tolist() == [["tea", 3], ["rice", 12]]
    assert at_top(driver)


def test_extract_table_without_a_table_lets_pandas_raise(driver, forms):
    with pytest.raises(ValueError):
        forms.find_element("id", "plain").extract_table()


def test_screenshot_makes_missing_folders_and_writes_png(driver, forms, tmp_path):
    target = tmp_path / "a" / "b" / "shot.png"
    result = forms.find_element("id", "ready").screenshot(str(target))
    assert isinstance(result, pathlib.Path) and result == target
    assert target.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    data = base64.b64decode(forms.find_element("id", "ready").screenshot_as_base64())
    assert data[:8] == b"\x89PNG\r\n\x1a\n"


def test_screenshot_bare_name_writes_into_the_current_folder(driver, forms, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert forms.find_element("id", "ready").screenshot(pathlib.Path("bare.png")) == pathlib.Path("bare.png")
    assert [p.name for p in tmp_path.iterdir()] == ["bare.png"]


@pytest.mark.filterwarnings("ignore:name used for saved screenshot")
def test_screenshot_that_cannot_be_written_raises(driver, forms, tmp_path):
    with pytest.raises(OSError):
        forms.find_element("id", "ready").screenshot(tmp_path)  # a folder: the capture cannot go there
    blocker = tmp_path / "file"
    blocker.write_text("x")
    with pytest.raises(OSError):
        forms.find_element("id", "ready").screenshot(blocker / "shot.png")


@pytest.mark.filterwarnings("ignore:name used for saved screenshot")
def test_a_screenshot_the_driver_writes_into_no_regular_file_raises(driver, forms):
    """The driver reports success for a write into a device: no file holds the capture."""
    with pytest.raises(OSError) as caught:
        forms.find_element("id", "ready").screenshot("/dev/null")
    assert str(caught.value) == "元素截图未能写入文件: /dev/null"


# ---- states ----

@pytest.mark.parametrize("element_id, checked_, enabled, displayed, clickable", [
    ("on", True, True, True, True),
    ("off", False, True, True, True),
    ("ready", False, True, True, True),
    ("disabled", False, False, True, False),
    ("hidden", False, True, False, False),
    ("covered", False, True, True, False),
], ids=["checked", "unchecked", "button", "disabled", "hidden", "covered"])
def test_states(driver, forms, element_id, checked_, enabled, displayed, clickable):
    el = forms.find_element("id", element_id)
    assert el.is_checked() is checked_ and el.is_enabled() is enabled and el.is_displayed() is displayed
    assert el.is_clickable() is clickable
    assert el.is_element_ready() is (displayed and enabled and clickable)


def test_is_element_ready_stops_at_the_first_false_test(driver, forms, commands):
    el = forms.find_element("id", "hidden")
    commands.take()
    assert el.is_element_ready() is False
    assert "isElementEnabled" not in commands.take()


# ---- check boxes ----

@pytest.mark.parametrize("element_id, mode, clicked", [
    ("on", "check", False),
    ("off", "check", True),
    ("on", "uncheck", True),
    ("off", "uncheck", False),
    ("on", "toggle", True),
    ("off", "toggle", True),
])
def test_check_modes(driver, forms, sleeps, element_id, mode, clicked):
    before = checked(driver, element_id)
    assert forms.find_element("id", element_id).check(mode) is None
    assert checked(driver, element_id) is (before != clicked)
    assert sleeps == [1]


def test_check_delay_and_radio(driver, forms, sleeps):
    forms.find_element("id", "r2").check(delay_after=0)
    forms.find_element("id", "r1").check("toggle", -1)
    assert sleeps == [] and checked(driver, "r1") and not checked(driver, "r2")


def test_check_in_a_frame(driver, nest, sleeps):
    box = nest.find_element("id", "box")
    box.check("toggle", 0)
    assert box.is_checked() is True
    box.check("toggle", 0)
    assert box.is_checked() is False and at_top(driver)


@pytest.mark.parametrize("element_id, mode, state", [
    ("r1", "uncheck", True),     # a selected radio button stays selected
    ("r1", "toggle", True),
    ("locked", "check", False),  # a disabled box ignores the click
    ("locked", "toggle", False),
])
def test_check_that_cannot_reach_the_state_raises(driver, forms, sleeps, element_id, mode, state):
    driver.execute_script("document.getElementById('r1').checked = true")
    el = forms.find_element("id", element_id)
    with pytest.raises(RuntimeError) as caught:
        el.check(mode, 0)
    assert str(caught.value) == f"点击后元素仍未处于模式 '{mode}' 要求的状态: {el}"
    assert checked(driver, element_id) is state and at_top(driver)


@pytest.mark.parametrize("mode", ["Check", "", None])
def test_check_refuses_another_mode_after_reading_the_state(driver, forms, sleeps, commands, mode):
    el = forms.find_element("id", "off")
    commands.take()
    with pytest.raises(ValueError) as caught:
        el.check(mode)
    assert str(caught.value) == f"无效的模式: {mode}。请使用 'check', 'uncheck' 或 'toggle'"
    names = commands.take()
    assert "isElementSelected" in names and "clickElement" not in names
    assert sleeps == [] and not checked(driver, "off")


# ---- select boxes ----

def selected_value(driver, element_id="multi"):
    return driver.execute_script(
        f"return Array.from(document.getElementById('{element_id}').selectedOptions).map(o => o.value)")


def test_select_operations_and_their_pause(driver, forms, sleeps):
    multi = forms.find_element("id", "multi")
    multi.select_value("b")
    assert selected_value(driver) == ["a", "b", "c"]
    assert multi.get_selected_item() == ["A", "B", "C"]
    assert sleeps == [1]


def test_select_in_a_frame(driver, nest, sleeps):
    pick = nest.find_element("id", "pick")
    assert pick.select_by_visible_text("Beta", 0) is None and pick.get_selected_item() == ["Beta"]
    assert pick.select_by_index(0, delay_after=0.5) is None and pick.get_selected_item() == ["Alpha"]
    # Option values are texts; a whole number stands for its text.
    assert pick.select_value(4, 0) is None and pick.get_selected_item() == ["Beta"]
    assert sleeps == [0, 0.5, 0] and at_top(driver)


def test_select_failures_pass_through_without_a_pause(driver, nest, sleeps):
    from selenium.common.exceptions import NoSuchElementException, UnexpectedTagNameException
    pick = nest.find_element("id", "pick")
    with pytest.raises(NoSuchElementException):
        pick.select_by_visible_text("Gamma")
    with pytest.raises(UnexpectedTagNameException):
        nest.find_element("id", "box").select_value("1")
    assert sleeps == [] and at_top(driver)


def test_a_negative_pause_fails_after_selecting(driver, forms, monkeypatch):
    multi = forms.find_element("id", "multi")
    with pytest.raises(ValueError):
        multi.select_by_index(1, -1)
    assert "b" in selected_value(driver)


@pytest.mark.parametrize("element_id, all_items, selected", [
    ("multi", ["A", "B", "C"], ["A", "C"]),
    ("empty-select", [], []),
])
def test_select_getters(driver, forms, logged, element_id, all_items, selected):
    el = forms.find_element("id", element_id)
    assert el.get_all_select_items() == all_items and el.get_selected_item() == selected
    assert logged == []


def test_select_getters_on_no_select_box_log_and_return_nothing(driver, forms, logged):
    el = forms.find_element("id", "name")
    assert el.get_all_select_items() == [] and el.get_selected_item() == []
    assert logged == [("WARNING", "元素不是select元素"), ("WARNING", "元素不是select元素")]


def test_select_getters_on_other_failures(driver, forms, logged):
    el = forms.find_element("id", "multi")
    driver.refresh()
    el.element = el._WebElement__element
    assert el.get_all_select_items() == [] and el.get_selected_item() == []
    (level1, text1), (level2, text2) = logged
    assert level1 == "ERROR" and text1.startswith("获取下拉选项时发生错误: ")
    assert level2 == "WARNING" and text2.startswith("获取下拉框选中项时发生错误: ")


# ---- slider and the operations without behaviour ----

@pytest.mark.parametrize("target", [0, 30, 75, 100])
def test_set_slider_value_clicks_near_the_value(driver, forms, target):
    slider = forms.find_element("id", "slider")
    assert slider.set_slider_value(target, 1) is None
    value = int(slider.get_value())
    # A native slider's thumb takes some of its width, so a click lands within a few steps.
    assert abs(value - target) <= 8


@pytest.mark.parametrize("args, message", [
    ((float("nan"), 1), "target_value 必须是数值，而不是 NaN"),
    ((30, 1, float("nan"), 100), "min_val 和 max_val 必须是有限的数值"),
    ((30, 1, 0, float("nan")), "min_val 和 max_val 必须是有限的数值"),
    ((30, 1, float("-inf"), 100), "min_val 和 max_val 必须是有限的数值"),
    ((30, 1, 100, 0), "min_val 不能大于 max_val"),
], ids=["nan-target", "nan-min", "nan-max", "infinite-min", "reversed"])
def test_set_slider_value_refuses_what_names_no_point(driver, forms, commands, args, message):
    slider = forms.find_element("id", "slider")
    commands.take()
    with pytest.raises(ValueError) as caught:
        slider.set_slider_value(*args)
    assert str(caught.value) == message
    assert "actions" not in " ".join(commands.take()).lower() and slider.get_value() == "0"


def test_operations_without_behaviour_leave_the_page_alone(driver, forms, commands):
    el = forms.find_element("id", "multi")
    commands.take()
    assert el.select_multiple(["B"], "exact", True, 0) is None
    assert el.select_multiple_by_index([1]) is None
    assert el.get_select_options() is None and el.get_bounding(False) is None
    assert el.drag_to(False, "instant", 10, 20, 0) is None
    assert commands.take() == [] and selected_value(driver) == ["a", "c"]


def test_documentation_of_the_readings():
    assert WebElement.check.__doc__ == (
        "\n        设置网页复选框的状态\n"
        "        :param mode:操作模式，可选 'check'(选中)、'uncheck'(取消选中)或'toggle'(反选)，默认'check'\n"
        "        :param delay_after: 操作后的延迟时间(秒)，默认1秒\n        ")
    assert WebElement.select_value.__doc__ == "\n\n        :param value:\n        :param delay_after:\n        :return:\n        "
    assert WebElement.get_selected_item.__doc__ == (
        "\n        健壮版获取下拉框当前选中项方法\n        返回:\n            成功时返回选中项文本列表，失败时返回空列表\n        ")
    assert WebElement.set_slider_value.__doc__ == "设置滑块到精确值"
    assert WebElement.get_text.__doc__ is None
    assert WebElement.screenshot.__annotations__["return"] is pathlib.Path
