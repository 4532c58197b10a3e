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
    for (const auto& key : winshim::con::oem_keys) {
        if (ch == static_cast<char32_t>(key.plain)) return key.vk;
        if (ch == static_cast<char32_t>(key.shifted)) return shift | key.vk;
    }
    switch (ch) {
        case U' ': return winshim::con::VK_SPACE;
        case U'\t': return winshim::con::VK_TAB;
        case U'\n':
        case U'\r': return winshim::con::VK_RETURN;
        default: return -1;
    }
}

}  // namespace

PYBIND11_MODULE(win32api, m) {
    m.doc() = "Stand-in for pywin32's win32api on X11.";
    m.def("keybd_event", [](unsigned vk, unsigned scan, unsigned flags, unsigned long extra) {
        (void)scan;
        (void)extra;
        winshim::api("keybd_event", [vk, flags] { winshim::key_event(vk, flags); });
    }, py::arg("bVk"), py::arg("bScan"), py::arg("dwFlags") = 0, py::arg("dwExtraInfo") = 0,
       "keybd_event(bVk, bScan, dwFlags=0, dwExtraInfo=0): a key goes down (or up with KEYEVENTF_KEYUP); "
       "the X server has it when the call returns.");
    m.def("VkKeyScan", [](const std::u32string& ch) { return vk_key_scan(ch); }, py::arg("ch"),
          "VkKeyScan(ch): the virtual key and shift state that type ch on the US layout, or -1.");
}
