#include "gateway/gateway_transport.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <filesystem>

#include "test_gateway.h"
#include "test_pki.h"

using namespace std::chrono_literals;
using palix::gateway::connect_gateway;
using palix::gateway::GatewayTransport;
using palix::gateway::parse_gateway_url;
using palix::testing::TestGateway;

namespace {

namespace asio = boost::asio;

struct Outcome {
  palix::Result<void> connected;
  std::string challenge;  // the gateway's first message after a fake identify
  std::chrono::steady_clock::duration took;
};

asio::awaitable<Outcome> connect_and_identify(std::string url, std::chrono::milliseconds timeout,
                                              palix::gateway::TlsClientContext& tls) {
  Outcome out;
  auto start = std::chrono::steady_clock::now();
  auto parsed = parse_gateway_url(url);
  if (!parsed) {
    out.connected = palix::fail(parsed.error());
    co_return out;
  }
  std::function<void()> abort_hook;
  auto transport = co_await connect_gateway(co_await asio::this_coro::executor, *parsed, timeout, tls, abort_hook);
  out.took = std::chrono::steady_clock::now() - start;
  if (!transport) {
    out.connected = palix::fail(transport.error());
    co_return out;
  }
  auto ec = co_await (*transport)->write_text(R"({"type":"identify","payload":{"device_id":"d","public_key":"k"}})");
  if (!ec) {
    auto [rec, message] = co_await (*transport)->read();
    if (!rec && message.text) out.challenge = message.data;
  }
  co_return out;
}

Outcome run_connect(const std::string& url, std::chrono::milliseconds timeout, palix::gateway::TlsClientContext& tls) {
  asio::io_context io;
  auto future = asio::co_spawn(io, connect_and_identify(url, timeout, tls), asio::use_future);
  io.run();
  return future.get();
}

Outcome run_connect(const std::string& url, std::chrono::milliseconds timeout = 10s,
                    palix::gateway::TlsTrustOverride trust = {}) {
  palix::gateway::TlsClientContext tls(std::move(trust));
  return run_connect(url, timeout, tls);
}

class TempDir {
 public:
  TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "palix-tls-XXXXXX").string();
    path = ::mkdtemp(templ.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string path;
};

TEST(GatewayTransport, PlainConnectionReachesTheHandshake) {
  auto gateway = TestGateway::start();
  ASSERT_TRUE(gateway);
  auto out = run_connect(gateway->url());
  ASSERT_TRUE(out.connected) << out.connected.error().chain();
  EXPECT_NE(out.challenge.find(R"("type":"challenge")"), std::string::npos) << out.challenge;
  auto connection = gateway->wait_connection(1s);
  ASSERT_TRUE(connection);
  EXPECT_EQ(connection->request_target(), "/v1/agent/connect");
}

TEST(GatewayTransport, RefusedConnectionFailsAtOnce) {
  // A port that was just free: nothing listens there.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  auto out = run_connect("ws://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/v1/agent/connect");
  ASSERT_FALSE(out.connected);
  EXPECT_NE(out.connected.error().message().find("Connection refused"), std::string::npos)
      << out.connected.error().chain();
  EXPECT_LT(out.took, 2s);
}

TEST(GatewayTransport, SilentServerTimesOut) {
  // Accepts TCP (in the kernel backlog) but never answers the upgrade.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  auto out = run_connect("ws://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/", 300ms);
  ::close(fd);
  ASSERT_FALSE(out.connected);
  EXPECT_EQ(out.connected.error().message(), "gateway connection attempt timed out");
  EXPECT_GE(out.took, 300ms);
  EXPECT_LT(out.took, 3s);
}

// TLS: the gateway's certificate is checked against the trust anchors and the host name.
TEST(GatewayTransport, TlsTrustAndHostName) {
  TempDir dir;
  std::filesystem::create_directories(dir.path + "/good");
  std::filesystem::create_directories(dir.path + "/other");
  auto good = palix::testing::make_test_pki(dir.path + "/good", {"DNS:localhost", "IP:127.0.0.1"});
  ASSERT_TRUE(good) << good.error().chain();
  auto other = palix::testing::make_test_pki(dir.path + "/other", {"DNS:gateway.invalid"});
  ASSERT_TRUE(other) << other.error().chain();
  std::filesystem::create_directories(dir.path + "/cadir");
  std::filesystem::copy_file(good->ca_cert, dir.path + "/cadir/any-name.crt");

  struct Case {
    std::string name;
    const palix::testing::TestPki* served;
    std::string host;
    std::string cert_file;  // SSL_CERT_FILE ("" = unset)
    std::string cert_dir;   // SSL_CERT_DIR ("" = unset)
    std::string error;      // expected part of the error; empty = accepted
  };
  const std::vector<Case> cases = {
      {"test CA, name matches", &*good, "localhost", good->ca_cert, "", ""},
      {"test CA, IP matches IP SAN", &*good, "127.0.0.1", good->ca_cert, "", ""},
      {"test CA from a directory of any file names", &*good, "localhost", "", dir.path + "/cadir", ""},
      {"system roots only", &*good, "localhost", "", "", "certificate verify failed"},
      {"unrelated CA", &*good, "localhost", other->ca_cert, "", "certificate verify failed"},
      {"wrong host name", &*other, "localhost", other->ca_cert, "", "certificate verify failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    palix::testing::TestGatewayOptions options;
    options.tls_cert_file = c.served->server_cert;
    options.tls_key_file = c.served->server_key;
    auto gateway = TestGateway::start(options);
    ASSERT_TRUE(gateway);
    // Empty counts as unset, as start-up reads the variables.
    auto trust = palix::gateway::tls_trust_override([&](std::string_view name) -> std::optional<std::string> {
      return name == "SSL_CERT_FILE" ? c.cert_file : c.cert_dir;
    });
    auto out = run_connect(gateway->url(c.host), 10s, trust);
    if (c.error.empty()) {
      ASSERT_TRUE(out.connected) << out.connected.error().chain();
      EXPECT_NE(out.challenge.find("challenge"), std::string::npos);
    } else {
      ASSERT_FALSE(out.connected);
      EXPECT_NE(out.connected.error().message().find(c.error), std::string::npos) << out.connected.error().chain();
    }
  }
}

// The trust anchors are read once and kept: a later connection through the
// same context does not read them again.
TEST(GatewayTransport, TrustAnchorsAreLoadedOnceForEveryConnection) {
  TempDir dir;
  auto pki = palix::testing::make_test_pki(dir.path, {"DNS:localhost"});
  ASSERT_TRUE(pki) << pki.error().chain();
  const std::string ca_copy = dir.path + "/ca-copy.pem";
  std::filesystem::copy_file(pki->ca_cert, ca_copy);
  palix::testing::TestGatewayOptions options;
  options.tls_cert_file = pki->server_cert;
  options.tls_key_file = pki->server_key;
  auto gateway = TestGateway::start(options);
  ASSERT_TRUE(gateway);

  palix::gateway::TlsClientContext tls(palix::gateway::TlsTrustOverride{.cert_file = ca_copy, .cert_dir = {}});
  auto first = run_connect(gateway->url("localhost"), 10s, tls);
  ASSERT_TRUE(first.connected) << first.connected.error().chain();
  std::filesystem::remove(ca_copy);
  auto second = run_connect(gateway->url("localhost"), 10s, tls);
  ASSERT_TRUE(second.connected) << second.connected.error().chain();

  // A fresh context reads the (now missing) file and fails.
  auto fresh = run_connect(gateway->url("localhost"), 10s, palix::gateway::TlsTrustOverride{.cert_file = ca_copy});
  ASSERT_FALSE(fresh.connected);
  EXPECT_NE(fresh.connected.error().chain().find("failed to read SSL_CERT_FILE"), std::string::npos)
      << fresh.connected.error().chain();
}

}  // namespace
