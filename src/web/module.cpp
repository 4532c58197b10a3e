// The module `web`: Chrome launch and attachment, browser windows, page elements and the Win32
// helpers that locate Chrome's render window. Module-level names are bound in the order robot
// scripts (and tests patching them) expect to find them.
#include "web.hpp"

namespace {

namespace py = pybind11;

// A platform module is the Windows one where it exists, else the package's stand-in.
void bind_imports(py::module_& m) {
    kit::bind_imports(m, {{"json", "json"},
                          {"os", "os"},
                          {"time", "time"},
                          {"pathlib", "pathlib"},
                          {"tempfile", "tempfile"},
                          {"winreg", "winreg", nullptr, kit::Origin::platform},
                          {"wraps", "functools", "wraps"},
                          {"shutil", "shutil"},
                          {"List", "typing", "List"},
                          {"Dict", "typing", "Dict"},
                          {"Literal", "typing", "Literal"},
                          {"Optional", "typing", "Optional"},
                          {"Union", "typing", "Union"},
                          {"Tuple", "typing", "Tuple"},
                          {"selenium", "selenium"},
                          {"pd", "pandas"},
                          {"pyautogui", "pyautogui"},
                          {"wincl", "win32com.client", nullptr, kit::Origin::platform},
                          {"win32gui", "win32gui", nullptr, kit::Origin::platform},
                          {"logger", "loguru", "logger"},
                          {"webdriver", "selenium", "webdriver"},
                          {"TimeoutException", "selenium.common.exceptions", "TimeoutException"},
                          {"NoSuchElementException", "selenium.common.exceptions", "NoSuchElementException"},
                          {"ChromeService", "selenium.webdriver.chrome.service", "Service"},
                          {"By", "selenium.webdriver.common.by", "By"},
                          {"EC", "selenium.webdriver.support", "expected_conditions"},
                          {"WebDriverWait", "selenium.webdriver.support.ui", "WebDriverWait"},
                          {"ActionChains", "selenium.webdriver.common.action_chains", "ActionChains"},
                          {"Keys", "selenium.webdriver.common.keys", "Keys"},
                          {"UnexpectedTagNameException", "selenium.common.exceptions", "UnexpectedTagNameException"},
                          {"Select", "selenium.webdriver.support.ui", "Select"},
                          {"ChromeDriverManager", "webdriver_manager.chrome", "ChromeDriverManager"},
                          // The elements' own: the text stream a table's markup reaches pandas in,
                          // the draw of a click's "random" anchor.
                          {"io", "io"},
                          {"random", "random"}});
}

}  // namespace

PYBIND11_MODULE(web, m) {
    bind_imports(m);
    // Elements (ANCHOR_MAP, KEY_MAP), `Buttons` and the Win32 helpers are defined here, before
    // the element classes, which come before the browser windows that make elements.
    web::init_tables(m);
    web::init_buttons(m);
    web::init_render(m);
    web::init_element(m);
    web::init_browser(m);
    // `Web`, the launch and attachment that makes browser windows, comes last.
    web::init_web(m);
}
