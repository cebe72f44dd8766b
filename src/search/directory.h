#pragma once
// One directory's entries, read whole: names back to back in one buffer, in
// the order the operating system lists them, with the type the listing gives
// (DT_UNKNOWN when the file system does not say). The directory is opened by
// its absolute path without following a symbolic link anywhere in it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "protocol/common_types.h"

namespace palix::search {

struct DirectoryEntries {
  struct Item {
    uint32_t offset;
    uint32_t length;
    unsigned char type;  ///< a DT_* value
  };
  std::string names;
  std::vector<Item> items;

  std::string_view name(const Item& item) const { return {names.data() + item.offset, item.length}; }
};

/// The entries of `path` but "." and ".."; an operating-system error otherwise.
Result<DirectoryEntries> read_directory(const std::string& path);

/// The kind of an entry from a DT_* value (DT_UNKNOWN reads as `other`).
protocol::FileKind kind_of_type(unsigned char type);

/// The DT_* value of a mode's type bits.
unsigned char type_of_mode(unsigned int mode);

}  // namespace palix::search
