// Element lookups of a browser window: in the top document, in one named frame, or by a
// depth-first search through nested frames, and the waits for elements to appear or go. Every
// lookup starts in the top document (the window switch puts the driver there) and leaves the
// driver there, where the frame path of the element it returns starts.
#include <cmath>

#include "web.hpp"

namespace web {

namespace {

using kit::arg;

constexpr const char* kWaitAppearDoc =
    "\n        等待元素存在于 DOM（不一定可见）\n        :param by: 元素定位方式\n        :param value: 选择器字符串\n"
    "        :param timeout: 超时时间(秒)\n        :return: 出现则返回元素，否则超时异常\n        ";
constexpr const char* kWaitDisappearDoc =
    "\n        等待元素不存在于 DOM（不一定可见）\n        :param by: 元素定位方式\n        :param selector: 选择器字符串\n"
    "        :param timeout: 超时时间(秒)\n        :return: 是否消失\n        ";
constexpr const char* kFindAllDoc =
    "\n        获取符合选择器的所有元素\n        :param by:元素定位方式\n        :param selector: 选择器字符串\n"
    "        :param timeout: 超时时间(秒)\n        :return: 匹配的元素列表\n        ";
constexpr const char* kIsDisplayedDoc =
    "\n        检查元素是否可见\n        :param by: 元素定位方式\n        :param selector: 元素选择器\n"
    "        :return: 如果元素可见返回True，否则返回False\n        ";
constexpr const char* kFindElementDoc =
    "\n        查找元素，支持 iframe 嵌套（最多 3 层），返回自定义 WebElement 包含 iframe xpath 路径。\n        ";

void to_top(py::handle driver) { driver.attr("switch_to").attr("default_content")(); }

// Back to the top document on the way out of a failure, without hiding that failure.
void to_top_after_failure(py::handle driver) {
    kit::best_effort([&] { to_top(driver); });
}

// The element in the document the driver stands in, or an empty handle when there is none.
py::object found_here(kit::Call& c, py::handle driver) {
    return kit::except(
        c.global("NoSuchElementException"),
        [&] { return py::object(driver.attr("find_element")(c["by"], c["value"])); }, [] { return py::object(); });
}

py::object presence(kit::Call& c, py::handle by, py::handle value) {
    return c.global("EC").attr("presence_of_element_located")(py::make_tuple(by, value));
}

// The driver library's wait ends only once the clock passes its end, which a NaN time-out never
// lets happen: such a wait counts as one of no time, and runs out after its first test.
py::object driver_wait(kit::Call& c, py::handle timeout) {
    bool nan = PyFloat_Check(timeout.ptr()) && std::isnan(PyFloat_AS_DOUBLE(timeout.ptr()));
    return c.global("WebDriverWait")(driver_of(c), nan ? py::int_(0) : py::reinterpret_borrow<py::object>(timeout));
}

// ---- the frame search ----

// A new list: `path` followed by `entry`.
py::list extended(const py::list& path, const std::string& entry) {
    py::list out = kit::checked(PyList_GetSlice(path.ptr(), 0, PY_SSIZE_T_MAX));
    out.append(py::str(entry));
    return out;
}

// A depth-first, pre-order walk through the iframes of the current document, in document order,
// at most four levels deep. The walk goes down with each listed frame's own reference and back up
// with the parent frame, so a visit costs no walk from the top; only after a failed visit is the
// document rebuilt from the top along the recorded path.
class FrameSearch {
public:
    FrameSearch(kit::Call& c, py::object driver) : c_(c), driver_(std::move(driver)) {}

    struct Result {
        py::object element;  // the WebElement, or empty
        bool lost = false;   // the driver no longer stands in the document the level started in
    };

    // Called with the driver in the document that `path` leads to; a result without an element
    // leaves it there, unless `lost` says otherwise.
    Result search(int depth, const py::list& path) {
        if (depth > 3) return {};
        py::object frames = driver_.attr("find_elements")(c_.global("By").attr("TAG_NAME"), "iframe");
        long position = 0;
        for (auto frame : frames) {
            ++position;
            py::list entry_path = extended(path, "(//iframe)[" + std::to_string(position) + "]");
            // A frame that went, or whose document changed under the visit, is skipped with its
            // subtree, and the search goes on with the next frame of this level.
            Result result = kit::except(
                PyExc_Exception, [&] { return visit(frame, depth, path, entry_path); },
                [&] {
                    return Result{py::object(), !rebuild(path)};
                });
            if (result.element || result.lost) return result;
        }
        return {};
    }

private:
    // One frame of the level and its subtree; the driver back in the level's document after a
    // miss, unless `lost` says otherwise.
    Result visit(py::handle frame, int depth, const py::list& path, const py::list& entry_path) {
        driver_.attr("switch_to").attr("frame")(frame);
        if (py::object found = found_here(c_, driver_))
            return {c_.global("WebElement")(driver_, found, entry_path), false};
        Result below = search(depth + 1, entry_path);
        if (below.element) return below;
        if (below.lost) return {py::object(), !rebuild(path)};
        driver_.attr("switch_to").attr("parent_frame")();
        return {};
    }

    // Puts the driver back into the document `path` leads to; false when that no longer works.
    bool rebuild(const py::list& path) {
        auto walk = [&] {
            to_top(driver_);
            py::object xpath = c_.global("By").attr("XPATH");
            for (auto entry : path) driver_.attr("switch_to").attr("frame")(driver_.attr("find_element")(xpath, entry));
            return true;
        };
        return kit::except(PyExc_Exception, walk, [] { return false; });
    }

    kit::Call& c_;
    py::object driver_;
};

// ---- the quick way through same-origin frames ----

// The page walks its own frames in the search's order and reports where the first match lies:
// for each level, the frame's position among the iframes of its document and the index under
// which the driver switches to it. The page's scripts may have rewritten its own listings
// (getElementsByTagName, window.frames), so both numbers come from the documents' XPath
// evaluation, as the driver resolves the frame path's entries and its frame indexes (the iframes
// and frames of the body or frameset, in document order). It gives up (null) as soon as the walk
// meets a frame it cannot look into (another origin, a sandbox) or a locator it cannot evaluate as
// the driver would, and reports a miss as null too, so the driver's own search settles every case
// but a plain hit.
constexpr const char* kWalkScript = R"JS(
var by = arguments[0], value = arguments[1];
function first(doc) {
  if (by === 'css selector') return doc.querySelector(value);
  if (by === 'xpath') {
    var node = doc.evaluate(value, doc, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue;
    if (node && node.nodeType !== 1) throw 0;
    return node;
  }
  throw 0;
}
function listed(doc, xpath) {
  var found = doc.evaluate(xpath, doc, null, XPathResult.ORDERED_NODE_SNAPSHOT_TYPE, null), out = [];
  for (var i = 0; i < found.snapshotLength; i++) out.push(found.snapshotItem(i));
  return out;
}
function walk(doc, depth, path) {
  if (depth > 3) return null;
  var frames = listed(doc, '//iframe'), switchable = listed(doc, '/html/body//iframe|/html/frameset//frame');
  for (var i = 0; i < frames.length; i++) {
    var innerDoc = frames[i].contentDocument, index = switchable.indexOf(frames[i]);
    if (!innerDoc || index < 0) throw 0;
    var here = path.concat([[i + 1, index]]);
    if (first(innerDoc)) return here;
    var below = walk(innerDoc, depth + 1, here);
    if (below) return below;
  }
  return null;
}
try { return walk(document, 0, []); } catch (e) { return null; }
)JS";

// The element by the page's own walk, or an empty handle; the driver stands in the top document
// either way. The driver confirms the hit in the frame, with its own lookup.
py::object quick_find(kit::Call& c, py::handle driver) {
    py::object converter = py::getattr(driver, "locator_converter", py::none());
    if (converter.is_none()) return py::object();
    auto walk = [&]() -> py::object {
        py::tuple locator = converter.attr("convert")(c["by"], c["value"]);
        py::object levels = driver.attr("execute_script")(kWalkScript, locator[0], locator[1]);
        if (!py::isinstance<py::list>(levels) || !kit::truthy(levels)) return py::object();
        py::list path;
        for (auto level : levels) {
            path.append(kit::text("(//iframe)[", level[py::int_(0)], "]"));
            driver.attr("switch_to").attr("frame")(level[py::int_(1)]);
        }
        py::object found = driver.attr("find_element")(c["by"], c["value"]);
        to_top(driver);
        return c.global("WebElement")(driver, found, path);
    };
    // The page changed under the walk, or would not be walked: the driver's search decides.
    return kit::except(PyExc_Exception, walk, [&] {
        to_top_after_failure(driver);
        return py::object();
    });
}

// The element in the one frame `iframe_xpath` names, or NoSuchElementException naming the frame.
py::object find_in_named_frame(kit::Call& c, py::handle driver, py::handle iframe_xpath) {
    py::object missing = c.global("NoSuchElementException");
    auto search = [&]() -> py::object {
        driver.attr("switch_to").attr("frame")(driver.attr("find_element")("xpath", iframe_xpath));
        py::object found = driver.attr("find_element")(c["by"], c["value"]);
        to_top(driver);
        py::list path;
        path.append(iframe_xpath);
        return c.global("WebElement")(driver, found, path);
    };
    return kit::except(PyExc_Exception, search, [&](py::error_already_set& e) -> py::object {
        if (!e.matches(missing)) {
            to_top_after_failure(driver);
            throw;
        }
        to_top(driver);
        kit::raise(missing, kit::text("Element not found in specified iframe ", iframe_xpath));
    });
}

py::object find_element(kit::Call& c) {
    py::object driver = driver_of(c);
    if (py::object here = found_here(c, driver)) return c.global("WebElement")(driver, here, py::list());
    py::object iframe_xpath = c["iframe_xpath"];
    if (kit::truthy(iframe_xpath)) return find_in_named_frame(c, driver, iframe_xpath);
    if (py::object quick = quick_find(c, driver)) return quick;
    FrameSearch::Result result = kit::on_error([&] { return FrameSearch(c, driver).search(0, py::list()); },
                                               [&] { to_top_after_failure(driver); });
    to_top(driver);
    if (result.element) return result.element;
    kit::raise(c.global("NoSuchElementException"),
               kit::text("Element not found with ", c["by"], "='", c["value"], "' in page or iframes."));
}

// ---- waits ----

// Enters the frames `iframe_xpath` names and gives them as the element keeps them: one text is
// one frame, a list stays the caller's own list, and any other iterable (spent once entered)
// becomes the list of the frames entered. The frames are looked up through the public name, as
// robot scripts may rebind it.
py::object enter_frames(kit::Call& c, py::handle iframe_xpath) {
    py::object driver = c.self().attr("browser");
    py::object xpath = c.global("By").attr("XPATH");
    auto enter = [&](py::handle entry) {
        driver.attr("switch_to").attr("frame")(driver.attr("find_element")(xpath, entry));
    };
    py::list entered;
    if (py::isinstance<py::str>(iframe_xpath)) {
        enter(iframe_xpath);
        entered.append(iframe_xpath);
        return entered;
    }
    for (auto entry : iframe_xpath) {
        enter(entry);
        entered.append(entry);
    }
    if (PyList_Check(iframe_xpath.ptr())) return py::reinterpret_borrow<py::object>(iframe_xpath);
    return entered;
}

// The element once it is in the document the driver stands in (the frames already entered).
py::object wait_in_place(kit::Call& c, py::handle path) {
    py::object by = c["by"], value = c["value"];
    py::object found = kit::except(
        c.global("TimeoutException"),
        [&] { return py::object(driver_wait(c, c["timeout"]).attr("until")(presence(c, by, value))); },
        [&]() -> py::object {
            kit::raise(PyExc_TimeoutError, kit::text("等待元素超时。", py::make_tuple(by, value), ",", path));
        });
    kit::sleep(c["after_wait"]);
    return c.global("WebElement")(driver_of(c), found, py::arg("iframe_path") = path);
}

py::object wait_appear(kit::Call& c) {
    py::object iframe_xpath = c["iframe_xpath"];
    if (!kit::truthy(iframe_xpath)) return wait_in_place(c, py::none());
    py::object driver = driver_of(c);
    py::object element = kit::on_error([&] { return wait_in_place(c, enter_frames(c, iframe_xpath)); },
                                       [&] { to_top_after_failure(driver); });
    to_top(driver);
    return element;
}

// Runs one explicit wait; false when it runs out.
bool waited(kit::Call& c, const char* how, py::handle by, py::handle selector, py::handle timeout) {
    return kit::except(
        c.global("TimeoutException"),
        [&] {
            driver_wait(c, timeout).attr(how)(presence(c, by, selector));
            return true;
        },
        [] { return false; });
}

py::object wait_disappear(kit::Call& c) {
    return py::bool_(waited(c, "until_not", c["by"], c["selector"], c["timeout"]));
}

py::object exists(kit::Call& c) { return py::bool_(waited(c, "until", c["by"], c["value"], c["timeout"])); }

py::object find_all_elements(kit::Call& c) {
    py::list out;
    if (!waited(c, "until", c["by"], c["selector"], c["timeout"])) return out;
    py::object driver = driver_of(c);
    py::object web_element = c.global("WebElement");
    for (auto found : driver.attr("find_elements")(c["by"], c["selector"])) out.append(web_element(driver, found));
    return out;
}

py::object is_element_displayed(kit::Call& c) {
    return kit::except(
        c.global("NoSuchElementException"),
        [&] { return py::object(driver_of(c).attr("find_element")(c["by"], c["selector"]).attr("is_displayed")()); },
        [] { return py::object(py::bool_(false)); });
}

}  // namespace

void def_element_waits(py::module_& m, kit::ClassBuilder& cls) {
    py::object str = kit::builtin("str");
    py::object integer = kit::builtin("int");
    py::object frames = m.attr("Union")[py::make_tuple(str, m.attr("List")[str], py::none())];
    cls.def("wait_appear",
            {arg("self"), arg("by").ann(str), arg("value").ann(str), arg("iframe_xpath").def(py::none()).ann(frames),
             arg("timeout").def(20).ann(integer), arg("after_wait").def(1)},
            wait_appear, kWaitAppearDoc);
    cls.def("wait_disappear",
            {arg("self"), arg("by").ann(str), arg("selector").ann(str), arg("timeout").def(20).ann(integer)},
            wait_disappear, kWaitDisappearDoc, kit::builtin("bool"));
    cls.def("find_all_elements",
            {arg("self"), arg("by").ann(str), arg("selector").ann(str), arg("timeout").def(30).ann(integer)},
            find_all_elements, kFindAllDoc);
    cls.def("is_element_displayed", {arg("self"), arg("by").ann(str), arg("selector").ann(str)}, is_element_displayed,
            kIsDisplayedDoc, kit::builtin("bool"));
}

void def_element_lookups(py::module_&, kit::ClassBuilder& cls) {
    py::object str = kit::builtin("str");
    cls.def("find_element",
            {arg("self"), arg("by").ann(str), arg("value").ann(str), arg("iframe_xpath").def(py::none())}, find_element,
            kFindElementDoc);
    cls.def("exists", {arg("self"), arg("by"), arg("value"), arg("timeout").def(2)}, exists);
}

}  // namespace web
