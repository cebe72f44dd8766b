/*
 * Checks the capability catalog from caps::all against a fixed table of 43 ids, covering order,
 * the device and gated flags, level, the four advisory flags, titles, category and follow-ups. The
 * expected device_ids list for each combination of the mutations and execution permissions is
 * written as 1-based position ranges sliced from that table. Every device_ids result is also
 * checked to exclude the gateway-side ids at positions 1 to 6.
 */
#include "capabilities/capabilities.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace caps = palix::capabilities;
using palix::protocol::CapabilityCategory;

namespace {

// The order here is the expected order of caps::all. Every position number in the tests below is
// an index here plus one, so inserting an entry shifts all the position sets and ranges.
const std::vector<std::string> kCatalog = {
    "health",
    "capabilities",
    "account_usage",
    "activity_recent",
    "get_profile",
    "devices",
    "device_health",
    "filesystem_stat",
    "filesystem_list",
    "filesystem_read",
    "filesystem_read_many",
    "filesystem_search",
    "work_context",
    "search_start",
    "search_read",
    "search_list",
    "search_stop",
    "process_list",
    "process_info",
    "process_run",
    "process_start",
    "process_run_many",
    "process_batch_status",
    "process_batch_wait",
    "process_batch_stop",
    "process_status",
    "process_wait",
    "process_read",
    "process_stop",
    "process_managed_list",
    "terminal_list",
    "terminal_start",
    "terminal_write",
    "terminal_interact",
    "terminal_read",
    "terminal_stop",
    "filesystem_write",
    "filesystem_patch",
    "filesystem_patch_many",
    "filesystem_mkdir",
    "filesystem_move",
    "filesystem_copy",
    "filesystem_remove",
};

// Catalog positions first..last (1-based, inclusive).
std::vector<std::string> positions(size_t first, size_t last) {
  // Example: positions(7, 19) copies indices 6 through 18, thirteen ids from "device_health" to
  // "process_info". The range must satisfy 1 <= first <= last + 1 and last <= 43 to stay within
  // kCatalog.
  return std::vector<std::string>(kCatalog.begin() + static_cast<long>(first - 1),
                                  kCatalog.begin() + static_cast<long>(last));
}

// Because a is taken by value, the caller's vector is unchanged, and b's ids follow a's in order.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(Catalog, OrderFlagsAndLevels) {
  auto entries = caps::all();
  // This is an ASSERT rather than an EXPECT so that the loop's kCatalog[i] lookup stays within the
  // 43 entries.
  ASSERT_EQ(entries.size(), 43u);
  // Advisory flags per position, packed as four digits.
  auto advisory_of = [](size_t pos) -> std::string {
    static const std::set<size_t> read_only = {1, 2, 3, 4, 5, 6, 7, 13, 15, 16, 23, 24, 26, 27, 28, 30, 31, 35};
    static const std::set<size_t> read_only_bounded = {8, 9, 10, 11, 12, 14, 18, 19};
    static const std::set<size_t> none = {17, 32};
    static const std::set<size_t> runs = {20, 21, 22, 33, 34};
    static const std::set<size_t> stops = {25, 29, 36};
    static const std::set<size_t> changes = {37, 38, 39, 43};
    // The sets are tried in order and no position appears in two of them. A position in none of
    // them falls through to "0001", which is 40 to 42.
    if (read_only.contains(pos)) return "1000";
    if (read_only_bounded.contains(pos)) return "1001";
    if (none.contains(pos)) return "0000";
    if (runs.contains(pos)) return "0111";
    if (stops.contains(pos)) return "0100";
    if (changes.contains(pos)) return "0101";
    return "0001";  // 40-42
  };
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    size_t pos = i + 1;
    EXPECT_EQ(e.id, kCatalog[i]) << pos;
    EXPECT_EQ(e.device, pos >= 7) << e.id;
    EXPECT_EQ(e.gated, pos >= 20) << e.id;
    // The level is 0 for positions 1 to 19, 2 for 20 to 36 and 1 for 37 to 43. For example,
    // position 25 ("process_status") is a device entry, gated, at level 2.
    EXPECT_EQ(e.level, pos >= 37 ? 1 : pos >= 20 ? 2 : 0) << e.id;
    std::string flags;
    // The flags string follows the advisory elements in order, so {true, false, false, true}
    // becomes "1001".
    for (bool f : e.advisory) flags += f ? '1' : '0';
    EXPECT_EQ(flags, advisory_of(pos)) << e.id;
    EXPECT_FALSE(e.title.empty()) << e.id;
    EXPECT_FALSE(e.description.empty()) << e.id;
  }
  EXPECT_EQ(entries[0].title, "Gateway Health");
  EXPECT_EQ(entries[0].description, "Report PALIX Remote Control gateway health.");
  // entries[38] is position 39, "filesystem_patch_many", and entries[17] is position 18,
  // "process_list".
  EXPECT_EQ(entries[38].description,
            "Apply hash-guarded exact text edits across multiple authorized UTF-8 files with all preconditions checked "
            "before mutation.");
  EXPECT_EQ(entries[17].description,
            "List bounded process metadata without command-line arguments or environment variables.");
  // Built anew on every call.
  EXPECT_EQ(caps::all(), entries);
}

TEST(Catalog, CategoryAndFollowUpsDeriveFromTheId) {
  struct Case {
    const char* id;
    CapabilityCategory category;
    std::vector<std::string> follow_ups;
  };
  const std::vector<Case> cases = {
      {"health", CapabilityCategory::general, {}},
      {"devices", CapabilityCategory::general, {}},
      {"device_health", CapabilityCategory::general, {}},
      {"account_usage", CapabilityCategory::account, {}},
      {"get_profile", CapabilityCategory::account, {}},
      {"activity_recent", CapabilityCategory::context, {}},
      {"work_context", CapabilityCategory::context, {}},
      {"filesystem_read", CapabilityCategory::filesystem, {"filesystem_patch"}},
      {"filesystem_read_many", CapabilityCategory::filesystem, {"filesystem_patch_many"}},
      {"search_start", CapabilityCategory::search, {"search_read"}},
      {"search_stop", CapabilityCategory::search, {}},
      {"process_start", CapabilityCategory::process, {"process_wait", "process_read"}},
      {"process_run_many", CapabilityCategory::process, {"process_batch_wait"}},
      {"process_wait", CapabilityCategory::process, {"process_read"}},
      {"terminal_start", CapabilityCategory::terminal, {"terminal_interact"}},
      {"terminal_write", CapabilityCategory::terminal, {"terminal_read"}},
      {"terminal_read", CapabilityCategory::terminal, {}},
  };
  auto entries = caps::all();
  for (const auto& c : cases) {
    auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.id == c.id; });
    ASSERT_NE(it, entries.end()) << c.id;
    EXPECT_EQ(it->category, c.category) << c.id;
    EXPECT_EQ(it->follow_ups, c.follow_ups) << c.id;
  }
  // A descriptor built directly for "process_start", with short title and description, gets the
  // same category and follow-ups as its catalog entry, showing both come from the id.
  auto built = caps::descriptor("process_start", "t", "d", true, 2, false, true, true, true, true);
  EXPECT_EQ(built.category, CapabilityCategory::process);
  EXPECT_EQ(built.follow_ups, (std::vector<std::string>{"process_wait", "process_read"}));
}

TEST(DeviceIds, FollowTheTwoPermissions) {
  struct Case {
    bool mutations;
    bool execution;
    std::vector<std::string> ids;
  };
  // Execution adds positions 20 to 36 (process and terminal ids) and mutations adds 37 to 43
  // (filesystem writes). With both off only 7 to 19 remain, and the mutations-only case keeps
  // catalog order across the gap.
  const std::vector<Case> cases = {
      {false, false, positions(7, 19)},
      {false, true, positions(7, 36)},
      {true, false, concat(positions(7, 19), positions(37, 43))},
      {true, true, positions(7, 43)},
  };
  for (const auto& c : cases) {
    auto ids = caps::device_ids(c.mutations, c.execution);
    EXPECT_EQ(ids, c.ids) << c.mutations << c.execution;
    // Positions 1 to 6 are served by the gateway, so none of them may appear under any permission
    // combination.
    for (const char* gateway_side :
         {"health", "capabilities", "account_usage", "activity_recent", "get_profile", "devices"})
      EXPECT_EQ(std::count(ids.begin(), ids.end(), gateway_side), 0) << gateway_side;
  }
  auto none = caps::device_ids(false, false);
  EXPECT_EQ(none.front(), "device_health");
  EXPECT_EQ(none.back(), "process_info");
  auto execution_only = caps::device_ids(false, true);
  EXPECT_EQ(std::count(execution_only.begin(), execution_only.end(), "filesystem_write"), 0);
  // Positions 7 through 36 give 30 ids, none of them a filesystem write.
  EXPECT_EQ(execution_only.size(), 30u);
}

}  // namespace
