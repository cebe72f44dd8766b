#include "core/corvane_core.h"

#include <unistd.h>

#include "common/build_target.h"

namespace palix::core {

protocol::HealthReport CorvaneCore::health() {
  return protocol::HealthReport{
      .name = std::string(build::kProductName),
      .version = std::string(build::kVersion),
      .protocol = std::string(build::kProtocolVersion),
      .commit = "unknown",
      .security_contract = std::nullopt,
      .pid = static_cast<uint32_t>(::getpid()),
      .os = std::string(build::kPlatform),
      .arch = std::string(build::kArchitecture),
  };
}

}  // namespace palix::core
