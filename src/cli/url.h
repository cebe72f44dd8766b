#pragma once
// Parsing absolute URLs the way browsers do (the WHATWG URL rules), as far as
// `palix` needs it for service origins. libcurl's URL API does the parsing;
// what it does differently is done here by hand: leading and trailing control
// characters and inner tabs and line breaks are dropped, "https:host" and
// backslashes count as "//" and "/", hosts are lower-cased and international
// names put in punycode, numeric hosts must be valid IPv4, and a bare "?" or
// "#" still counts as a query or fragment.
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
