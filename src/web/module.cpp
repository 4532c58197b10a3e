// The module `web`: Chrome launch and attachment, browser windows, page elements and the Win32
// helpers that locate Chrome's render window. Module-level names are bound in the order robot
// scripts (and tests patching them) expect to find them.
#include "web.hpp"

namespace {

namespace py = pybind11;

// `import module` when attr is null, else `from module import attr`, bound as `name`. A platform
// module is the Windows one where it exists, else the package's stand-in.
struct Import {
    const char* name;
    const char* module;
    const char* attr;
    bool platform = false;
};

constexpr Import kImports[] = {
    {"json", "json", nullptr},
    {"os", "os", nullptr},
    {"time", "time", nullptr},
    {"pathlib", "pathlib", nullptr},
    {"tempfile", "tempfile", nullptr},
    {"winreg", "winreg", nullptr, true},
    {"wraps", "functools", "wraps"},
    {"shutil", "shutil", nullptr},
    {"List", "typing", "List"},
    {"Dict", "typing", "Dict"},
    {"Literal", "typing", "Literal"},
    {"Optional", "typing", "Optional"},
    {"Union", "typing", "Union"},
    {"Tuple", "typing", "Tuple"},
    {"selenium", "selenium", nullptr},
    {"pd", "pandas", nullptr},
    {"pyautogui", "pyautogui", nullptr},
    {"wincl", "win32com.client", nullptr, true},
    {"win32gui", "win32gui", nullptr, true},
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
};

void bind_imports(py::module_& m) {
    for (const Import& i : kImports)
        m.attr(i.name) = i.platform ? kit::platform_module(i.module)
                         : i.attr   ? kit::from_import(i.module, i.attr)
                                    : kit::import(i.module);
}

}  // namespace

PYBIND11_MODULE(web, m) {
    bind_imports(m);
    // Elements (ANCHOR_MAP, KEY_MAP), `Buttons` and the Win32 helpers are defined here, before
    // the element classes, which come before the browser windows that make elements.
    web::init_render(m);
    web::init_element(m);
    web::init_browser(m);
    // `Web`, the launch and attachment that makes browser windows, comes last.
}
