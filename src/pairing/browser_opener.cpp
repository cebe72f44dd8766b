#include "pairing/browser_opener.h"

#include <chrono>

#include "child/child.h"

namespace palix::cli {

std::string_view browser_opener_program() { return "xdg-open"; }

bool try_open_browser(const std::string& url) {
  child::Command command;
  command.program = std::string(browser_opener_program());
  command.args = {url};
  command.stdin_mode = child::Stdio::inherit;
  command.stdout_mode = child::Stdio::null;
  command.stderr_mode = child::Stdio::null;
  // In palix's group, so a Ctrl+C typed while it runs reaches it too.
  command.group = child::ProcessGroup::parent;
  auto opener = child::spawn(command);
  if (!opener) return false;
  auto status = opener->wait(std::chrono::steady_clock::time_point::max());
  return status && *status && (*status)->success();
}

}  // namespace palix::cli
