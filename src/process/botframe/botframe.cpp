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
        bool is_dir = key.attr("endswith")("_dir").cast<bool>();
        settings[key] = is_dir ? pathlib.attr("Path")(kv[1]) : py::object(kv[1]);
    }
    py::object process_name = c["process_name"];
    if (parser.contains(process_name)) settings.attr("update")(parser[process_name]);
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
    py::object super = kit::builtin("super");
    py::dict kwargs = c["kwargs"];
    super(c.owner(), cls).attr("__init_subclass__")(**kwargs);
    bool ok = py::hasattr(cls, "process_name") &&
              py::isinstance(cls.attr("process_name"), kit::builtin("str"));
    if (!ok) {
        kit::raise(PyExc_TypeError, kit::text("类 ", cls.attr("__name__"), " 必须定义一个'process_name'的类属性，类型为str"));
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
    py::object n = kit::builtin("int")(c["seconds"]);
    py::int_ zero(0);
    if (n.equal(zero)) return py::str("0秒");
    auto floordiv = [](py::handle a, long b) {
        return py::reinterpret_steal<py::object>(PyNumber_FloorDivide(a.ptr(), py::int_(b).ptr()));
    };
    auto mod = [](py::handle a, long b) {
        return py::reinterpret_steal<py::object>(PyNumber_Remainder(a.ptr(), py::int_(b).ptr()));
    };
    py::object hours = floordiv(n, 3600);
    py::object remaining = mod(n, 3600);
    if (!hours || !remaining) throw py::error_already_set();
    py::object minutes = floordiv(remaining, 60);
    py::object seconds = mod(remaining, 60);
    std::string text;
    const std::pair<py::object, const char*> parts[] = {{hours, "小时"}, {minutes, "分钟"}, {seconds, "秒"}};
    for (const auto& [value, unit] : parts)
        if (value > zero) text += std::string(py::str(value)) + unit;
    return py::str(text.empty() ? "0秒" : text);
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
bool is_mount_root(py::handle entry) {
#ifdef __linux__
    std::string path = py::bytes(py::module_::import("os").attr("fsencode")(entry));
    struct statx stx {};
    int rc;
    {
        py::gil_scoped_release release;
        rc = statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &stx);
    }
    return rc == 0 && (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
#else
    (void)entry;
    return false;
#endif
}

// st_mode kinds, as the stat module has them on every platform.
constexpr unsigned long kFormatMask = 0170000, kDirectory = 0040000, kSymlink = 0120000;

// Empties `folder` depth first and tells whether it is now empty. Links of any kind, dangling ones
// included, are removed as links, and anything that is not a real folder (file, FIFO, socket,
// device) is unlinked, so nothing outside the folder is ever reached. Another file system mounted
// inside (a device, a network share, a bind mount of some other folder) is not the folder's own:
// it is left as it is and added to `mounts`.
bool delete_non_empty_directory(py::handle folder, const py::object& device, py::list& mounts) {
    py::list entries = kit::builtin("list")(folder.attr("iterdir")());
    bool emptied = true;
    for (auto entry : entries) {
        py::object st = entry.attr("lstat")();
        unsigned long kind = st.attr("st_mode").cast<unsigned long>() & kFormatMask;
        if (kind == kSymlink) {
            entry.attr("unlink")();
        } else if (is_junction(st)) {
            entry.attr("rmdir")();
        } else if (!py::object(st.attr("st_dev")).equal(device) || is_mount_root(entry)) {
            mounts.append(py::str(entry));
            emptied = false;
        } else if (kind == kDirectory) {
            if (delete_non_empty_directory(entry, device, mounts)) {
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
    if (!kit::truthy(folder.attr("parts"))) kit::raise(PyExc_ValueError, "文件夹路径为空");
    py::list mounts;
    delete_non_empty_directory(folder, folder.attr("stat")().attr("st_dev"), mounts);
    if (!mounts.empty())
        kit::raise(PyExc_OSError, "未清空其他文件系统的挂载点: " + py::str(", ").attr("join")(mounts).cast<std::string>());
    return py::none();
}

// The end of every run: stamp, print the record, log the duration.
void finish_run(kit::Call& c, py::dict info, py::handle start) {
    py::object self = c.self();
    py::object end = c.global("datetime").attr("datetime").attr("now")();
    info["end_time"] = end;
    info["duration_s"] = (end - start).attr("total_seconds")();
    kit::print(info);
    py::object text = self.attr("_format_time_difference")(info["duration_s"]);
    c.global("logger").attr("info")(py::str("流程运行结束：") + py::str(text));
}

// finally_hook as a `finally` clause runs it while `pending` propagates: the hook sees it as the
// exception being handled, and an error of the hook replaces it, chained to it.
void finally_hook_during(py::handle self, const py::error_already_set& pending) {
    kit::Handling handling(pending);
    self.attr("finally_hook")();
}

py::object run(kit::Call& c) {
    py::object self = c.self();
    py::tuple args = c["args"];
    py::dict kwargs = c["kwargs"];
    py::object run_status = c.global("RunStatus");
    py::object status = run_status.attr("FAILED");
    py::dict info = self.attr("_Botframe__run_info");
    py::object start = c.global("datetime").attr("datetime").attr("now")();
    info["start_time"] = start;
    c.global("logger").attr("info")(py::str("开始运行流程：") + py::str(self.attr("process_name")));
    try {
        // The first read decides whether any attempt is made (and fails the run on a value that is
        // no whole number); after each failed attempt the value is read again, and the attempt is
        // the last once its number reaches it: a main_process that lowers max_attempts below the
        // attempt under way must end the run as a failure, not fall out of the loop unreported.
        py::object first = kit::builtin("range")(
            1, py::object(self.attr("max_attempts")) + py::int_(1));
        const bool any_attempt = kit::truthy(first);
        for (py::object attempt = py::int_(1); any_attempt; attempt = attempt + py::int_(1)) {
            bool failed = false;
            try {
                self.attr("front_hook")();
                self.attr("main_process")(*args, **kwargs);
            } catch (py::error_already_set& e) {
                try {
                    kit::Handling handling(e);
                    if (!e.matches(PyExc_Exception)) throw;
                    c.global("logger").attr("error")(py::str("第") + py::str(attempt) + py::str("次运行失败：") +
                                                     py::str(e.value()));
                    if (attempt >= py::object(self.attr("max_attempts"))) throw;
                } catch (py::error_already_set& pending) {
                    // Whatever leaves the attempt (its own error on the last attempt, an interruption,
                    // or an error of reporting it) still gets the attempt's finally_hook.
                    finally_hook_during(self, pending);
                    throw;
                }
                failed = true;
            }
            if (failed) {
                // The attempt's error is handled by now: the hook runs outside of it.
                self.attr("finally_hook")();
                continue;
            }
            status = run_status.attr("SUCCESS");
            info["run_status"] = status;
            try {
                self.attr("finally_hook")();
            } catch (py::error_already_set& e) {
                // A hook that fails after a good attempt fails the run: it must not be recorded
                // as a success while "流程运行失败" is logged.
                if (e.matches(PyExc_Exception)) status = run_status.attr("FAILED");
                throw;
            }
            break;
        }
    } catch (py::error_already_set& e) {
        try {
            kit::Handling handling(e);
            if (!e.matches(PyExc_Exception)) throw;
            info["run_status"] = status;
            py::object traceback = c.global("traceback");
            traceback.attr("print_exc")();
            info["message"] = traceback.attr("format_exc")();
            c.global("logger").attr("exception")(py::str("流程运行失败：") + py::str(e.value()));
        } catch (py::error_already_set& pending) {
            // The end of the run is stamped and reported even when an error leaves run.
            {
                kit::Handling handling(pending);
                finish_run(c, info, start);
            }
            throw;
        }
    }
    finish_run(c, info, start);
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
