#pragma once
// One entry of the capability catalog. Only the ids travel (in `identify`);
// the rest of the entry stays inside the agent, so the record has no JSON form.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace palix::protocol {

/// The group a capability belongs to, derived from its id.
enum class CapabilityCategory : uint8_t {
  general = 0,
  account = 1,
  filesystem = 2,
  search = 3,
  process = 4,
  terminal = 5,
  context = 6,
};

struct CapabilityDescriptor {
  /// Lower snake case, e.g. "filesystem_read".
  std::string id;
  std::string title;
  std::string description;
  /// Served by the agent on the device (otherwise by the gateway).
  bool device = false;
  /// 0: needs no local permission, 1: the mutation permission, 2: the execution permission.
  uint8_t level = 0;
  /// Four fixed advisory flags that nothing in the agent reads.
  std::array<bool, 4> advisory = {false, false, false, false};
  /// Needs a local permission before the agent may announce it.
  bool gated = false;
  CapabilityCategory category = CapabilityCategory::general;
  /// Ids a caller would typically use next.
  std::vector<std::string> follow_ups;

  bool operator==(const CapabilityDescriptor&) const = default;
};

}  // namespace palix::protocol
