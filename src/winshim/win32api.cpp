// Stand-in for pywin32's win32api on X11: synthetic key events through XTEST.
#include "shim.hpp"

namespace py = pybind11;

namespace {

// VkKeyScan on the US layout: the virtual key in the low byte, 1 in the high byte when Shift
// is needed, -1 for a character that no key types.
int vk_key_scan(const std::u32string& text) {
    if (text.size() != 1) throw py::type_error("VkKeyScan() expects a single character");
    char32_t ch = text[0];
    constexpr int shift = 0x100;
    if (ch >= U'a' && ch <= U'z') return 0x41 + static_cast<int>(ch - U'a');
    if (ch >= U'A' && ch <= U'Z') return shift | (0x41 + static_cast<int>(ch - U'A'));
    if (ch >= U'0' && ch <= U'9') return 0x30 + static_cast<int>(ch - U'0');
    static const std::u32string shifted_digits = U")!@#$%^&*(";
    if (auto at = shifted_digits.find(ch); at != std::u32string::npos) return shift | (0x30 + static_cast<int>(at));
    static const std::u32string plain = U";=,-./`[\\]'";
    static const std::u32string shifted = U":+<_>?~{|}\"";
    static const int oem[] = {0xBA, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF, 0xC0, 0xDB, 0xDC, 0xDD, 0xDE};
    if (auto at = plain.find(ch); at != std::u32string::npos) return oem[at];
    if (auto at = shifted.find(ch); at != std::u32string::npos) return shift | oem[at];
    switch (ch) {
        case U' ': return 0x20;
        case U'\t': return 0x09;
        case U'\n':
        case U'\r': return 0x0D;
        default: return -1;
    }
}

}  // namespace

PYBIND11_MODULE(win32api, m) {
    m.doc() = "Stand-in for pywin32's win32api on X11.";
    m.def("keybd_event", [](unsigned vk, unsigned scan, unsigned flags, unsigned long extra) {
        (void)scan;
        (void)extra;
        winshim::api("keybd_event", [&] { winshim::key_event(vk, flags); });
    }, py::arg("bVk"), py::arg("bScan"), py::arg("dwFlags") = 0, py::arg("dwExtraInfo") = 0,
       "keybd_event(bVk, bScan, dwFlags=0, dwExtraInfo=0): a key goes down (or up with KEYEVENTF_KEYUP); "
       "the X server has it when the call returns.");
    m.def("VkKeyScan", [](const std::u32string& ch) { return vk_key_scan(ch); }, py::arg("ch"),
          "VkKeyScan(ch): the virtual key and shift state that type ch on the US layout, or -1.");
}
