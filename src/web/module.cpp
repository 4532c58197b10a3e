// The module `web`: Chrome launch and attachment, browser windows, page elements and the Win32
// helpers that locate Chrome's render window. Module-level names are bound in the order robot
// scripts (and tests patching them) expect to find them.
#include "web.hpp"

namespace {

namespace py = pybind11;

// `import module` when attr is null, else `from module import attr`, bound as `name`.
struct Import {
    const char* name;
    const char* module;
    const char* attr;
};

// winreg, win32com.client (as `wincl`) and win32gui come with the Windows platform layer;
// pandas (`pd`), pyautogui and webdriver-manager's `ChromeDriverManager` with the element and
// launch operations that use them. Each goes in at its place in this list.
constexpr Import kImports[] = {
    {"json", "json", nullptr},
    {"os", "os", nullptr},
    {"time", "time", nullptr},
    {"pathlib", "pathlib", nullptr},
    {"tempfile", "tempfile", nullptr},
    {"wraps", "functools", "wraps"},
    {"shutil", "shutil", nullptr},
    {"List", "typing", "List"},
    {"Dict", "typing", "Dict"},
    {"Literal", "typing", "Literal"},
    {"Optional", "typing", "Optional"},
    {"Union", "typing", "Union"},
    {"Tuple", "typing", "Tuple"},
    {"selenium", "selenium", nullptr},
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
};

void bind_imports(py::module_& m) {
    for (const Import& i : kImports)
        m.attr(i.name) = i.attr ? kit::from_import(i.module, i.attr) : kit::import(i.module);
}

}  // namespace

PYBIND11_MODULE(web, m) {
    bind_imports(m);
    // Elements (ANCHOR_MAP, KEY_MAP), `Buttons` and the Win32 helpers are defined here, before
    // the element classes, which come before the browser windows that make elements.
    web::init_browser(m);
    // `Web`, the launch and attachment that makes browser windows, comes last.
}
