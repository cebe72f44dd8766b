#pragma once
// Opening a URL in the user's browser. The target system hands URLs to
// `build::kBrowserOpener`; on this host the same service is "xdg-open" from
// PATH, the desktop's own opener.
//
//   if (!try_open_browser(url)) print("Could not open a browser automatically.\n");

#include <string>
#include <string_view>

namespace palix::cli {

/// The program this host opens URLs with.
std::string_view browser_opener_program();

/// Runs the opener with `url` as its only argument (standard input inherited,
/// output and error to the null device) and waits for it to exit. True when it
/// exited with status 0; false when it failed or could not be started.
bool try_open_browser(const std::string& url);

}  // namespace palix::cli
