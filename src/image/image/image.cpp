// The module `image`: a library of named template images, screen and window captures, normalised
// template matching against a threshold, and the anchor point of a match. The waits and the mouse
// actions on matches are in actions.cpp.
#include "image.hpp"

#include "anchors.hpp"

#include <pybind11/numpy.h>

#include <cfloat>
#include <cstring>
#include <mutex>
#include <string>

namespace py = pybind11;
using kit::arg;

namespace {

constexpr const char* kModuleDoc = "\n对图像进行常规处理，如等待图像出现/消失、点击图像、将鼠标移动到图像上\n";

// Every window capture goes through this one file in the current folder.
constexpr const char* kCaptureFile = "temp_window_capture.bmp";

py::object cv2(kit::Call& c, const char* name) { return c.global("cv2").attr(name); }

// ---- images as NumPy arrays, read in place ----

// An image that is an array of at least rows and columns; anything else is OpenCV's to report.
bool is_picture(py::handle image) {
    // The array test must come first: the borrow is valid only for an array, and None, which
    // `imread` returns for a file it cannot read, stops here.
    return py::isinstance<py::array>(image) && py::reinterpret_borrow<py::array>(image).ndim() >= 2;
}

// A template without variance scores 1.0 at every position under normalised matching, so it would
// be "found" at the top-left corner of any picture. OpenCV's matching tells such a template by the
// summed variance of its channels from meanStdDev, below DBL_EPSILON: the same measure here makes
// the same call. Only a template that OpenCV has just matched reaches here.
bool is_flat(kit::Call& c, py::handle image) {
    if (!is_picture(image) || py::reinterpret_borrow<py::array>(image).size() == 0) return false;
    py::tuple stats = cv2(c, "meanStdDev")(image);
    py::object deviations = stats[1];
    return (deviations * deviations).attr("sum")().cast<double>() < DBL_EPSILON;
}

// OpenCV swaps the two images without a word when the template is larger in both dimensions, and
// fails with an assertion when it is larger in one: say which sizes did not fit, before matching.
void check_fits(py::handle haystack_image, py::handle needle_image) {
    if (!is_picture(haystack_image) || !is_picture(needle_image)) return;
    auto haystack = py::reinterpret_borrow<py::array>(haystack_image);
    auto needle = py::reinterpret_borrow<py::array>(needle_image);
    if (needle.shape(0) <= haystack.shape(0) && needle.shape(1) <= haystack.shape(1)) return;
    auto size = [](const py::array& a) { return std::to_string(a.shape(1)) + "x" + std::to_string(a.shape(0)); };
    kit::raise(PyExc_ValueError, kit::text("目标图像的尺寸 ", size(needle), " 超出背景图的尺寸 ", size(haystack)));
}

// ---- Image ----

py::object image_init(kit::Call& c) {
    py::object self = c.self();
    self.attr("MATCH_THRESHOLD") = py::float_(0.8);
    // A new dictionary for each object, so names added to one object's library do not show up in
    // another's.
    self.attr("image_library") = py::dict();
    return py::none();
}

// A library path as the bytes the file system knows it by, which is what OpenCV reads. Handed
// a text, OpenCV takes it as UTF-8: a lone surrogate (os.listdir's stand-in for a byte that is not
// UTF-8) gives it no text at all and it crashes, and a NUL ends the name early, so that
// "real.png\0/../other.png" reads real.png. A value that is no path at all goes to OpenCV as it
// is, for OpenCV to refuse.
py::object file_system_path(py::handle path) {
    if (!py::isinstance<py::str>(path) && !py::isinstance<py::bytes>(path) && !py::hasattr(path, "__fspath__"))
        return py::reinterpret_borrow<py::object>(path);
    py::object named = kit::checked(PyOS_FSPath(path.ptr()));
    if (PyUnicode_Check(named.ptr())) named = kit::checked(PyUnicode_EncodeFSDefault(named.ptr()));
    char* data = nullptr;
    Py_ssize_t size = 0;
    kit::checked(PyBytes_AsStringAndSize(named.ptr(), &data, &size));
    if (std::memchr(data, '\0', static_cast<std::size_t>(size)))
        kit::raise(PyExc_ValueError, kit::text("embedded null byte"));
    return named;
}

py::object load_image(kit::Call& c) {
    py::object selector = c["image_selector"];
    if (!py::isinstance<py::str>(selector)) return selector.attr("load_image")();
    py::object library = c.self().attr("image_library");
    if (!kit::contains(library, selector)) image::raise_quoting(PyExc_ValueError, "图像 '", selector, "' 不在图像库中");
    return cv2(c, "imread")(file_system_path(library[selector]), cv2(c, "IMREAD_COLOR"));
}

py::object get_screen_image(kit::Call& c) {
    py::object picture = c.global("ImageGrab").attr("grab")();
    py::object pixels = c.global("np").attr("array")(picture);
    // Pillow delivers RGB while `imread` delivers BGR. Without the swap, red and blue would be
    // exchanged between the screen and the templates and coloured matches would score wrongly.
    return cv2(c, "cvtColor")(pixels, cv2(c, "COLOR_RGB2BGR"));
}

py::object get_window_image(kit::Call& c) {
    // Two threads capturing at once would each read back the other's window. The wait for the
    // lock runs without the interpreter lock, so that the holder can finish its capture.
    static std::recursive_mutex capture_file;
    std::unique_lock<std::recursive_mutex> hold(capture_file, std::defer_lock);
    kit::without_gil([&] { hold.lock(); });
    c.global("save_window_to_file")(c["hwnd"], kCaptureFile);
    return cv2(c, "imread")(kCaptureFile, cv2(c, "IMREAD_COLOR"));
}

py::object match_images(kit::Call& c) {
    py::object haystack = c["haystack"], needle = c["needle"], threshold = c["threshold"];
    if (threshold.is_none()) threshold = c.self().attr("MATCH_THRESHOLD");
    check_fits(haystack, needle);
    py::object scores = cv2(c, "matchTemplate")(haystack, needle, cv2(c, "TM_CCOEFF_NORMED"));
    py::tuple extremes = cv2(c, "minMaxLoc")(scores);
    py::object best = extremes[1];
    py::tuple where = extremes[3];
    py::dict result;
    if (!(best >= threshold) || is_flat(c, needle)) {
        result["found"] = py::bool_(false);
        return result;
    }
    py::tuple shape = needle.attr("shape");
    py::object height = shape[0], width = shape[1];
    py::object x = where[0], y = where[1];
    result["found"] = py::bool_(true);
    result["confidence"] = best;
    result["location"] = py::make_tuple(x, y);
    result["size"] = py::make_tuple(width, height);
    result["rectangle"] = py::make_tuple(x, y, x + width, y + height);
    return result;
}

py::object find_image(kit::Call& c) {
    py::object self = c.self();
    py::object selectors = c["image_selectors"];
    // Only a list means several selectors; any other value, a tuple included, is taken as a single
    // one.
    if (!py::isinstance<py::list>(selectors)) {
        py::list one;
        one.append(selectors);
        selectors = one;
    }
    py::object haystack = c["haystack_img"];
    py::list results;
    // Stays true for an empty list, which therefore gives (True, []) with `wait_all` and (False,
    // []) without it.
    bool all_found = true;
    // Every selector is loaded and matched, even after a hit, so one that cannot be loaded raises
    // whatever the others would give.
    for (auto selector : selectors) {
        py::object needle = self.attr("_load_image")(selector);
        py::object result = self.attr("_match_images")(haystack, needle);
        results.append(result);
        if (!kit::truthy(result[py::str("found")])) all_found = false;
    }
    // Here the results keep the order of the selectors and include the misses.
    if (kit::truthy(c["wait_all"])) return py::make_tuple(py::bool_(all_found), results);
    // The first hit in selector order wins, not the best score: with A at 0.85 and B at 0.99, [A,
    // B] returns A. It is returned as a list of one, so callers index it as they do the full
    // results.
    for (auto result : results) {
        if (!kit::truthy(result[py::str("found")])) continue;
        py::list first;
        first.append(result);
        return py::make_tuple(py::bool_(true), first);
    }
    return py::make_tuple(py::bool_(false), results);
}

py::object calculate_anchor_point(kit::Call& c) {
    py::object anchor = c["anchor"];
    py::object sudoku_part = py::str("middleCenter");
    py::object offset_x = py::int_(0), offset_y = py::int_(0);
    if (py::isinstance<py::tuple>(anchor) && py::len(anchor) == 3) {
        py::tuple parts = anchor;
        sudoku_part = parts[0];
        offset_x = parts[1];
        offset_y = parts[2];
    } else if (py::isinstance<py::str>(anchor)) {
        sudoku_part = anchor;
    }
    py::object fractions = c.self().attr("ANCHOR_POINTS").attr("get")(sudoku_part, py::make_tuple(0.5, 0.5));
    py::object rectangle = c["match_result"][py::str("rectangle")];
    py::object left = rectangle[py::int_(0)], top = rectangle[py::int_(1)];
    py::object right = rectangle[py::int_(2)], bottom = rectangle[py::int_(3)];
    py::object whole = c.global("int");
    py::object target_x = left + whole((right - left) * fractions[py::int_(0)]) + offset_x;
    py::object target_y = top + whole((bottom - top) * fractions[py::int_(1)]) + offset_y;
    return py::make_tuple(target_x, target_y);
}

py::object add_to_library(kit::Call& c) {
    // Only the path is stored, and nothing is read until the name is used as a selector. Adding a
    // name again replaces its path.
    c.self().attr("image_library")[c["image_name"]] = c["image_path"];
    return py::none();
}

py::object set_match_threshold(kit::Call& c) {
    py::object threshold = c["threshold"];
    if (!(py::int_(0) <= threshold && threshold <= py::int_(1)))
        kit::raise(PyExc_ValueError, kit::text("匹配阈值必须在0到1之间"));
    c.self().attr("MATCH_THRESHOLD") = threshold;
    return py::none();
}

py::dict anchor_points() {
    py::dict points;
    for (const auto& anchor : kit::anchors::table)
        points[anchor.name] =
            py::make_tuple(kit::anchors::fraction(anchor.x_halves), kit::anchors::fraction(anchor.y_halves));
    return points;
}

py::object make_image(py::module_& m) {
    kit::ClassBuilder cls(m, "Image");
    cls.attr("ANCHOR_POINTS", anchor_points());
    cls.def("__init__", {arg("self")}, image_init);
    cls.def("_load_image", {arg("self"), arg("image_selector")}, load_image, "加载图像选择器对应的图像");
    cls.def("_get_screen_image", {arg("self")}, get_screen_image, "获取当前屏幕图像");
    cls.def("_get_window_image", {arg("self"), arg("hwnd")}, get_window_image, "获取窗口图像");
    cls.def("_match_images", {arg("self"), arg("haystack"), arg("needle"), arg("threshold").def(py::none())},
            match_images, "在背景图中查找目标图像");
    cls.def("_find_image", {arg("self"), arg("image_selectors"), arg("haystack_img"), arg("wait_all").def(false)},
            find_image, "在背景图中查找一个或多个图像");
    cls.def("_calculate_anchor_point", {arg("self"), arg("match_result"), arg("anchor")}, calculate_anchor_point,
            "计算锚点位置");
    image::def_actions(cls);
    cls.def("add_to_library", {arg("self"), arg("image_name"), arg("image_path")}, add_to_library,
            "将图像添加到图像库");
    cls.def("set_match_threshold", {arg("self"), arg("threshold")}, set_match_threshold, "设置图像匹配阈值 (0-1)");
    return cls.build();
}

}  // namespace

PYBIND11_MODULE(image, m) {
    m.doc() = kModuleDoc;
    // The first string of each entry is the name that the functions, those in actions.cpp
    // included, pass to `c.global`; renaming one here breaks those lookups.
    kit::bind_imports(m, {{"time", "time"},
                          {"cv2", "cv2"},
                          {"np", "numpy"},
                          {"pyautogui", "pyautogui"},
                          {"win32api", "win32api", nullptr, kit::Origin::platform},
                          {"win32con", "win32con", nullptr, kit::Origin::platform},
                          {"win32gui", "win32gui", nullptr, kit::Origin::platform},
                          {"ImageGrab", "PIL", "ImageGrab"},
                          {"save_window_to_file", "screenshot", "save_window_to_file", kit::Origin::sibling}});

    m.attr("Image") = make_image(m);
}
