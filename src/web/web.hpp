// The parts of the module `web`, each defined in its own file and put together by module.cpp.
#pragma once

#include "common.hpp"
#include "kit.hpp"

namespace web {

namespace py = pybind11;

// The clicks (clicks.cpp): the tables they read (ANCHOR_MAP, KEY_MAP); `Buttons`, the driver
// library's key table under a second class name; and the clicks, hovering and typing of
// `WebElement`, added to the class being built.
void init_tables(py::module_& m);
void init_buttons(py::module_& m);
void def_input_operations(py::module_& m, kit::ClassBuilder& cls);

// The Win32 helpers that find Chrome's render window on the desktop.
void init_render(py::module_& m);
// The rectangle of the render window that shows the driver's own tab, as get_render_window_position
// gives it (that window comes to the front): by the tab's title, and where other Chrome windows'
// titles begin with it too, by a title the tab holds for a moment.
py::object render_window_position_of(kit::Call& c, py::handle driver);
// The module a kit function runs in (from sys.modules), for the callbacks a body makes at call
// time, as a Python function makes its lambdas: a body captures no module.
py::module_ module_of(kit::Call& c);

// Page elements: `web_element_with_preprocess`, `WebElementMeta` and `WebElement`.
void init_element(py::module_& m);

// Browser windows: `wrap_with_preprocess`, `WebBrowserMeta` and `WebBrowser`.
void init_browser(py::module_& m);

// `Web`: Chrome launch and attachment, the profile's preferences, window lookup and lifetime;
// and the setting `MIXED_SCRIPT_HOST`.
void init_web(py::module_& m);

// The cookie operations of `WebBrowser`, added to the class being built.
void def_cookie_operations(py::module_& m, kit::ClassBuilder& cls);

// The element lookups of `WebBrowser`, added to the class being built: the waits and tests
// (wait_appear .. is_element_displayed), then find_element and exists.
void def_element_waits(py::module_& m, kit::ClassBuilder& cls);
void def_element_lookups(py::module_& m, kit::ClassBuilder& cls);

}  // namespace web
