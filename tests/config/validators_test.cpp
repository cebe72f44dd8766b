#include <gtest/gtest.h>

#include "common/text.h"
#include "config/config_build.h"
#include "config/url.h"

namespace palix::cli {
namespace {

TEST(NormalizeOrigin, AcceptsHttpsAndLoopbackHttpInCanonicalForm) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"https://api.example.com", "https://api.example.com"},
      {"https://API.Example.COM:8443/", "https://api.example.com:8443"},
      {"HTTPS://api.example.com", "https://api.example.com"},
      {"  https://api.example.com/ \n", "https://api.example.com"},
      {"\xE2\x80\x83https://api.example.com\xC2\xA0", "https://api.example.com"},  // Unicode spaces
      {"https://api.example.com:443", "https://api.example.com"},
      {"https://api.example.com:0443/", "https://api.example.com"},
      {"https://api.example.com:80", "https://api.example.com:80"},
      {"https://api.example.com:", "https://api.example.com"},
      {"https://api.example.com/.", "https://api.example.com"},
      {"https://api.example.com/x/..", "https://api.example.com"},
      {"https://api.example.com/%2E", "https://api.example.com"},
      {"https:api.example.com", "https://api.example.com"},
      {"https:\\\\api.example.com\\", "https://api.example.com"},
      {"https://api.exa\tmple.com", "https://api.example.com"},
      {"https://@api.example.com", "https://api.example.com"},
      {"https://:@api.example.com", "https://api.example.com"},
      {"https://%61pi.example.com", "https://api.example.com"},
      {"https://B\xC3\x9C"
       "CHER.example",
       "https://xn--bcher-kva.example"},
      {"https://b\xC3\xBC"
       "cher.example",
       "https://xn--bcher-kva.example"},
      {"http://localhost:8787", "http://localhost:8787"},
      {"http://LOCALHOST:8787/", "http://localhost:8787"},
      {"http://127.0.0.1", "http://127.0.0.1"},
      {"http://127.0.0.1:80", "http://127.0.0.1"},
      {"http://0x7f.0.0.1:8787", "http://127.0.0.1:8787"},
      {"http://2130706433", "http://127.0.0.1"},
      {"http://[::1]:8787", "http://[::1]:8787"},
      {"http://[0:0:0:0:0:0:0:1]", "http://[::1]"},
      {"https://1.2.3.4.", "https://1.2.3.4"},
      {"https://1.2.3", "https://1.2.0.3"},
      // IPv6 hosts in their one canonical form: first longest zero run
      // compressed, never a dotted IPv4 tail.
      {"https://[1:0:0:2:0:0:0:3]", "https://[1:0:0:2::3]"},
      {"https://[1:0:0:2:0:0:3:4]", "https://[1::2:0:0:3:4]"},
      {"https://[::ffff:127.0.0.1]", "https://[::ffff:7f00:1]"},
      {"https://[::1.2.3.4]:8443", "https://[::102:304]:8443"},
      // Characters that are not forbidden in a host name stay as written.
      {"https://ex!ample.com", "https://ex!ample.com"},
      {"https://exa*mple.com", "https://exa*mple.com"},
      {"https://EX$AMPLE.com", "https://ex$ample.com"},
  };
  for (const auto& c : cases) {
    auto origin = normalize_origin("CORVANE_API_ORIGIN", c.in);
    ASSERT_TRUE(origin) << text::debug_quote(c.in) << ": " << origin.error().chain();
    EXPECT_EQ(*origin, c.out) << text::debug_quote(c.in);
  }
}

TEST(NormalizeOrigin, RefusesWhatIsNotAPlainSecureOrigin) {
  const std::string unparsable = "CORVANE_APP_ORIGIN must be a valid HTTP(S) origin";
  const std::string not_origin =
      "CORVANE_APP_ORIGIN must be an HTTPS origin without a path, query, fragment or credentials";
  struct Case {
    std::string in, message;
  };
  const std::vector<Case> cases = {
      {"", unparsable},
      {"   ", unparsable},
      {"api.example.com", unparsable},
      {"//api.example.com", unparsable},
      {"https://", unparsable},
      {"https:", unparsable},
      {"https://api.example.com:65536", unparsable},
      {"https://api.example.com:12x", unparsable},
      {"https://api example.com", unparsable},
      {"https://1.2.3.256", unparsable},
      {"https://0x100000000", unparsable},
      {"https://[::1", unparsable},
      {"http://[::1%25eth0]:8787", unparsable},  // no zone in an IPv6 host
      {"http://[::1]x:8787", unparsable},
      {"https://ex|ample.com", unparsable},
      {"https://ex%7Cample.com", unparsable},  // forbidden after decoding too
      {"https://ex%25ample.com", unparsable},
      {"https://user@", unparsable},
      {"https://user@:443", unparsable},
      {"http://api.example.com", not_origin},
      {"http://localhost.:8787", not_origin},
      {"http://127.0.0.2", not_origin},
      {"https://user@api.example.com", not_origin},
      {"https://:secret@api.example.com", not_origin},
      // User information runs to the last "@", whatever it holds.
      {"https://a@b@api.example.com", not_origin},
      {"https://@@api.example.com", not_origin},
      {"https://us er@api.example.com", not_origin},
      {"https://api.example.com/v1", not_origin},
      {"https://api.example.com/%2e%2e/x", not_origin},
      {"https://api.example.com?", not_origin},
      {"https://api.example.com/?x=1", not_origin},
      {"https://api.example.com#", not_origin},
      {"https://api.example.com/#top", not_origin},
      {"wss://api.example.com", not_origin},
      {"ftp://api.example.com", not_origin},
      {"file:///tmp", not_origin},
      {"mailto:someone@example.com", not_origin},
      {"javascript:alert(1)", not_origin},
  };
  for (const auto& c : cases) {
    auto origin = normalize_origin("CORVANE_APP_ORIGIN", c.in);
    ASSERT_FALSE(origin) << text::debug_quote(c.in) << " gave " << *origin;
    EXPECT_EQ(origin.error().message(), c.message) << text::debug_quote(c.in);
    // A parse failure carries the parser's reason as its cause; a refusal has none.
    EXPECT_EQ(origin.error().causes().size(), c.message == unparsable ? 1u : 0u) << text::debug_quote(c.in);
  }
}

TEST(ValidateGateway, AllowsSecureOrLoopbackOnly) {
  const std::string rule = "remote PALIX Remote Control gateway must use wss://";
  const std::vector<std::string> accepted = {
      "wss://gateway.example.com/v1/agent/connect",
      "wss://gateway.example.com:8443",
      "wss://gw.example.com/path@with-at",
      "ws://127.0.0.1:8787/v1/agent/connect",
      "ws://localhost:8787/v1/agent/connect",
      "ws://[::1]:8787/v1/agent/connect",
      "ws://127.0.0.1:8787",
      "ws://localhost:1?x#y",
  };
  for (const auto& gateway : accepted) EXPECT_TRUE(validate_gateway(gateway)) << gateway;

  const std::vector<std::string> refused = {
      "",
      "ws://gateway.example.com/v1/agent/connect",
      "WSS://gateway.example.com",
      "Ws://127.0.0.1:8787/",
      " wss://gateway.example.com",
      "https://gateway.example.com",
      "ws://127.0.0.1/v1/agent/connect",  // no ":" after the host
      "ws://127.0.0.1:/v1/agent/connect",
      "ws://localhost/",
      "ws://127.0.0.1.evil.example:8787/",
      // Another host hidden behind an allowed prefix.
      "ws://127.0.0.1:8787@evil.example/v1/agent/connect",
      "ws://localhost:8787@evil.example:80/",
      "ws://[::1]:8787@evil.example",
      "ws://127.0.0.1:8787.evil.example/",
      "ws://127.0.0.1:80:80@evil.example/",
      "ws://127.0.0.1:87 87/",
      "ws://127.0.0.1:8787\t@evil.example/",
      "ws://127.0.0.1:99999/",
      // User information in a secure address names a different host than it reads.
      "wss://gateway.example.com@evil.example/v1/agent/connect",
      "wss://user:pass@gateway.example.com/",
      // Parsers disagree on a backslash in the authority.
      "ws://127.0.0.1:8787\\@evil.example/",
      "wss://gateway.example.com\\@evil.example/",
  };
  for (const auto& gateway : refused) {
    auto checked = validate_gateway(gateway);
    ASSERT_FALSE(checked) << text::debug_quote(gateway);
    EXPECT_EQ(checked.error().chain(), rule) << text::debug_quote(gateway);
  }
}

TEST(DeriveGateway, FollowsTheApiOriginTextAsWritten) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://API.Example.com:8443/", "wss://API.Example.com:8443/v1/agent/connect"},
      {"https://api.example.com///", "wss://api.example.com/v1/agent/connect"},
      {"http://localhost:8787", "ws://localhost:8787/v1/agent/connect"},
      {"http://127.0.0.1", "ws://127.0.0.1/v1/agent/connect"},
      {"http://[::1]:8787", "ws://[::1]:8787/v1/agent/connect"},
      // Prefix tests are exact: anything else gives the default gateway.
      {"HTTPS://api.example.com", default_gateway()},
      {" https://api.example.com", default_gateway()},
      {"", default_gateway()},
  };
  for (const auto& [api, gateway] : cases) EXPECT_EQ(derive_gateway(api), gateway) << api;
}

TEST(ParseUrl, ReportsPartsAndBareQueryOrFragment) {
  auto url = parse_url("https://u:p@Example.com:8443/a/b?#");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->username, "u");
  EXPECT_EQ(url->password, "p");
  EXPECT_EQ(url->host, "example.com");
  EXPECT_EQ(url->port, 8443);
  EXPECT_EQ(url->path, "/a/b");
  EXPECT_TRUE(url->has_query);
  EXPECT_TRUE(url->has_fragment);

  // Every "@" but the last belongs to the user information.
  url = parse_url("https://a@b:c:d@example.com");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->username, "a%40b");
  EXPECT_EQ(url->password, "c%3Ad");
  EXPECT_EQ(url->host, "example.com");

  // A "?" inside the fragment is not a query.
  url = parse_url("https://example.com/#a?b");
  ASSERT_TRUE(url);
  EXPECT_FALSE(url->has_query);
  EXPECT_TRUE(url->has_fragment);
}

}  // namespace
}  // namespace palix::cli
