// The Windows constants of the stand-in, at the Windows API's values. One table: win32con
// publishes it, and win32gui, the X core and the key mapping read their values from it, so that
// no two of them can disagree.
#pragma once

namespace winshim::con {

// clang-format off
#define WINSHIM_CONSTANTS(X)                                                                          \
    /* ShowWindow commands */                                                                          \
    X(SW_HIDE, 0) X(SW_MAXIMIZE, 3) X(SW_SHOW, 5) X(SW_MINIMIZE, 6) X(SW_RESTORE, 9)                   \
    /* SetWindowPos */                                                                                 \
    X(HWND_TOP, 0) X(SWP_NOSIZE, 0x1) X(SWP_NOMOVE, 0x2) X(SWP_NOZORDER, 0x4)                           \
    /* messages */                                                                                     \
    X(WM_SETTEXT, 0x000C) X(WM_GETTEXT, 0x000D) X(WM_GETTEXTLENGTH, 0x000E) X(WM_CLOSE, 0x0010)         \
    X(BM_CLICK, 0x00F5)                                                                                \
    /* keyboard */                                                                                     \
    X(KEYEVENTF_KEYUP, 0x2) X(VK_TAB, 0x09) X(VK_RETURN, 0x0D) X(VK_SHIFT, 0x10) X(VK_CONTROL, 0x11)    \
    X(VK_MENU, 0x12) X(VK_SPACE, 0x20) X(VK_LWIN, 0x5B)                                                \
    X(VK_OEM_1, 0xBA) X(VK_OEM_PLUS, 0xBB) X(VK_OEM_COMMA, 0xBC) X(VK_OEM_MINUS, 0xBD)                 \
    X(VK_OEM_PERIOD, 0xBE) X(VK_OEM_2, 0xBF) X(VK_OEM_3, 0xC0) X(VK_OEM_4, 0xDB) X(VK_OEM_5, 0xDC)     \
    X(VK_OEM_6, 0xDD) X(VK_OEM_7, 0xDE)
// clang-format on

#define WINSHIM_CONSTANT(name, value) inline constexpr int name = value;
WINSHIM_CONSTANTS(WINSHIM_CONSTANT)
#undef WINSHIM_CONSTANT

struct Named {
    const char* name;
    int value;
};

inline constexpr Named table[] = {
#define WINSHIM_CONSTANT(name, value) {#name, value},
    WINSHIM_CONSTANTS(WINSHIM_CONSTANT)
#undef WINSHIM_CONSTANT
};

// The US layout's punctuation keys: the virtual key, the character it types, and the one it
// types with Shift. VkKeyScan reads it one way and the X core (whose keysyms for these keys are
// the characters' codes) the other.
struct OemKey {
    int vk;
    char plain, shifted;
};

inline constexpr OemKey oem_keys[] = {
    {VK_OEM_1, ';', ':'},      {VK_OEM_PLUS, '=', '+'}, {VK_OEM_COMMA, ',', '<'}, {VK_OEM_MINUS, '-', '_'},
    {VK_OEM_PERIOD, '.', '>'}, {VK_OEM_2, '/', '?'},    {VK_OEM_3, '`', '~'},     {VK_OEM_4, '[', '{'},
    {VK_OEM_5, '\\', '|'},     {VK_OEM_6, ']', '}'},    {VK_OEM_7, '\'', '"'},
};

}  // namespace winshim::con
