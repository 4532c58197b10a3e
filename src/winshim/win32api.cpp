// Stand-in for pywin32's win32api on X11: synthetic key events through XTEST.
#include "shim.hpp"

namespace py = pybind11;
using kit::arg;

namespace {

// VkKeyScan on the US layout: the virtual key in the low byte, 1 in the high byte when Shift
// is needed, -1 for a character that no key types.
int us_layout_key(char32_t ch) {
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

py::object keybd_event(kit::Call& c) {
    // The scan code and the extra information mean nothing to XTEST; they are checked all the
    // same, in order, as pywin32 parses them.
    auto vk = winshim::integer<unsigned>(c, "bVk");
    winshim::integer<unsigned>(c, "bScan");
    auto flags = winshim::integer<unsigned>(c, "dwFlags");
    winshim::integer<unsigned long>(c, "dwExtraInfo");
    winshim::api(c, "keybd_event", [vk, flags] { winshim::key_event(vk, flags); });
    return py::none();
}

py::object vk_key_scan(kit::Call& c) {
    py::object ch = c["ch"];
    // The character must be one the stand-in could send to the X server.
    winshim::text_arg(c, "ch", ch);
    if (PyUnicode_GetLength(ch.ptr()) != 1)
        kit::raise(PyExc_TypeError, kit::text("VkKeyScan() expects a single character"));
    return py::int_(us_layout_key(static_cast<char32_t>(PyUnicode_ReadChar(ch.ptr(), 0))));
}

}  // namespace

PYBIND11_MODULE(win32api, m) {
    m.doc() = "Stand-in for pywin32's win32api on X11.";
    kit::bind_imports(m, {winshim::kErrorImport});
    using winshim::def;
    def(m, "keybd_event", {arg("bVk"), arg("bScan"), arg("dwFlags").def(0), arg("dwExtraInfo").def(0)}, keybd_event,
        "keybd_event(bVk, bScan, dwFlags=0, dwExtraInfo=0): a key goes down (or up with KEYEVENTF_KEYUP); the X "
        "server has it when the call returns.");
    def(m, "VkKeyScan", {arg("ch")}, vk_key_scan,
        "VkKeyScan(ch): the virtual key and shift state that type ch on the US layout, or -1.");
}
