// The robot process framework: settings from config.ini, the run record, and the retrying run loop.
#include "kit.hpp"

#ifdef __linux__
#include <fcntl.h>
#include <sys/stat.h>
#endif

namespace py = pybind11;
using kit::arg;
using kit::star;
using kit::starstar;

namespace {

constexpr const char* kConfigDoc = "\n    配置类，读取配置文件\n    ";
constexpr const char* kClearFolderDoc =
    "\n        清空文件夹\n        :param folder_path:文件夹或文件路径\n        :param args:文件/文件夹名,或正则表达式\n"
    "        :return:\n        ";

// ---- Config ----

py::object config_init(kit::Call& c) {
    py::object pathlib = c.global("pathlib");
    py::object os = c.global("os");
    py::object home = os.attr("path").attr("expanduser")("~");
    py::object path = pathlib.attr("Path")(os.attr("path").attr("join")(home, ".rpa/config/config.ini"));
    py::object parser = c.global("configparser").attr("ConfigParser")();
    parser.attr("read")(path, py::arg("encoding") = "utf-8");

    py::dict settings;
    py::object global = parser[py::str("global")];
    for (auto item : global.attr("items")()) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
        py::str key = kv[0];
        bool is_dir = kit::truthy(key.attr("endswith")("_dir"));
        settings[key] = is_dir ? pathlib.attr("Path")(kv[1]) : py::object(kv[1]);
    }
    py::object process_name = c["process_name"];
    if (kit::contains(parser, process_name)) settings.attr("update")(parser[process_name]);
    c.self().attr("__dict__").attr("update")(settings);
    return py::none();
}

py::object make_config(py::module_& m) {
    kit::ClassBuilder cls(m, "Config");
    cls.doc(kConfigDoc);
    cls.def("__init__", {arg("self"), arg("process_name")}, config_init);
    return cls.build();
}

// ---- enumerations ----

py::object make_str_enum(py::module_& m, const char* name, std::initializer_list<const char*> members) {
    py::list pairs;
    for (const char* member : members) pairs.append(py::make_tuple(member, member));
    return m.attr("Enum")(name, pairs, py::arg("module") = m.attr("__name__"), py::arg("qualname") = name,
                          py::arg("type") = kit::builtin("str"));
}

// ---- Botframe ----

py::object init_subclass(kit::Call& c) {
    py::object cls = c.self();
    py::dict kwargs = c["kwargs"];
    c.global("super")(c.owner(), cls).attr("__init_subclass__")(**kwargs);
    bool ok = py::hasattr(cls, "process_name") && py::isinstance(cls.attr("process_name"), c.global("str"));
    if (!ok) {
        kit::raise(PyExc_TypeError,
                   kit::text("类 ", cls.attr("__name__"), " 必须定义一个'process_name'的类属性，类型为str"));
    }
    return py::none();
}

py::object botframe_init(kit::Call& c) {
    py::object self = c.self();
    self.attr("config") = c.global("Config")(self.attr("process_name"));
    py::dict info;
    info["run_id"] = py::str(c.global("uuid").attr("uuid4")());
    info["process_name"] = self.attr("process_name");
    info["version"] = self.attr("version");
    info["robot_id"] = py::str("");
    info["tirgger_type"] = c.global("TriggerType").attr("MANUAL");
    info["start_time"] = py::none();
    info["end_time"] = py::none();
    info["duration_s"] = py::none();
    info["run_status"] = c.global("RunStatus").attr("SUCCESS");
    info["initiated_by"] = py::str("local user");
    info["message"] = py::str("");
    info["is_uploaded"] = py::bool_(false);
    self.attr("_Botframe__run_info") = info;
    return py::none();
}

py::object format_time_difference(kit::Call& c) {
    py::object n = c.global("int")(c["seconds"]);
    py::int_ zero(0), hour(3600), minute(60);
    if (n.equal(zero)) return py::str("0秒");
    py::object remaining = kit::mod(n, hour);
    const std::pair<py::object, const char*> parts[] = {{kit::floor_div(n, hour), "小时"},
                                                        {kit::floor_div(remaining, minute), "分钟"},
                                                        {kit::mod(remaining, minute), "秒"}};
    py::str text("");
    for (const auto& [value, unit] : parts)
        if (value > zero) text = kit::text(text, value, unit);
    return kit::truthy(text) ? text : py::str("0秒");
}

py::object do_nothing(kit::Call&) { return py::none(); }

// A Windows junction reports no link but is one: it is removed, never entered.
bool is_junction(py::handle st) {
    if (!py::hasattr(st, "st_reparse_tag")) return false;
    constexpr unsigned long kMountPoint = 0xA0000003UL;
    return st.attr("st_reparse_tag").cast<unsigned long>() == kMountPoint;
}

// The root of another mount. A bind mount of a folder of the same file system keeps its device
// number, so only the kernel's own mount-root mark tells it apart.
bool is_mount_root(kit::Call& c, py::handle entry) {
#ifdef __linux__
    std::string path = py::bytes(c.global("os").attr("fsencode")(entry));
    struct statx stx {};
    // A stat of a network share may wait on the server.
    int rc =
        kit::without_gil([&] { return statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &stx); });
    return rc == 0 && (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
#else
    (void)c;
    (void)entry;
    return false;
#endif
}

// Empties `folder` depth first and tells whether it is now empty. Links of any kind, dangling ones
// included, are removed as links, and anything that is not a real folder (file, FIFO, socket,
// device) is unlinked, so nothing outside the folder is ever reached. Another file system mounted
// inside (a device, a network share, a bind mount of some other folder) is not the folder's own:
// it is left as it is and added to `mounts`.
bool delete_non_empty_directory(kit::Call& c, py::handle folder, const py::object& device, py::list& mounts) {
    py::list entries = c.global("list")(folder.attr("iterdir")());
    py::object stat = c.global("stat");
    bool emptied = true;
    for (auto entry : entries) {
        py::object st = entry.attr("lstat")();
        py::object mode = st.attr("st_mode");
        if (kit::truthy(stat.attr("S_ISLNK")(mode))) {
            entry.attr("unlink")();
        } else if (is_junction(st)) {
            entry.attr("rmdir")();
        } else if (!py::object(st.attr("st_dev")).equal(device) || is_mount_root(c, entry)) {
            mounts.append(py::str(entry));
            emptied = false;
        } else if (kit::truthy(stat.attr("S_ISDIR")(mode))) {
            if (delete_non_empty_directory(c, entry, device, mounts)) {
                entry.attr("rmdir")();
            } else {
                emptied = false;
            }
        } else {
            entry.attr("unlink")();
        }
    }
    return emptied;
}

py::object clear_folder(kit::Call& c) {
    py::object folder = c.global("pathlib").attr("Path")(c["folder_path"]);
    // Path("") is Path("."): an empty setting (`work_dir =`) would otherwise empty the robot's
    // own working folder.
    if (!kit::truthy(folder.attr("parts"))) kit::raise(PyExc_ValueError, kit::text("文件夹路径为空"));
    py::list mounts;
    delete_non_empty_directory(c, folder, folder.attr("stat")().attr("st_dev"), mounts);
    if (!mounts.empty())
        kit::raise(PyExc_OSError, kit::text("未清空其他文件系统的挂载点: ", py::str(", ").attr("join")(mounts)));
    return py::none();
}

// The end of every run: stamp, print the record, log the duration.
void finish_run(kit::Call& c, py::dict info, py::handle start) {
    py::object self = c.self();
    py::object end = c.global("datetime").attr("datetime").attr("now")();
    info["end_time"] = end;
    info["duration_s"] = (end - start).attr("total_seconds")();
    c.global("print")(info);
    py::object text = self.attr("_format_time_difference")(info["duration_s"]);
    c.global("logger").attr("info")(kit::text("流程运行结束：", text));
}

// Whether the failed attempt was the last. max_attempts is read again, so that a main_process may
// lower or raise it; a value that answers neither `>=` nor `<` (NaN, an object whose comparisons
// answer False) leaves the count allowed at the start in force, so that the run still ends.
bool was_last(py::handle self, const py::object& attempt, const py::object& allowed) {
    py::object now = self.attr("max_attempts");
    if (attempt >= now) return true;
    if (attempt < now) return false;
    return attempt >= allowed;
}

// One attempt: the hooks and main_process, and finally_hook on every way out. True when the
// attempt succeeded; false when it failed and another follows. Whatever ends the run leaves it:
// the last attempt's error, an interruption, an error of reporting, an error of finally_hook.
bool run_attempt(kit::Call& c, const py::object& attempt, const py::object& allowed, py::object& status,
                 py::dict info) {
    py::object self = c.self();
    py::tuple args = c["args"];
    py::dict kwargs = c["kwargs"];
    // finally_hook runs while an error leaves the attempt (it sees it as the one being handled),
    // or once a failure that is not the last has been handled.
    bool failed = kit::on_error(
        [&] {
            return kit::except(
                PyExc_Exception,
                [&] {
                    self.attr("front_hook")();
                    self.attr("main_process")(*args, **kwargs);
                    return false;
                },
                [&](py::error_already_set& e) {
                    c.global("logger").attr("error")(kit::text("第", attempt, "次运行失败：", e.value()));
                    if (was_last(self, attempt, allowed)) throw;
                    return true;
                });
        },
        [&] { self.attr("finally_hook")(); });
    if (!failed) {
        status = c.global("RunStatus").attr("SUCCESS");
        info["run_status"] = status;
    }
    // A hook that fails after a good attempt fails the run: it must not be recorded as a success
    // while "流程运行失败" is logged.
    kit::except(
        PyExc_Exception, [&] { self.attr("finally_hook")(); },
        [&] {
            status = c.global("RunStatus").attr("FAILED");
            throw;
        });
    return !failed;
}

// The attempts, numbered from 1. The first read decides whether any attempt is made (and fails the
// run on a value that is no whole number); after each failed attempt the value is read again, and
// the attempt is the last once its number reaches it: a main_process that lowers max_attempts
// below the attempt under way must end the run as a failure, not fall out of the loop unreported.
void run_attempts(kit::Call& c, py::object& status, py::dict info) {
    py::object self = c.self();
    py::object attempts = c.global("range")(1, py::object(self.attr("max_attempts")) + py::int_(1));
    py::object allowed = py::object(attempts.attr("stop")) - py::int_(1);  // a true int, whatever max_attempts was
    if (!kit::truthy(attempts)) return;
    py::object attempt = py::int_(1);
    while (!run_attempt(c, attempt, allowed, status, info)) attempt = attempt + py::int_(1);
}

// A failure that ends the run is recorded, printed and logged, and goes no further.
void record_failure(kit::Call& c, py::dict info, py::handle status, const py::error_already_set& e) {
    info["run_status"] = status;
    py::object traceback = c.global("traceback");
    traceback.attr("print_exc")();
    info["message"] = traceback.attr("format_exc")();
    c.global("logger").attr("exception")(kit::text("流程运行失败：", e.value()));
}

py::object run(kit::Call& c) {
    py::object self = c.self();
    py::object status = c.global("RunStatus").attr("FAILED");
    py::dict info = self.attr("_Botframe__run_info");
    py::object start = c.global("datetime").attr("datetime").attr("now")();
    info["start_time"] = start;
    c.global("logger").attr("info")(kit::text("开始运行流程：", self.attr("process_name")));
    // The end of the run is stamped and reported on every way out, an interruption included.
    kit::finally(
        [&] {
            kit::except(
                PyExc_Exception, [&] { run_attempts(c, status, info); },
                [&](py::error_already_set& e) { record_failure(c, info, status, e); });
        },
        [&] { finish_run(c, info, start); });
    return py::none();
}

py::object make_botframe(py::module_& m) {
    py::object str = kit::builtin("str");
    kit::ClassBuilder cls(m, "Botframe", py::make_tuple(m.attr("ABC")));
    cls.annotate("process_name", str);
    cls.annotate("version", str);
    cls.attr("max_attempts", py::int_(3));
    cls.def("__init_subclass__", {arg("cls"), starstar("kwargs")}, init_subclass);
    cls.def("__init__", {arg("self")}, botframe_init);
    cls.def_static("_format_time_difference", {arg("seconds")}, format_time_difference);
    cls.def("front_hook", {arg("self")}, do_nothing);
    cls.def("finally_hook", {arg("self")}, do_nothing);
    cls.def("clear_folder", {arg("self"), arg("folder_path"), star("args"), starstar("kwargs")}, clear_folder,
            kClearFolderDoc);
    cls.def("main_process", {arg("self"), star("args"), starstar("kwargs")}, do_nothing);
    cls.ns()["main_process"] = m.attr("abstractmethod")(cls.ns()["main_process"]);
    cls.def("run", {arg("self"), star("args"), starstar("kwargs")}, run);
    return cls.build();
}

}  // namespace

PYBIND11_MODULE(botframe, m) {
    kit::bind_imports(m, {{"configparser", "configparser"},
                          {"datetime", "datetime"},
                          {"os", "os"},
                          {"pathlib", "pathlib"},
                          {"stat", "stat"},
                          {"traceback", "traceback"},
                          {"uuid", "uuid"},
                          {"ABC", "abc", "ABC"},
                          {"abstractmethod", "abc", "abstractmethod"},
                          {"Enum", "enum", "Enum"},
                          {"logger", "tracewell", "logger", kit::Origin::sibling}});

    m.attr("Config") = make_config(m);
    m.attr("RunStatus") = make_str_enum(m, "RunStatus", {"SUCCESS", "FAILED", "STOPPED"});
    m.attr("TriggerType") = make_str_enum(m, "TriggerType", {"SCHEDULED", "MANUAL", "API", "FILE"});
    m.attr("Botframe") = make_botframe(m);
}
