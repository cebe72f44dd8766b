#include "core/corvane_core.h"

#include <unistd.h>

#include "common/build_target.h"

namespace palix::core {

protocol::HealthReport CorvaneCore::health() {
  // The process id never changes, and a system call per health job is dear.
  static const auto pid = static_cast<uint32_t>(::getpid());
  return protocol::HealthReport{
      .name = std::string(build::kProductName),
      .version = std::string(build::kVersion),
      .protocol = std::string(build::kProtocolVersion),
      .commit = "unknown",
      .security_contract = std::nullopt,
      .pid = pid,
      .os = std::string(build::kPlatform),
      .arch = std::string(build::kArchitecture),
  };
}

}  // namespace palix::core
