/*
 * Keeps an ordered list of (name, value) pairs. `inherit` splits each `environ` entry at its first
 * "=", `set`, `remove` and `get` match names exactly, and `entries` joins the pairs back for exec.
 */
#include "child/environment.h"

#include <algorithm>

extern char** environ;

namespace palix::child {

Environment Environment::inherit() {
  Environment env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    // Only the first "=" splits, so "A=b=c" gives name "A" and value "b=c".
    const size_t eq = text.find('=');
    // An entry without "=" is a name with an empty value, as the shell treats it.
    if (eq == std::string_view::npos) {
      env.variables_.emplace_back(std::string(text), std::string());
    } else {
      env.variables_.emplace_back(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
    }
  }
  return env;
}

void Environment::set(std::string_view name, std::string_view value) {
  // The first occurrence keeps its place; any later duplicate would shadow it.
  auto first = std::find_if(variables_.begin(), variables_.end(), [&](const auto& v) { return v.first == name; });
  if (first == variables_.end()) {
    variables_.emplace_back(std::string(name), std::string(value));
    return;
  }
  first->second.assign(value);
  // Duplicates, which `inherit` can produce, are erased after the first. For example, [A=1, B=2,
  // A=3] set A to 9 becomes [A=9, B=2].
  variables_.erase(std::remove_if(first + 1, variables_.end(), [&](const auto& v) { return v.first == name; }),
                   variables_.end());
}

void Environment::remove(std::string_view name) {
  std::erase_if(variables_, [&](const auto& variable) { return variable.first == name; });
}

std::optional<std::string_view> Environment::get(std::string_view name) const {
  for (const auto& [n, v] : variables_) {
    // The first match wins, the same entry that `set` keeps in place.
    if (n == name) return std::string_view(v);
  }
  return std::nullopt;
}

std::vector<std::string> Environment::entries() const {
  std::vector<std::string> out;
  out.reserve(variables_.size());
  for (const auto& [n, v] : variables_) {
    std::string entry;
    entry.reserve(n.size() + 1 + v.size());
    // An empty value still yields "NAME=".
    entry.append(n).append("=").append(v);
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace palix::child
