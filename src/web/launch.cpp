// Chrome launch and attachment: `Web` starts Chrome with remote debugging on the fixed port
// through a batch script that the shell runs, and attaches its own driver connection to it.
// The script is the only way the browser's command line is built, so every argument is quoted
// there for the command interpreter and reaches Chrome as exactly one unchanged argument.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "launch.hpp"

namespace web {

namespace {

using kit::arg;

constexpr const char* kDebuggingPortFlag = "--remote-debugging-port=9528";
constexpr const char* kDebuggerAddress = "127.0.0.1:9528";
constexpr const char* kChromeKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\chrome.exe";
constexpr const char* kScriptName = "start_chrome.bat";
constexpr const char* kScriptFolderPrefix = "robokit-";
constexpr double kAttachPause = 3;

constexpr const char* kCreateDoc =
    "\n        通过bat的形式启动chrome浏览器\n"
    "        :param url: 网址\n"
    "        :param window_scale: 窗口缩放比例\n"
    "        :param maximized: 是否最大化\n"
    "        :param ignore_certificate_errors: 是否忽略证书错误\n"
    "        :param disable_download_prompt: 是否禁用下载提示\n"
    "        :param allow_multiple_downloads: 是否允许多个下载\n"
    "        :param automation_download: 允许多文件下载。{'scheme': 'http', 'domain': 'www.example.com', "
    "'port': 80}\n"
    "        :return:\n        ";

// ---- the object ----

py::object web_init(kit::Call& c) {
    py::object self = c.self();
    py::object path = c.global("pathlib").attr("Path");
    py::object user_data_dir = c["user_data_dir"];
    py::object download_dir = c["download_dir"];
    // The default profile folder keeps the Windows text on every platform; the download folder is
    // built from parts, so it is the robot home's Downloads folder on every platform.
    self.attr("user_data_dir") = user_data_dir.is_none() ? path("C:\\Google\\Chrome") : path(user_data_dir);
    self.attr("download_dir") =
        download_dir.is_none() ? home_folder(c).attr("joinpath")(".rpa", "Downloads") : path(download_dir);
    py::object folder = self.attr("download_dir");
    if (!kit::truthy(folder.attr("exists")())) folder.attr("mkdir")();
    self.attr("implicitly_wait") = c["implicitly_wait"];
    self.attr("_Web__driver") = py::none();
    return py::none();
}

// ---- the launch script ----

void replace_all(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// Inside a batch file a single percent sign starts a variable expansion; a doubled one is one sign.
std::string percent_doubled(std::string text) {
    replace_all(text, "%", "%%");
    return text;
}

// Only the URL can carry a quote or a line break through (percent-encoded, which the browser
// reads as the same URL); in a path or a switch they would end the quoted argument, and what
// followed would become further arguments of the command.
void refuse_unquotable(const std::string& text) {
    if (text.find_first_of("\"\r\n") != std::string::npos)
        kit::raise(PyExc_ValueError, kit::text("启动参数中不能含有双引号或换行符：", text));
}

std::string quoted_argument(std::string text, bool is_url) {
    if (is_url) {
        replace_all(text, "\"", "%22");
        replace_all(text, "\r", "%0D");
        replace_all(text, "\n", "%0A");
    } else {
        refuse_unquotable(text);
    }
    text = percent_doubled(std::move(text));
    // A closing quote right after backslashes would be escaped by them.
    std::size_t run = text.size() - (text.find_last_not_of('\\') + 1);
    text.append(run, '\\');
    return "\"" + text + "\"";
}

// The text of a value going into the script. A lone surrogate (what `os.listdir` gives for a name
// that is not UTF-8) cannot be written into the script's text: the codec's error says so, naming
// the argument the text came from.
std::string script_text(py::handle value, const char* argument) {
    return kit::except(
        PyExc_UnicodeEncodeError, [&] { return kit::utf8(value); },
        [&](py::error_already_set& e) -> std::string {
            e.value().attr("reason") = kit::text(e.value().attr("reason"), " (argument '", argument, "' of create)");
            throw;
        });
}

// The argument of create that a Chrome argument carries.
const char* argument_name(std::size_t index, py::handle argument) {
    if (index == 0) return "url";
    bool profile = PyUnicode_Check(argument.ptr()) && kit::truthy(argument.attr("startswith")("--user-data-dir="));
    return profile ? "user_data_dir" : "_browser_config";
}

// The script's text with "\n" line ends (the file is written with CR LF for each).
std::string launch_script(const py::object& chrome_path, py::handle arguments) {
    std::vector<std::string> args;
    for (auto a : arguments) args.push_back(script_text(a, argument_name(args.size(), a)));
    // Chrome takes a first argument that begins with "-" as a switch, and some switches start
    // programs of the caller's choice. It trims the blanks around every argument before it looks.
    if (!args.empty() && kit::truthy(py::str(args[0]).attr("lstrip")().attr("startswith")("-")))
        kit::raise(PyExc_ValueError, kit::text("网址不能以“-”开头，Chrome会把它当作命令行开关：", args[0]));
    std::string program = script_text(chrome_path, "chrome_path");
    refuse_unquotable(program);
    std::string line = "    start \"\" \"" + percent_doubled(program) + "\"  ";
    for (std::size_t i = 0; i < args.size(); ++i) line += (i ? " " : "") + quoted_argument(args[i], i == 0);
    // The exact text, indentation included, is what the launch script has always held.
    return "\n    @echo off\n" + line;
}

[[noreturn]] void raise_os_error(const py::object& path) {
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
    throw py::error_already_set();
}

std::string file_system_name(const py::object& path) {
    return kit::checked(PyUnicode_EncodeFSDefault(path.ptr())).cast<std::string>();
}

// A descriptor closed on every way out.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    // Hands the descriptor on to whoever closes it from now on.
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// The script's folder: the user's own, below the shared temporary folder. The temporary folder is
// everybody's, so the folder is made exclusively (mkdir fails on whatever stands at the name) and
// opened without following a link; one that another user owns, or that others may write, is refused.
Descriptor private_folder(const py::object& folder) {
    std::string name = file_system_name(folder);
    if (::mkdir(name.c_str(), 0700) != 0 && errno != EEXIST) raise_os_error(folder);
    Descriptor fd(::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) raise_os_error(folder);
    struct stat seen {};
    if (::fstat(fd.get(), &seen) != 0) raise_os_error(folder);
    if (seen.st_uid != ::geteuid() || (seen.st_mode & 077) != 0)
        kit::raise(PyExc_PermissionError, kit::text("启动脚本的文件夹不是当前用户私有的：", folder));
    return fd;
}

// Replaces whatever stands at the script's name in the private folder (a link is removed, not
// followed) with a new file made exclusively, and writes the text into exactly that file.
void write_script(kit::Call& c, const Descriptor& folder, const py::object& path, const std::string& text) {
    if (::unlinkat(folder.get(), kScriptName, 0) != 0 && errno != ENOENT) raise_os_error(path);
    Descriptor fd(::openat(folder.get(), kScriptName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) raise_os_error(path);
    // newline="\r\n": the batch interpreter's line ends on every platform.
    py::object file = c.global("open")(fd.get(), "w", py::arg("newline") = "\r\n");
    fd.release();
    kit::closing(file, [&](const py::object& f) { f.attr("write")(py::str(text)); });
}

// Writes the script into the private folder and returns its path.
py::object written_script(kit::Call& c, const std::string& text) {
    py::object join = c.global("os").attr("path").attr("join");
    py::object folder =
        join(c.global("tempfile").attr("gettempdir")(), py::str(kScriptFolderPrefix + std::to_string(::geteuid())));
    py::object path = join(folder, kScriptName);
    write_script(c, private_folder(folder), path, text);
    return path;
}

// `f(**mapping)` as the interpreter does it: any mapping, and its error for anything else.
py::object call_with_mapping(py::handle function, py::handle mapping) {
    py::dict kwargs;
    if (PyDict_Update(kwargs.ptr(), mapping.ptr()) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        // The interpreter's own error has no context: the failed update is not part of it.
        PyErr_Clear();
        kit::raise(PyExc_TypeError, kit::text(function.attr("__module__"), ".", function.attr("__qualname__"),
                                              "() argument after ** must be a mapping, not ",
                                              py::type::handle_of(mapping).attr("__name__")));
    }
    return kit::checked(PyObject_Call(function.ptr(), py::tuple().ptr(), kwargs.ptr()));
}

// ---- the operations ----

py::object create(kit::Call& c) {
    py::object self = c.self();
    c.global("logger").attr("info")("启动chrome浏览器");
    py::object chrome_path = self.attr("_get_chrome_path")();
    py::object arguments = self.attr(
        "_browser_config")(c["url"], py::arg("window_scale") = c["window_scale"], py::arg("maximized") = c["maximized"],
                           py::arg("ignore_certificate_errors") = c["ignore_certificate_errors"],
                           py::arg("disable_download_prompt") = c["disable_download_prompt"],
                           py::arg("allow_multiple_downloads") = c["allow_multiple_downloads"]);
    std::string script = launch_script(chrome_path, arguments);
    self.attr("_preference")();
    py::object automation_download = c["automation_download"];
    if (kit::truthy(automation_download)) call_with_mapping(self.attr("_set_automatic_download"), automation_download);
    py::object script_path = written_script(c, script);
    py::object shell = c.global("wincl").attr("Dispatch")("WScript.Shell");
    shell.attr("Run")(py::str("\"") + py::str(script_path) + py::str("\""), 1, true);
    c.global("time").attr("sleep")(kAttachPause);
    self.attr("_Web__driver") = self.attr("_get_driver")();
    py::object driver = held_driver(c);
    return c.global("WebBrowser")(driver, py::arg("handle") = driver.attr("current_window_handle"));
}

py::object get_chrome_path(kit::Call& c) {
    py::object winreg = c.global("winreg");
    return kit::except(
        PyExc_FileNotFoundError,
        [&] {
            py::object key = winreg.attr("OpenKey")(winreg.attr("HKEY_LOCAL_MACHINE"), kChromeKey);
            py::object value = winreg.attr("QueryValue")(key, "");
            winreg.attr("CloseKey")(key);
            return value;
        },
        []() -> py::object { kit::raise(PyExc_Exception, kit::text("未能找到 Chrome 安装路径。")); });
}

py::object browser_config(kit::Call& c) {
    py::object self = c.self();
    py::object window_scale = c["window_scale"];
    py::list arguments;
    arguments.append(py::str(c["url"]));
    arguments.append(py::str(kDebuggingPortFlag));
    arguments.append(py::str("--user-data-dir=") + py::str(self.attr("user_data_dir")));
    if (py::int_(0) < window_scale && window_scale <= py::int_(2)) {
        arguments.append(py::str("--force-device-scale-factor=") + py::str(window_scale));
    } else {
        c.global("logger").attr("warning")(py::str("window_scale=") + py::str(window_scale) +
                                           py::str("没起作用，值的范围必须在(0, 2]之间"));
    }
    for (auto [option, flag] : {std::pair{"ignore_certificate_errors", "--ignore-certificate-errors"},
                                {"maximized", "--start-maximized"},
                                {"disable_download_prompt", "--disable-download-prompt"},
                                {"allow_multiple_downloads", "--allow-multiple-downloads"}})
        if (kit::truthy(c[option])) arguments.append(py::str(flag));
    return arguments;
}

py::object driver_from(kit::Call& c, py::object service, py::handle options) {
    return c.global("webdriver").attr("Chrome")(py::arg("service") = service, py::arg("options") = options);
}

// A driver that matches the installed browser, cached for the next attach.
py::object downloaded_driver(kit::Call& c, py::handle cached, py::handle options) {
    py::object installed = c.global("ChromeDriverManager")().attr("install")();
    c.global("shutil").attr("copy")(installed, cached);
    return driver_from(c, c.global("ChromeService")(installed), options);
}

py::object get_driver(kit::Call& c) {
    py::object self = c.self();
    c.global("logger").attr("info")("获取chrome浏览器驱动");
    py::object options = c.global("webdriver").attr("ChromeOptions")();
    options.attr("debugger_address") = kDebuggerAddress;
    py::object cached = home_folder(c).attr("joinpath")(".rpa/chromedriver.exe");
    py::object driver;
    if (kit::truthy(cached.attr("exists")())) {
        // Whatever made the cached driver fail, a fresh one is the remedy.
        driver = kit::except(
            PyExc_Exception,
            [&] {
                return driver_from(c, c.global("ChromeService")(py::arg("executable_path") = py::str(cached)), options);
            },
            [&] { return downloaded_driver(c, cached, options); });
    } else {
        driver = downloaded_driver(c, cached, options);
    }
    py::object wait = self.attr("implicitly_wait");
    if (wait > py::int_(0)) driver.attr("implicitly_wait")(wait);
    return driver;
}

py::object make_web(py::module_& m) {
    py::object typing_optional = m.attr("Optional");
    py::object str = kit::builtin("str");
    kit::ClassBuilder cls(m, "Web");
    cls.def("__init__",
            {arg("self"), arg("user_data_dir").def(py::none()), arg("download_dir").def(py::none()),
             arg("implicitly_wait").def(0).ann(kit::builtin("float"))},
            web_init);
    cls.def("create",
            {arg("self"), arg("url"), arg("window_scale").def(1.0), arg("maximized").def(true),
             arg("ignore_certificate_errors").def(false), arg("disable_download_prompt").def(true),
             arg("allow_multiple_downloads").def(true),
             arg("automation_download").def(py::none()).ann(typing_optional[m.attr("Dict")[py::make_tuple(str, str)]])},
            create, kCreateDoc, m.attr("WebBrowser"));
    cls.def("_get_chrome_path", {arg("self")}, get_chrome_path, nullptr, str);
    cls.def("_browser_config",
            {arg("self"), arg("url"), arg("window_scale").def(1.0), arg("maximized").def(true),
             arg("ignore_certificate_errors").def(false), arg("disable_download_prompt").def(true),
             arg("allow_multiple_downloads").def(true)},
            browser_config, nullptr, m.attr("List")[str]);
    cls.def("_get_driver", {arg("self")}, get_driver);
    def_preference_operations(m, cls);
    def_window_operations(m, cls);
    return cls.build();
}

}  // namespace

void init_web(py::module_& m) {
    // The one site whose pages the profile lets run mixed content; a robot sets it before create.
    m.attr("MIXED_SCRIPT_HOST") = py::none();
    m.attr("Web") = make_web(m);
}

}  // namespace web
