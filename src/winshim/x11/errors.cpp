// The core's errors, and the texts pywin32's errors carry for the Windows codes it reports.
#include "../x11.hpp"

namespace winshim {

// The message goes to the base class and the number stays in code: WinError(1400) carries "Invalid
// window handle." as what() and 1400 as code.
WinError::WinError(int c) : std::runtime_error(win_error_text(c)), code(c) {}
WinError::~WinError() = default;
NoDisplay::NoDisplay(const std::string& message) : std::runtime_error(message) {}
NoDisplay::~NoDisplay() = default;
Unsupported::Unsupported(const std::string& message) : std::runtime_error(message) {}
Unsupported::~Unsupported() = default;

// Each case returns a string literal, so the pointer stays valid for the whole run and the caller
// must not free it.
const char* win_error_text(int code) {
    switch (code) {
        case 0: return "No error message is available";
        case 8: return "Not enough memory resources are available to process this command.";
        case 87: return "The parameter is incorrect.";
        case 1400: return "Invalid window handle.";
        case 1460: return "This operation returned because the timeout period expired.";
        default: return "Unknown error.";
    }
}

}  // namespace winshim
