#pragma once
// The agent's static health facts.

#include "protocol/results.h"

namespace palix::core {

struct CorvaneCore {
  /// Product name, release and protocol versions, target platform and this
  /// process's id. The commit reads "unknown" and no security contract is
  /// named: the agent's own report fills both in.
  static protocol::HealthReport health();
};

}  // namespace palix::core
