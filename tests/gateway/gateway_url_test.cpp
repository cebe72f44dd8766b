#include "gateway/gateway_url.h"

#include <gtest/gtest.h>

using palix::gateway::parse_gateway_url;

namespace {

TEST(GatewayUrl, Parses) {
  struct Case {
    std::string url;
    bool tls;
    std::string host;
    uint16_t port;
    std::string target;
    std::string host_header;
    bool ip;
  };
  const std::vector<Case> cases = {
      {"ws://127.0.0.1:8787/v1/agent/connect", false, "127.0.0.1", 8787, "/v1/agent/connect", "127.0.0.1:8787", true},
      {"wss://api.example.com/v1/agent/connect", true, "api.example.com", 443, "/v1/agent/connect", "api.example.com",
       false},
      {"wss://api.example.com:443/x?y=1#frag", true, "api.example.com", 443, "/x?y=1", "api.example.com", false},
      {"ws://[::1]:9000", false, "::1", 9000, "/", "[::1]:9000", true},
      {"ws://localhost:80?q", false, "localhost", 80, "/?q", "localhost", false},
      {"WSS://Host:1", true, "Host", 1, "/", "Host:1", false},
  };
  for (const auto& c : cases) {
    auto url = parse_gateway_url(c.url);
    ASSERT_TRUE(url) << c.url << ": " << url.error().message();
    EXPECT_EQ(url->tls, c.tls) << c.url;
    EXPECT_EQ(url->host, c.host) << c.url;
    EXPECT_EQ(url->port, c.port) << c.url;
    EXPECT_EQ(url->target, c.target) << c.url;
    EXPECT_EQ(url->host_header, c.host_header) << c.url;
    EXPECT_EQ(url->host_is_ip, c.ip) << c.url;
  }
}

TEST(GatewayUrl, Refuses) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"wss://", "empty host"},
      {"wss:///path", "empty host"},
      {"ws://:80/", "empty host"},
      {"ws://host:/", "empty port"},
      {"ws://host:65536/", "port must be a number"},
      {"ws://host:12a/", "port must be a number"},
      {"ws://host:-1/", "port must be a number"},
      {"http://host/", "scheme must be ws or wss"},
      {"host:80", "missing scheme"},
      {"wss://user:pw@host/", "user information"},
      {"ws://[::1/", "unterminated IPv6"},
      {"ws://[nothex]:80/", "invalid IPv6"},
      {"ws://a b/", "invalid character"},
      {"ws://a:b:c/", "invalid host"},
  };
  for (const auto& [url, why] : cases) {
    auto parsed = parse_gateway_url(url);
    ASSERT_FALSE(parsed) << url;
    EXPECT_NE(parsed.error().message().find(why), std::string::npos) << url << ": " << parsed.error().message();
  }
}

}  // namespace
