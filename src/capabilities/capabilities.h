#pragma once
// The catalog of the product's capabilities (tools): the device-side ones the
// agent serves and the gateway-side ones the gateway serves itself. The agent
// uses it only to announce, in `identify`, the device capabilities that its
// local permissions allow.
//
//   auto ids = palix::capabilities::device_ids(/*allow_mutations=*/false, /*allow_execution=*/true);
//   // "device_health", "filesystem_stat", ..., "terminal_stop"

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/capability_descriptor.h"

namespace palix::capabilities {

/// Builds one catalog entry; category and follow-ups derive from the id.
protocol::CapabilityDescriptor descriptor(std::string id, std::string title, std::string description, bool device,
                                          uint8_t level, bool advisory1, bool advisory2, bool advisory3, bool advisory4,
                                          bool gated);

/// The 43 entries in catalog order, built anew on every call.
std::vector<protocol::CapabilityDescriptor> all();

/// The ids the agent announces, in catalog order: every device capability
/// that needs no permission, those needing execution when `allow_execution`,
/// and those needing mutation when `allow_mutations`.
std::vector<std::string> device_ids(bool allow_mutations, bool allow_execution);

}  // namespace palix::capabilities
