#pragma once
// The environment a child process starts with: a list of (name, value) byte
// strings, built from this process's own environment or from nothing.
//
//   auto env = child::Environment::inherit();
//   env.remove("CORVANE_PAIRING_CODE");
//   env.set("CORVANE_DEVICE_ID", device_id);
//   command.environment = std::move(env);

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace palix::child {

class Environment {
 public:
  /// A snapshot of this process's environment, in the order the system lists
  /// it. Names and values are bytes; they need not be UTF-8.
  static Environment inherit();
  /// An environment with no variables.
  static Environment empty() { return Environment(); }

  /// Sets `name` to `value`, replacing an earlier value in place.
  void set(std::string_view name, std::string_view value);
  /// Removes every variable called exactly `name` (byte for byte).
  void remove(std::string_view name);
  /// The value of `name`, if set.
  std::optional<std::string_view> get(std::string_view name) const;

  const std::vector<std::pair<std::string, std::string>>& variables() const { return variables_; }

  /// "NAME=VALUE" texts, the form `execve` takes.
  std::vector<std::string> entries() const;

 private:
  std::vector<std::pair<std::string, std::string>> variables_;
};

}  // namespace palix::child
