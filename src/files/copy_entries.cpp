/*
 * Orders copy entries so each directory precedes its contents: shallower first, then directories
 * before files at equal depth, then path component by component. stable_sort keeps equal entries
 * in input order.
 */
#include "files/copy_entries.h"

#include <algorithm>

#include "jobs/results.h"

namespace palix::files {

void sort_copy_entries(std::vector<CopyEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const CopyEntry& a, const CopyEntry& b) {
    auto ca = jobs::path_components(a.relative);
    auto cb = jobs::path_components(b.relative);
    if (ca.size() != cb.size()) return ca.size() < cb.size();
    if (a.is_directory != b.is_directory) return a.is_directory;
    return std::lexicographical_compare(ca.begin(), ca.end(), cb.begin(), cb.end());
  });
}

}  // namespace palix::files
