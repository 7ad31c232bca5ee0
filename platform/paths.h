#pragma once
// Folders the system asks the operating system for.

#include <string>

namespace platform {

// The user's temporary folder ($TMPDIR when it is an absolute path of at most 260 characters,
// else /tmp), always ending in '/'.
std::string TempFolder();
// The folder of the running program's executable file, ending in '/'.
std::string ExecutableFolder();

} // namespace platform
