// The window icon: PNG pictures of 16 and 32 pixels, drawn by
// icons/make_icons.py and built into the program.
#pragma once

#include <string>
#include <vector>

namespace testsvc {

std::vector<std::string> WindowIcon();

}  // namespace testsvc
