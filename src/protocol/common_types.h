#pragma once
// Enumerations that job requests read and job results write. The wire names
// are the JSON strings; the enumerator order is the wire index.

#include <array>
#include <cstddef>
#include <string_view>

namespace palix::protocol {

/// How `write_file` and `write_file_checked` put their content.
enum class WriteMode { rewrite = 0, append = 1 };

/// A search by entry name or by file content.
enum class SearchType { files = 0, content = 1 };

/// The type of a filesystem entry, from its type bits.
enum class FileKind { file = 0, directory = 1, symlink = 2, other = 3 };

inline constexpr std::array<std::string_view, 2> kWriteModeNames = {"rewrite", "append"};
inline constexpr std::array<std::string_view, 2> kSearchTypeNames = {"files", "content"};
inline constexpr std::array<std::string_view, 4> kFileKindNames = {"file", "directory", "symlink", "other"};

/// The JSON name of each value, e.g. `wire_name(FileKind::symlink) == "symlink"`.
constexpr std::string_view wire_name(WriteMode v) { return kWriteModeNames[static_cast<std::size_t>(v)]; }
constexpr std::string_view wire_name(SearchType v) { return kSearchTypeNames[static_cast<std::size_t>(v)]; }
constexpr std::string_view wire_name(FileKind v) { return kFileKindNames[static_cast<std::size_t>(v)]; }

}  // namespace palix::protocol
