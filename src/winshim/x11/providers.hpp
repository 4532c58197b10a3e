// The core's side of the window providers (see WindowProvider in x11.hpp).
#pragma once

#include <string>

#include "../x11.hpp"

namespace winshim::x11 {

// The provider that answers for `h`, nullptr for a handle that is X's to answer for.
const WindowProvider* provider_of(Handle h);
// Windows' class for an X window of the given X class, as the providers name it.
std::string provided_class(const std::string& x_class);

}  // namespace winshim::x11
