#pragma once
// The order in which a directory copy creates its entries.
//
//   std::vector<CopyEntry> entries = walk(source);
//   sort_copy_entries(entries);   // every directory before what lies inside it

#include <cstdint>
#include <string>
#include <vector>

namespace palix::files {

/// One entry of a directory copy.
struct CopyEntry {
  std::string source;
  std::string relative;
  uint16_t mode = 0;
  bool is_directory = false;
};

/// Sorts a copy's entries so that every directory precedes what lies inside it:
/// by depth, then directories first, then the relative path component by component.
void sort_copy_entries(std::vector<CopyEntry>& entries);

}  // namespace palix::files
