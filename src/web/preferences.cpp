// The profile's preferences file, edited before Chrome starts: a normal last exit, downloads into
// the robot's folder without asking, the mixed-content site and, on request, one site that may
// download several files. Chrome's own JSON document is read whole and written back whole, every
// key that is not ours as it was.
#include "launch.hpp"

namespace web {

namespace {

using kit::arg;

constexpr const char* kReadDoc = "\n        读取浏览器 preference\n        :return: preference 字典\n        ";
constexpr const char* kWriteDoc =
    "\n        写浏览器 preference\n        :param preferences_dict: preference 字典\n        :return:\n        ";
constexpr const char* kPreferenceDoc = "\n        配置浏览器 preference\n        :return:\n        ";

// Fixed stamps in the browser's own time format, as the entries carry them.
constexpr const char* kMixedScriptStamp = "13391591858694988";
constexpr const char* kAutomaticDownloadStamp = "13388658503934803";

py::object preferences_path(kit::Call& c) {
    return kit::checked(
        PyNumber_TrueDivide(c.self().attr("user_data_dir").ptr(), py::str("Default/Preferences").ptr()));
}

// An allowing content-setting entry.
py::dict allowed_since(const char* stamp) {
    py::dict entry;
    entry["last_modified"] = stamp;
    entry["setting"] = 1;
    return entry;
}

// mapping.get(key, {})
py::object object_or_new(py::handle mapping, const char* key) { return mapping.attr("get")(key, py::dict()); }

py::object read_preference(kit::Call& c) {
    py::object path = preferences_path(c);
    return kit::except(
        PyExc_Exception,
        [&] {
            return kit::closing(c.global("open")(path, "r", py::arg("encoding") = "utf-8"),
                                [&](const py::object& file) { return c.global("json").attr("load")(file); });
        },
        [&](py::error_already_set& e) -> py::object {
            c.global("logger").attr("error")(kit::text("读取", path, "文件失败，", e.value()));
            return py::none();
        });
}

// The file that a write replaces: the file itself, or for a symbolic link the file it leads to,
// so the link stays as the profile's owner made it.
py::object written_file(kit::Call& c, py::handle path) {
    if (!kit::truthy(path.attr("is_symlink")())) return py::reinterpret_borrow<py::object>(path);
    return c.global("pathlib").attr("Path")(c.global("os").attr("path").attr("realpath")(path));
}

// The new document goes into a file beside the old one, which it replaces only once it is
// complete: a write that fails (a full disk, a text the encoding cannot hold) leaves the old
// settings whole, and Chrome never reads half a file.
void replace_file(kit::Call& c, py::handle link, py::handle text) {
    py::object path = written_file(c, link);
    py::object os = c.global("os");
    py::tuple made = c.global("tempfile")
                         .attr("mkstemp")(py::arg("dir") = py::str(path.attr("parent")),
                                          py::arg("prefix") = ".Preferences-", py::arg("suffix") = ".tmp");
    py::object temporary = made[1];
    kit::on_error(
        [&] {
            kit::closing(c.global("open")(made[0], "w", py::arg("encoding") = "utf-8"), [&](const py::object& file) {
                file.attr("write")(text);
                file.attr("flush")();
                os.attr("fsync")(file.attr("fileno")());
            });
            if (kit::truthy(path.attr("exists")()))
                os.attr("chmod")(temporary, c.global("_stat").attr("S_IMODE")(os.attr("stat")(path).attr("st_mode")));
            os.attr("replace")(temporary, path);
        },
        // Already gone, perhaps; the error that matters is the one being raised.
        [&] { kit::best_effort([&] { os.attr("unlink")(temporary); }); });
}

py::object write_preference(kit::Call& c) {
    py::object path = preferences_path(c);
    kit::except(
        PyExc_Exception,
        [&] {
            py::object text = c.global("json").attr("dumps")(c["preferences_dict"], py::arg("indent") = 2,
                                                             py::arg("ensure_ascii") = false);
            replace_file(c, path, text);
        },
        [&](py::error_already_set& e) { kit::print(kit::text("写", path, "时出错：", e.value())); });
    return py::none();
}

py::object preference(kit::Call& c) {
    py::object self = c.self();
    py::object document = self.attr("_read_preference")();
    if (!kit::truthy(document)) return py::none();
    py::object host = c.global("MIXED_SCRIPT_HOST");
    // Without a configured host the profile keeps whatever mixed-content sites it has.
    if (kit::truthy(host)) {
        py::dict sites;
        sites[py::str(host) + py::str(",*")] = allowed_since(kMixedScriptStamp);
        document["profile"]["content_settings"]["exceptions"]["mixed_script"] = sites;
    }
    document["profile"]["exit_type"] = "Normal";
    py::object download = object_or_new(document, "download");
    download["default_directory"] = py::str(self.attr("download_dir"));
    download["prompt_for_download"] = false;
    document["download"] = download;
    py::object bubble = object_or_new(document, "download_bubble");
    bubble["partial_view_enabled"] = false;
    document["download_bubble"] = bubble;
    self.attr("_write_preference")(document);
    return py::none();
}

py::object set_automatic_download(kit::Call& c) {
    py::object self = c.self();
    py::object scheme = c["scheme"];
    py::object port = c["port"];
    if (scheme.equal(py::str("http"))) {
        if (!kit::truthy(port)) port = py::int_(80);
    } else if (scheme.equal(py::str("https"))) {
        if (!kit::truthy(port)) port = py::int_(443);
    } else {
        kit::raise(kit::builtin("ValueError"), kit::text("网站协议只支持http、https,传入的是", scheme));
    }
    py::object site =
        py::str(scheme) + py::str("://") + py::str(c["domain"]) + py::str(":") + py::str(port) + py::str(",*");
    py::object document = self.attr("_read_preference")();
    if (!kit::truthy(document)) return py::none();
    py::object exceptions = document["profile"]["content_settings"]["exceptions"];
    py::object downloads = object_or_new(exceptions, "automatic_downloads");
    downloads[site] = allowed_since(kAutomaticDownloadStamp);
    exceptions["automatic_downloads"] = downloads;
    self.attr("_write_preference")(document);
    return py::none();
}

}  // namespace

void def_preference_operations(py::module_& m, kit::ClassBuilder& cls) {
    // Not among the module's public names: the file mode a new preferences file keeps.
    kit::bind_imports(m, {{"_stat", "stat"}});
    cls.def("_read_preference", {arg("self")}, read_preference, kReadDoc);
    cls.def("_write_preference", {arg("self"), arg("preferences_dict")}, write_preference, kWriteDoc);
    cls.def("_preference", {arg("self")}, preference, kPreferenceDoc);
    cls.def("_set_automatic_download", {arg("self"), arg("scheme"), arg("domain"), arg("port").def(py::none())},
            set_automatic_download);
}

}  // namespace web
