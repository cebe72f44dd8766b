#pragma once
// Parsing absolute URLs the way browsers do (the WHATWG URL rules), as far as
// `palix` needs it for service origins: the authority, host and port of the
// special schemes are read in full (user information up to the last "@",
// percent-decoded hosts, international names in punycode, every IPv4 form,
// IPv6 in its canonical form), the path is resolved, and a bare "?" or "#"
// still counts as a query or fragment. Of other schemes only the scheme is read.
//
//   auto url = parse_url("HTTPS://Example.COM:443/");
//   url->origin() == "https://example.com"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace palix::cli {

struct Url {
  /// Lower case, without the ":".
  std::string scheme;
  /// False for schemes other than http, https, ws, wss, ftp and file; of such
  /// a URL only the scheme is filled in.
  bool special = false;
  std::string username;
  std::string password;
  /// Serialised host: lower case ASCII, punycode for international names,
  /// dotted decimal IPv4, IPv6 in brackets.
  std::string host;
  /// The port, absent when none was given or it is the scheme's default.
  std::optional<uint16_t> port;
  /// The path, "/" when the text has none.
  std::string path;
  bool has_query = false;
  bool has_fragment = false;

  /// "scheme://host[:port]", the ASCII serialisation of the origin.
  std::string origin() const;
};

/// Parses `input` as an absolute URL. The error's message is the parser's
/// description of the failure ("relative URL without a base", "empty host", ...).
Result<Url> parse_url(std::string_view input);

}  // namespace palix::cli
