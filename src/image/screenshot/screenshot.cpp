// The window capture that `image` imports: a 24-bit Windows bitmap of a window's rectangle as it
// shows on the screen.
#include <cstdint>
#include <cstring>
#include <string>

#include "shim.hpp"

namespace py = pybind11;

namespace {

// Least significant byte first, whatever the machine's own order: 24 goes out as the bytes 18 00
// in hex.
void put16(std::string& out, std::uint16_t v) {
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>(v >> 8);
}

void put32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// BITMAPFILEHEADER + BITMAPINFOHEADER, then the rows bottom-up, each padded to four bytes.
std::string bitmap(const winshim::Capture& c) {
    const auto width = static_cast<std::uint32_t>(c.width), height = static_cast<std::uint32_t>(c.height);
    // Rounds a row up to a multiple of four bytes: width 5 gives 15 bytes of pixels, and (15 + 3)
    // & ~3 is 16.
    const std::uint32_t stride = (width * 3 + 3) & ~3U;
    const std::uint32_t pixels = stride * height;
    std::string out;
    out.reserve(54 + pixels);
    out += "BM";
    put32(out, 54 + pixels);
    put32(out, 0);
    // The pixels start right after the two headers, 14 + 40 bytes.
    put32(out, 54);
    put32(out, 40);
    put32(out, width);
    put32(out, height);
    put16(out, 1);
    put16(out, 24);
    put32(out, 0);  // BI_RGB
    put32(out, pixels);
    put32(out, 2835);  // 72 dpi
    put32(out, 2835);
    put32(out, 0);
    put32(out, 0);
    std::size_t header = out.size();
    // The zero fill also sets the padding, since the copy below writes just width * 3 bytes of a
    // row.
    out.resize(header + pixels, '\0');
    for (std::uint32_t y = 0; y < height; ++y) {
        // The captured rows are packed without padding, top row first: with height 3, y = 0 takes
        // source row 2.
        const auto* src = c.bgr.data() + static_cast<std::size_t>(height - 1 - y) * width * 3;
        std::memcpy(out.data() + header + static_cast<std::size_t>(y) * stride, src, width * 3);
    }
    return out;
}

// Writes `data` as the file at `path` by renaming a new file of its own over it: whatever stands
// at the path (a link to another file, a FIFO that would block the open, a device) is replaced,
// never written through or opened. The new file is made exclusively beside the path, so the
// rename stays on one file system and nobody else's file is ever the one written.
void replace_file(kit::Call& c, py::handle path, const std::string& data) {
    py::object os = c.global("os");
    py::object folder = os.attr("path").attr("dirname")(os.attr("path").attr("abspath")(path));
    py::object base = os.attr("path").attr("basename")(os.attr("fspath")(path));
    py::tuple made = c.global("tempfile").attr("mkstemp")(py::arg("prefix") = base, py::arg("dir") = folder);
    py::object fd = made[0], temporary = made[1];
    kit::on_error(
        [&] {
            py::object file = kit::on_error([&] { return c.global("open")(fd, "wb"); }, [&] { os.attr("close")(fd); });
            kit::closing(file, [&](const py::object& out) {
                out.attr("write")(py::memoryview::from_memory(data.data(), static_cast<py::ssize_t>(data.size())));
            });
            os.attr("replace")(temporary, path);
        },
        // The capture's own error is the one to report.
        [&] { kit::best_effort([&] { os.attr("unlink")(temporary); }); });
}

py::object save_window_to_file(kit::Call& c) {
    winshim::Handle h = winshim::to_handle(c["hWnd"]);
    auto shot = winshim::api("GetWindowRect", [h] { return winshim::capture(winshim::window_rect(h)); });
    if (shot.width == 0 || shot.height == 0) kit::raise(PyExc_ValueError, kit::text("the window's rectangle is empty"));
    replace_file(c, c["path"], bitmap(shot));
    return py::none();
}

}  // namespace

PYBIND11_MODULE(screenshot, m) {
    m.doc() = "Window captures for the image module.";
    kit::bind_imports(m, {{"os", "os"}, {"tempfile", "tempfile"}});
    m.attr("save_window_to_file") = kit::function(
        m, "save_window_to_file", {kit::arg("hWnd"), kit::arg("path")}, save_window_to_file,
        "save_window_to_file(hWnd, path): writes a 24-bit BMP of the window's rectangle as it shows on the "
        "screen; parts off the screen are black.");
}
