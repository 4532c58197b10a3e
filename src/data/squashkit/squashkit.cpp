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

// Only a regular file holds data to archive, and only a regular file can be an archive: reading a
// FIFO waits for a writer that may never come, writing one waits for a reader, and a device (a
// link to /dev/zero) never ends. A path named by the caller that is neither is refused by name,
// before anything opens it.
bool is_regular(kit::Call& c, py::handle st) {
    return kit::truthy(c.global("stat").attr("S_ISREG")(st.attr("st_mode")));
}

[[noreturn]] void refuse_special(py::handle path) { kit::raise(PyExc_OSError, kit::text("不是普通文件: ", path)); }

void check_regular(kit::Call& c, py::handle path) {
    if (!is_regular(c, c.global("os").attr("stat")(path))) refuse_special(path);
}

// The Deflate levels zlib knows (None: zipfile's own default); anything else would only fail
// once the first member is written.
py::object checked_level(py::handle level) {
    if (level.is_none() || (py::isinstance<py::int_>(level) && level >= py::int_(0) && level <= py::int_(9)))
        return py::reinterpret_borrow<py::object>(level);
    kit::raise(PyExc_ValueError, kit::text("压缩级别应为0到9的整数: ", py::repr(level)));
}

// Writes the files of the given paths into one open archive.
class Archiver {
public:
    // The archive often lies inside a folder being zipped (a reports folder zipped into itself);
    // writing it into itself would copy the growing file until the disk is full: `own` tells it.
    Archiver(kit::Call& c, py::handle zf, py::handle zip_file_path)
        : c_(c),
          os_(c.global("os")),
          path_(os_.attr("path")),
          zf_(py::reinterpret_borrow<py::object>(zf)),
          own_(os_.attr("stat")(zip_file_path)) {}

    void add(py::handle path) {
        if (!kit::truthy(path_.attr("exists")(path)))
            kit::raise(PyExc_FileNotFoundError, kit::text("路径不存在: ", path));
        if (!kit::truthy(path_.attr("isdir")(path))) {
            write(path, path_.attr("basename")(path), true);
            return;
        }
        py::object parent = path_.attr("dirname")(path);
        if (!kit::truthy(parent)) parent = os_.attr("curdir");
        for (auto entry : os_.attr("walk")(path)) {
            py::object root = entry[py::int_(0)];
            for (auto name : entry[py::int_(2)]) {
                py::object full = path_.attr("join")(root, name);
                write(full, path_.attr("relpath")(full, parent), false);
            }
        }
    }

private:
    // What a walked folder holds besides regular files is passed over; named, it is refused.
    void write(py::handle file, py::handle name, bool named) {
        py::object st = kit::except(
            PyExc_OSError, [&] { return os_.attr("stat")(file); },
            [&]() -> py::object {
                // A link that leads nowhere has nothing to archive.
                if (!kit::truthy(path_.attr("islink")(file)) || kit::truthy(path_.attr("exists")(file))) throw;
                return py::object();
            });
        if (!st) return;
        if (!is_regular(c_, st)) {
            if (named) refuse_special(file);
            return;
        }
        if (!kit::truthy(path_.attr("samestat")(st, own_))) zf_.attr("write")(file, name);
    }

    kit::Call& c_;
    py::object os_, path_, zf_, own_;
};

py::object zip(kit::Call& c) {
    py::list paths = split_paths(c["file_folder_path"]);
    if (paths.empty()) kit::raise(PyExc_ValueError, kit::text("未提供有效的文件或文件夹路径"));
    py::object level = checked_level(c["compress_level"]);
    py::object zip_file_path = c["zip_file_path"];
    if (kit::truthy(c.global("os").attr("path").attr("exists")(zip_file_path))) check_regular(c, zip_file_path);
    py::object zipfile = c.global("zipfile");
    // strict_timestamps=False: a file dated before 1980, which the format cannot hold, is stored
    // with the format's earliest date instead of failing the whole archive.
    py::object archive =
        zipfile.attr("ZipFile")(zip_file_path, "w", py::arg("compression") = zipfile.attr("ZIP_DEFLATED"),
                                py::arg("compresslevel") = level, py::arg("strict_timestamps") = false);
    kit::closing(archive, [&](py::object zf) {
        Archiver archiver(c, zf, zip_file_path);
        for (auto path : paths) archiver.add(path);
    });
    return py::none();
}

// ---- unzip ----

// The bytes as text in `encoding`, or an empty handle where they are not valid in it.
py::object decoded(const std::string& raw, const char* encoding) {
    auto size = static_cast<Py_ssize_t>(raw.size());
    return kit::except(
        PyExc_UnicodeDecodeError, [&] { return kit::checked(PyUnicode_Decode(raw.data(), size, encoding, "strict")); },
        [] { return py::object(); });
}

// A member's name as its archiver meant it. Without the UTF-8 flag, zipfile reads the name as
// CP437, yet Info-ZIP on Linux and macOS writes UTF-8 there, and archivers on Chinese Windows
// write GBK: the bytes are taken as the first of these that they are valid in.
py::object member_name(py::handle info) {
    constexpr long kUtf8Flag = 0x800;
    if (info.attr("flag_bits").cast<long>() & kUtf8Flag) return info.attr("filename");
    std::string raw = py::bytes(info.attr("orig_filename").attr("encode")("cp437"));
    py::object name = decoded(raw, "utf-8");
    if (!name) name = decoded(raw, "gbk");
    if (!name) return info.attr("filename");
    // As zipfile does with every name: a NUL ends it (a trick of hostile archives).
    return name.attr("split")(py::str("\0", 1))[py::int_(0)];
}

// Extracts the members of one archive beneath one target folder.
//
// Nothing is written through a link already in the target folder: a link on a member's way, or
// in its place, is removed and the member's own folder or file made there instead; so is a file
// that shares its data with a file elsewhere (a hard link), which is replaced, not truncated, and
// any other entry that is no regular file (a FIFO would block the open, a device would take the
// data): only a folder in a file's place is left for the open to fail on.
class Extractor {
public:
    Extractor(kit::Call& c, py::handle zf, py::handle target)
        : c_(c),
          os_(c.global("os")),
          path_(os_.attr("path")),
          zf_(py::reinterpret_borrow<py::object>(zf)),
          target_(py::reinterpret_borrow<py::object>(target)),
          sep_(os_.attr("sep")),
          altsep_(os_.attr("altsep")),
          windows_(sep_.equal(py::str("\\"))) {
        flags_ =
            os_.attr("O_WRONLY").cast<long>() | os_.attr("O_CREAT").cast<long>() | os_.attr("O_TRUNC").cast<long>();
        // O_NOFOLLOW: a link that appears meanwhile fails the member instead of being written
        // through; O_NONBLOCK: so does a FIFO without a reader, instead of blocking the open.
        for (const char* extra : {"O_NOFOLLOW", "O_NONBLOCK", "O_BINARY"})
            if (py::hasattr(os_, extra)) flags_ |= os_.attr(extra).cast<long>();
        if (windows_) illegal_ = py::str("").attr("maketrans")(py::str(":<>|\"?*"), py::str("_______"));
    }

    void extract(py::handle info) {
        py::list parts = parts_of(member_name(info));
        if (parts.empty()) return;  // the name held nothing but roots and dots
        py::object at = target_;
        size_t n = parts.size();
        for (size_t i = 0; i + 1 < n; ++i) {
            at = path_.attr("join")(at, parts[i]);
            make_folder(at);
        }
        py::object file = path_.attr("join")(at, parts[n - 1]);
        if (kit::truthy(info.attr("is_dir")())) {
            make_folder(file);
            return;
        }
        py::object st = lstat_if_any(file);
        if (st && (is_regular(c_, st) ? st.attr("st_nlink").cast<long>() > 1
                                      : !kit::truthy(c_.global("stat").attr("S_ISDIR")(st.attr("st_mode")))))
            os_.attr("unlink")(file);
        py::object fd = os_.attr("open")(file, flags_, 0666);
        py::object out = kit::on_error([&] { return c_.global("open")(fd, "wb"); }, [&] { os_.attr("close")(fd); });
        kit::closing(out, [&](py::object dst) {
            kit::closing(zf_.attr("open")(info),
                         [&](py::object src) { c_.global("shutil").attr("copyfileobj")(src, dst); });
        });
    }

private:
    // os.lstat of `file`, or an empty handle when nothing is there (the common case, so without
    // the cost of a C++ exception).
    py::object lstat_if_any(const py::object& file) const {
        PyObject* st = PyObject_CallOneArg(lstat_.ptr(), file.ptr());
        if (st) return py::reinterpret_steal<py::object>(st);
        if (!PyErr_ExceptionMatches(PyExc_FileNotFoundError)) throw py::error_already_set();
        PyErr_Clear();
        return py::object();
    }

    // The parts of the path beneath the target folder that zipfile would write the member to: a
    // drive or root at the front and every ".", ".." and empty part dropped (and on Windows the
    // characters it cannot hold in a file name replaced).
    py::list parts_of(py::handle name) const {
        py::object path = name.attr("replace")("/", sep_);
        if (!altsep_.is_none()) path = path.attr("replace")(altsep_, sep_);
        path = path_.attr("splitdrive")(path)[py::int_(1)];
        py::list parts;
        for (auto piece : path.attr("split")(sep_)) {
            py::object part = py::reinterpret_borrow<py::object>(piece);
            if (part.equal(py::str(".")) || part.equal(py::str(".."))) continue;
            if (windows_) part = part.attr("translate")(illegal_).attr("rstrip")(".");
            if (kit::truthy(part)) parts.append(part);
        }
        return parts;
    }

    // Each folder is looked at once per archive: the members of one folder follow each other.
    void make_folder(const py::object& folder) {
        if (made_.contains(folder)) return;
        if (kit::truthy(path_.attr("islink")(folder))) os_.attr("unlink")(folder);
        if (!kit::truthy(path_.attr("isdir")(folder))) os_.attr("mkdir")(folder);
        made_.add(folder);
    }

    kit::Call& c_;
    py::object os_, path_, zf_, target_, sep_, altsep_;
    py::object lstat_ = os_.attr("lstat");
    bool windows_;
    long flags_ = 0;
    py::object illegal_;
    py::set made_;
};

py::object unzip(kit::Call& c) {
    py::object os = c.global("os");
    py::object zip_file_path = c["zip_file_path"];
    if (!kit::truthy(os.attr("path").attr("exists")(zip_file_path)))
        kit::raise(PyExc_FileNotFoundError, kit::text("压缩文件不存在: ", zip_file_path));
    check_regular(c, zip_file_path);
    py::object archive = c.global("zipfile").attr("ZipFile")(zip_file_path, "r");
    kit::closing(archive, [&](py::object zf) {
        // An archive without members still gets its target folder.
        py::object target = c["unzip_dir_path"];
        os.attr("makedirs")(target, py::arg("exist_ok") = true);
        Extractor extractor(c, zf, target);
        for (auto info : zf.attr("infolist")()) extractor.extract(info);
    });
    return py::none();
}

}  // namespace

PYBIND11_MODULE(squashkit, m) {
    kit::bind_imports(m, {{"os", "os"}, {"zipfile", "zipfile"}, {"shutil", "shutil"}, {"stat", "stat"}});
    m.attr("zip") =
        kit::function(m, "zip", {arg("file_folder_path"), arg("zip_file_path"), arg("compress_level").def(5)}, zip,
                      kZipDoc);
    m.attr("unzip") = kit::function(m, "unzip", {arg("zip_file_path"), arg("unzip_dir_path")}, unzip, kUnzipDoc);
}
