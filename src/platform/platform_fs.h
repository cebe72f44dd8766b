#pragma once
// File-system facts that differ between the target platform and this host.

#include <ctime>
#include <optional>

namespace palix::platform_fs {

/// The creation (birth) time of the open file `fd`, when the file system keeps one.
std::optional<timespec> birth_time(int fd);

/// The creation (birth) time of `path`, following symbolic links.
std::optional<timespec> birth_time(const char* path);

}  // namespace palix::platform_fs
