// Zip and unzip of files and folders, through the standard library's zipfile.
#include "kit.hpp"

namespace py = pybind11;
using kit::arg;

namespace {

constexpr const char* kZipDoc =
    "\n    压缩文件或文件夹，使用Deflate压缩\n"
    "    :param file_folder_path: 要压缩的文件或文件夹路径，多个路径用双引号括起、空格分隔，"
    "如：\"C:\\a b.txt\" \"D:\\data\"\n"
    "    :param zip_file_path: 压缩文件保存路径\n"
    "    :param compress_level: 压缩级别，0（不压缩）到9（压缩率最高），默认5\n"
    "    :return:\n"
    "    ";
constexpr const char* kUnzipDoc =
    "\n    解压压缩文件到指定文件夹\n"
    "    :param zip_file_path: 压缩文件路径\n"
    "    :param unzip_dir_path: 解压目标文件夹\n"
    "    :return:\n"
    "    ";

// Double quotes delimit paths; blanks outside them only separate quoted paths.
py::list split_paths(py::handle text) {
    py::list paths;
    for (auto piece : text.attr("strip")().attr("split")("\"")) {
        py::object path = piece.attr("strip")();
        if (kit::truthy(path)) paths.append(path);
    }
    return paths;
}

// Runs `work` on an open archive and closes it on every way out, as a with-block would.
template <class Work>
void with_archive(py::object archive, Work work) {
    try {
        work(archive);
    } catch (py::error_already_set& e) {
        kit::Handling handling(e);
        archive.attr("close")();
        throw;
    }
    archive.attr("close")();
}

py::object zip(kit::Call& c) {
    py::list paths = split_paths(c["file_folder_path"]);
    if (paths.empty()) kit::raise(PyExc_ValueError, "未提供有效的文件或文件夹路径");

    py::object os = c.global("os");
    py::object path_mod = os.attr("path");
    py::object zipfile = c.global("zipfile");
    py::object zip_file_path = c["zip_file_path"];
    py::object archive = zipfile.attr("ZipFile")(zip_file_path, "w", py::arg("compression") = zipfile.attr("ZIP_DEFLATED"),
                                                 py::arg("compresslevel") = c["compress_level"]);
    with_archive(archive, [&](py::object zf) {
        // The archive often lies inside a folder being zipped (a reports folder zipped into
        // itself); writing it into itself would copy the growing file until the disk is full.
        py::object own = os.attr("stat")(zip_file_path);
        auto write = [&](py::handle file, py::handle name) {
            if (kit::truthy(path_mod.attr("samestat")(os.attr("stat")(file), own))) return;
            zf.attr("write")(file, name);
        };
        for (auto path : paths) {
            if (!kit::truthy(path_mod.attr("exists")(path)))
                kit::raise(PyExc_FileNotFoundError, "路径不存在: " + std::string(py::str(path)));
            if (!kit::truthy(path_mod.attr("isdir")(path))) {
                write(path, path_mod.attr("basename")(path));
                continue;
            }
            py::object parent = path_mod.attr("dirname")(path);
            if (!kit::truthy(parent)) parent = os.attr("curdir");
            for (auto entry : os.attr("walk")(path)) {
                py::object root = entry[py::int_(0)];
                for (auto name : entry[py::int_(2)]) {
                    py::object full = path_mod.attr("join")(root, name);
                    write(full, path_mod.attr("relpath")(full, parent));
                }
            }
        }
    });
    return py::none();
}

py::object unzip(kit::Call& c) {
    py::object os = c.global("os");
    py::object zip_file_path = c["zip_file_path"];
    if (!kit::truthy(os.attr("path").attr("exists")(zip_file_path)))
        kit::raise(PyExc_FileNotFoundError, "压缩文件不存在: " + std::string(py::str(zip_file_path)));
    py::object archive = c.global("zipfile").attr("ZipFile")(zip_file_path, "r");
    // extractall drops a drive or root at the front of a member name and every "." and ".." part,
    // so a hostile name such as ../evil.txt or /abs.txt lands beneath the target folder.
    with_archive(archive, [&](py::object zf) {
        // extractall makes folders only for the members it writes; an archive without members
        // still gets its target folder.
        os.attr("makedirs")(c["unzip_dir_path"], py::arg("exist_ok") = true);
        zf.attr("extractall")(c["unzip_dir_path"]);
    });
    return py::none();
}

}  // namespace

PYBIND11_MODULE(squashkit, m) {
    m.attr("os") = kit::import("os");
    m.attr("zipfile") = kit::import("zipfile");
    m.attr("zip") = kit::function(m, "zip", {arg("file_folder_path"), arg("zip_file_path"), arg("compress_level").def(5)},
                                  zip, kZipDoc);
    m.attr("unzip") = kit::function(m, "unzip", {arg("zip_file_path"), arg("unzip_dir_path")}, unzip, kUnzipDoc);
}
