#pragma once
// The absolute path of the running program's executable file.

#include <expected>
#include <filesystem>

namespace platform {

// The path the kernel records for this process's executable (/proc/self/exe), or the errno.
std::expected<std::filesystem::path, int> current_exe();

}  // namespace platform
