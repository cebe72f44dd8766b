/*
 * Checks HttpClient and proxy_from_environment. The proxy choice is derived from environment
 * variables through an EnvLookup. The client sends one request per send call against
 * TestPairingServer instances, returning any HTTP status as a response and transport or build
 * problems as errors whose messages name the URL. Tests that contact a server first clear the
 * proxy variables with NoProxyEnvironment so the process environment cannot route them elsewhere;
 * proxy tests then set one variable at a time.
 */
#include "pairing/http_client.h"

#include <gtest/gtest.h>

#include <map>

#include "cli_test_support.h"
#include "test_pairing_server.h"

namespace palix::cli {
namespace {

using palix::testing::HttpAnswer;
using palix::testing::json_answer;
using palix::testing::TestPairingServer;
using testing::ScopedEnv;

// REQUEST_METHOD is listed because its presence changes whether upper-case HTTP_PROXY is used, as
// the CGI cases below show.
constexpr const char* kProxyVariables[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",   "ALL_PROXY",
                                           "all_proxy",  "NO_PROXY",   "no_proxy",    "REQUEST_METHOD"};

// Clears every proxy variable of the test process for the test's duration.
class NoProxyEnvironment {
 public:
  NoProxyEnvironment() {
    // Each ScopedEnv made with nullopt unsets one name for as long as this object lives.
    for (const char* name : kProxyVariables) cleared_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
  }

 private:
  std::vector<std::unique_ptr<ScopedEnv>> cleared_;
};

HttpClient make_client() {
  auto client = HttpClient::create({.user_agent = "palix/test"});
  EXPECT_TRUE(client.has_value());
  return std::move(*client);
}

// Scheme-specific variables win over ALL_PROXY, and the upper-case spelling is checked before the
// lower-case one, with an empty value counting as unset. HTTP_PROXY never serves https. The bypass
// list from NO_PROXY or no_proxy is returned even when no proxy is set. Expected values are the
// proxy URL, then the bypass list, empty when absent.
TEST(ProxyFromEnvironment, ChoosesByScheme_UpperCaseFirst_AllProxyAsFallback) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string scheme;
    ProxyChoice expected;
  };
  const std::vector<Case> cases = {
      {{}, "https", {}},
      {{{"HTTPS_PROXY", "http://up:1"}}, "https", {"http://up:1", ""}},
      {{{"https_proxy", "http://low:1"}}, "https", {"http://low:1", ""}},
      {{{"HTTPS_PROXY", "http://up:1"}, {"https_proxy", "http://low:1"}}, "https", {"http://up:1", ""}},
      {{{"HTTP_PROXY", "http://plain:1"}}, "https", {}},
      {{{"HTTP_PROXY", "http://plain:1"}}, "http", {"http://plain:1", ""}},
      {{{"http_proxy", "http://plain:2"}}, "http", {"http://plain:2", ""}},
      {{{"ALL_PROXY", "socks5://all:1"}}, "https", {"socks5://all:1", ""}},
      {{{"all_proxy", "socks5://all:2"}}, "http", {"socks5://all:2", ""}},
      {{{"ALL_PROXY", "socks5://all:1"}, {"HTTPS_PROXY", "http://up:1"}}, "https", {"http://up:1", ""}},
      {{{"HTTPS_PROXY", ""}, {"https_proxy", "http://low:1"}}, "https", {"http://low:1", ""}},
      {{{"HTTPS_PROXY", "http://up:1"}, {"NO_PROXY", "example.com"}}, "https", {"http://up:1", "example.com"}},
      {{{"no_proxy", "*"}}, "https", {"", "*"}},
      // In a CGI request the upper-case HTTP_PROXY may come from the client.
      {{{"HTTP_PROXY", "http://evil:1"}, {"REQUEST_METHOD", "GET"}}, "http", {}},
      {{{"http_proxy", "http://plain:2"}, {"REQUEST_METHOD", "GET"}}, "http", {"http://plain:2", ""}},
  };
  for (const auto& c : cases) {
    // Serves only the case's own map, so the real process environment plays no part.
    const palix::EnvLookup env = [&](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(std::string(name));
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(proxy_from_environment(c.scheme, env), c.expected) << c.scheme << " " << c.env.size();
  }
}

TEST(HttpClient, SendsMethodHeadersBodyAndUserAgent_ReturnsAnyStatus) {
  NoProxyEnvironment no_proxy;
  auto server = TestPairingServer::start();
  ASSERT_TRUE(server);
  server->on("/post", {json_answer(201, R"({"ok":true})")});
  server->on("/get", {HttpAnswer{.status = 503, .headers = {{"Retry-After", "  7 "}}, .body = "busy"}});
  auto client = make_client();

  auto posted = client.send({.method = "POST", .url = server->origin() + "/post", .json_body = R"({"a":1})"});
  ASSERT_TRUE(posted) << posted.error().chain();
  // A 201 and a 503 both come back as responses, not errors.
  EXPECT_EQ(posted->status, 201);
  EXPECT_EQ(posted->body, R"({"ok":true})");
  EXPECT_FALSE(posted->body_error);

  auto got = client.send({.method = "GET", .url = server->origin() + "/get", .headers = {{"x-test", "v"}}});
  ASSERT_TRUE(got) << got.error().chain();
  EXPECT_EQ(got->status, 503);
  // header() trims surrounding spaces and matches names regardless of case: "  7 " sent as
  // Retry-After reads back as "7" under retry-after.
  EXPECT_EQ(got->header("retry-after"), "7");
  EXPECT_EQ(got->body, "busy");

  const auto requests = server->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, R"({"a":1})");
  // Content-Type application/json is added only when json_body is given; the GET below has none.
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_EQ(requests[0].header("user-agent"), "palix/test");
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].header("x-test"), "v");
  EXPECT_EQ(requests[1].header("content-type"), std::nullopt);
}

// For each redirect status the client returns the 3xx response itself, so the pairing token header
// never reaches the Location host, whose request log stays empty.
TEST(HttpClient, DoesNotFollowRedirects_SoATokenHeaderNeverReachesAnotherOrigin) {
  NoProxyEnvironment no_proxy;
  auto server = TestPairingServer::start();
  auto elsewhere = TestPairingServer::start();
  ASSERT_TRUE(server && elsewhere);
  elsewhere->on("/", {json_answer(200, "{}")});
  for (const int status : {301, 302, 303, 307, 308}) {
    server->on("/poll", {HttpAnswer{.status = status, .headers = {{"Location", elsewhere->origin() + "/steal"}}}});
    auto client = make_client();
    auto response =
        client.send({.method = "GET", .url = server->origin() + "/poll", .headers = {{"x-palix-pairing-token", "t"}}});
    ASSERT_TRUE(response) << response.error().chain();
    EXPECT_EQ(response->status, status);
  }
  EXPECT_TRUE(elsewhere->requests().empty());
}

TEST(HttpClient, HonoursProxyVariablesInBothCases) {
  auto proxy = TestPairingServer::start();
  ASSERT_TRUE(proxy);
  proxy->on("", {json_answer(200, "{}")});
  size_t expected_requests = 0;
  // Each round clears all proxy variables, sets just one, and builds a fresh client after the
  // variable is set.
  for (const char* name : {"HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
    NoProxyEnvironment clean;
    ScopedEnv set(name, proxy->origin());
    auto client = make_client();
    // The host does not exist: only a proxy can answer.
    auto response = client.send({.method = "GET", .url = "http://pairing.invalid/v1/x"});
    ASSERT_TRUE(response) << name << ": " << response.error().chain();
    EXPECT_EQ(response->status, 200) << name;
    const auto requests = proxy->requests();
    ASSERT_EQ(requests.size(), ++expected_requests) << name;
    // A request through an HTTP proxy carries the absolute URL as its target; expected_requests
    // grows by one per round because the same proxy serves all four.
    EXPECT_EQ(requests.back().target, "http://pairing.invalid/v1/x") << name;
  }
}

TEST(HttpClient, HttpsProxyInUpperCaseCarriesTheTunnel) {
  NoProxyEnvironment clean;
  auto proxy = TestPairingServer::start();
  ASSERT_TRUE(proxy);
  proxy->on("", {HttpAnswer{.status = 403}});
  ScopedEnv set("HTTPS_PROXY", proxy->origin());
  auto client = make_client();
  // For https the client asks the proxy for a CONNECT tunnel to the host on port 443. The proxy
  // refuses with 403, so the send fails with the URL in its message.
  auto response = client.send({.method = "GET", .url = "https://pairing.invalid/v1/x"});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message(), "error sending request for url (https://pairing.invalid/v1/x)");
  const auto requests = proxy->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "CONNECT");
  EXPECT_EQ(requests[0].target, "pairing.invalid:443");
}

TEST(HttpClient, NoProxyInEitherCaseBypassesTheProxy) {
  auto proxy = TestPairingServer::start();
  auto server = TestPairingServer::start();
  ASSERT_TRUE(proxy && server);
  server->on("/", {json_answer(200, "{}")});
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    NoProxyEnvironment clean;
    ScopedEnv set("HTTP_PROXY", proxy->origin());
    ScopedEnv bypass(name, "127.0.0.1");
    auto client = make_client();
    auto response = client.send({.method = "GET", .url = server->origin() + "/direct"});
    ASSERT_TRUE(response) << response.error().chain();
    EXPECT_EQ(response->status, 200);
  }
  EXPECT_EQ(server->requests().size(), 2u);
  EXPECT_TRUE(proxy->requests().empty());
}

TEST(HttpClient, TransportFailuresNameTheUrl) {
  NoProxyEnvironment no_proxy;
  auto server = TestPairingServer::start();
  ASSERT_TRUE(server);
  server->on("/silent", {HttpAnswer{.action = HttpAnswer::Action::close_silent}});
  server->on("/short", {HttpAnswer{.action = HttpAnswer::Action::truncated, .status = 200, .body = "{\"sta"}});
  server->on("/huge", {json_answer(200, std::string(2048, 'x'))});
  // The 1024-byte cap is below the 2048-byte /huge body, so that response reports a body error.
  auto client = HttpClient::create({.user_agent = "palix/test", .max_body_bytes = 1024});
  ASSERT_TRUE(client);

  const std::string silent = server->origin() + "/silent";
  auto closed = client->send({.url = silent});
  // A connection closed with no reply fails the whole send, with exactly one underlying cause
  // beneath the URL message.
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "error sending request for url (" + silent + ")");
  EXPECT_EQ(closed.error().causes().size(), 1u);

  const std::string short_url = server->origin() + "/short";
  auto truncated = client->send({.url = short_url});
  ASSERT_TRUE(truncated) << truncated.error().chain();
  // A truncated or oversized body still yields a response with its status; the failure is kept in
  // body_error rather than failing send.
  ASSERT_TRUE(truncated->body_error);
  EXPECT_EQ(truncated->body_error->message(), "request or response body error for url (" + short_url + ")");

  auto huge = client->send({.url = server->origin() + "/huge"});
  ASSERT_TRUE(huge) << huge.error().chain();
  ASSERT_TRUE(huge->body_error);
  EXPECT_EQ(huge->body_error->chain(),
            "request or response body error for url (" + server->origin() + "/huge): response body exceeds 1024 bytes");

  // A port nothing listens on: the server's own, after it has gone.
  const std::string gone = server->origin() + "/gone";
  // Dropping the server frees its port, so the next send finds nothing listening.
  server.reset();
  auto refused = client->send({.url = gone});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "error sending request for url (" + gone + ")");

  // Text that is not a URL, and a non-HTTP scheme, fail with "builder error" before any
  // connection.
  auto unparsable = client->send({.url = "not a url"});
  ASSERT_FALSE(unparsable);
  EXPECT_EQ(unparsable.error().message(), "builder error");
  auto other_scheme = client->send({.url = "file:///etc/passwd"});
  ASSERT_FALSE(other_scheme);
  EXPECT_EQ(other_scheme.error().message(), "builder error");
}

}  // namespace
}  // namespace palix::cli
