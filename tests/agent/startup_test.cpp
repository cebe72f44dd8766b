#include "agent/startup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "gateway/tls_trust.h"

namespace fs = std::filesystem;
using namespace palix::agent;
using palix::EnvLookup;
namespace gateway = palix::gateway;

namespace {

constexpr const char* kTransportError = "remote PALIX Remote Control agent connections must use wss://";

EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(GatewayTransport, AcceptsTlsAndLoopbackOnly) {
  struct Case {
    const char* url;
    bool ok;
  };
  const Case cases[] = {
      {"wss://gateway.example/v1/agent/connect", true},
      {"wss://", true},
      {"ws://127.0.0.1:8787/v1/agent/connect", true},
      {"ws://localhost:8787/v1/agent/connect", true},
      {"ws://[::1]:8787/v1/agent/connect", true},
      {"ws://127.0.0.1:8787", true},
      {"ws://127.0.0.1:8787?x=a@b", true},  // '@' after the authority is not user information
      {"ws://127.0.0.1:8787/path@x", true},
      {"WSS://gateway.example/", false},
      {"ws://localhost/x", false},
      {"ws://gateway.example:8787/", false},
      {"ws://127.0.0.2:8787/", false},
      {"http://127.0.0.1:8787/", false},
      {" wss://gateway.example/", false},
      {"", false},
      // The prefix alone is not enough: the real host must be the loopback one.
      {"ws://127.0.0.1:8787@host.example:80/v1/agent/connect", false},
      {"ws://localhost:1@host.example/", false},
      {"ws://[::1]:80@[2001:db8::1]:80/", false},
      {"ws://127.0.0.1:80\\@host.example/", false},
      {"wss://gateway.example\\@other.example/", false},
      {"ws://127.0.0.1:80.host.example/", false},
      {"ws://127.0.0.1:80:90/", false},
      {"ws://127.0.0.1:8o/", false},
      // The port is required and must fit in 16 bits, as `palix` requires.
      {"ws://127.0.0.1:/v1/agent/connect", false},
      {"ws://localhost:?x", false},
      {"ws://[::1]:65536/", false},
      {"ws://127.0.0.1:123456/", false},
      {"ws://[::1]:65535/", true},
      // User information is refused for TLS addresses too.
      {"wss://user:secret@gateway.example/", false},
      {"wss://@gateway.example/", false},
  };
  for (const auto& c : cases) {
    auto result = validate_gateway_transport(c.url);
    EXPECT_EQ(result.has_value(), c.ok) << c.url;
    if (!result) {
      EXPECT_EQ(result.error().report(), std::string("Error: ") + kTransportError + "\n") << c.url;
    }
  }
}

TEST(EnvFlag, TrueOnlyForOneTrueOrYes) {
  struct Case {
    std::optional<std::string> value;
    bool expected;
  };
  const Case cases[] = {
      {"1", true},     {"true", true}, {"TRUE", true},         {"Yes", true},   {"YES", true}, {std::nullopt, false},
      {"", false},     {"0", false},   {"on", false},          {"2", false},    {" 1", false}, {"true\n", false},
      {"yes ", false}, {"y", false},   {"tru\xc3\xa9", false}, {"\xff", false},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> vars;
    if (c.value) vars["FLAG"] = *c.value;
    EXPECT_EQ(env_flag(env_of(vars), "FLAG"), c.expected) << (c.value ? *c.value : "<unset>");
  }
}

TEST(AllowedRoots, SplitAtEveryColon) {
  using V = std::vector<std::string>;
  EXPECT_EQ(split_allowed_roots("/a"), V{"/a"});
  EXPECT_EQ(split_allowed_roots("/a:/b c"), (V{"/a", "/b c"}));
  EXPECT_EQ(split_allowed_roots("/a:"), (V{"/a", ""}));
  EXPECT_EQ(split_allowed_roots(""), V{""});
  EXPECT_EQ(split_allowed_roots("::"), (V{"", "", ""}));
}

TEST(TlsTrust, EmptyValuesCountAsUnset) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::optional<std::string> file;
    std::optional<std::string> dir;
  };
  const std::vector<Case> cases = {
      {{}, std::nullopt, std::nullopt},
      {{{"SSL_CERT_FILE", ""}, {"SSL_CERT_DIR", ""}}, std::nullopt, std::nullopt},
      {{{"SSL_CERT_FILE", "/ca.pem"}}, "/ca.pem", std::nullopt},
      {{{"SSL_CERT_FILE", ""}, {"SSL_CERT_DIR", "/certs"}}, std::nullopt, "/certs"},
      {{{"SSL_CERT_FILE", "/ca.pem"}, {"SSL_CERT_DIR", "/certs"}}, "/ca.pem", "/certs"},
  };
  for (const auto& c : cases) {
    auto trust = gateway::tls_trust_override(env_of(c.vars));
    EXPECT_EQ(trust.cert_file, c.file);
    EXPECT_EQ(trust.cert_dir, c.dir);
    EXPECT_EQ(trust.replaces_system_roots(), c.file || c.dir);
  }
}

class AgentConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/palix-startup-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    base_ = {{"CORVANE_DEVICE_ID", "device-1"},
             {"CORVANE_IDENTITY_FILE", (dir_ / "state/device.key").string()},
             {"CORVANE_ALLOWED_ROOTS", dir_.string()}};
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  palix::Result<AgentConfig> read(std::map<std::string, std::string> overrides,
                                  std::initializer_list<const char*> removed = {}) {
    auto vars = base_;
    for (auto& [k, v] : overrides) vars[k] = v;
    for (const char* name : removed) vars.erase(name);
    return read_agent_config(env_of(vars));
  }
  fs::path dir_;
  std::map<std::string, std::string> base_;
};

TEST_F(AgentConfigTest, DefaultsFromTheThreeRequiredVariables) {
  auto config = read({});
  ASSERT_TRUE(config) << config.error().chain();
  EXPECT_EQ(config->gateway_url, "ws://127.0.0.1:8787/v1/agent/connect");
  EXPECT_EQ(config->device_id, "device-1");
  EXPECT_EQ(config->device_name, "device-1");
  EXPECT_FALSE(config->allow_mutations);
  EXPECT_FALSE(config->allow_execution);
  EXPECT_FALSE(config->pairing_code.has_value());
  EXPECT_TRUE(config->policy);
  EXPECT_TRUE(fs::exists(dir_ / "state/device.key"));
  EXPECT_TRUE(fs::exists(dir_ / "state/device.agent.lock"));
  EXPECT_GE(config->lock.fd(), 0);
}

TEST_F(AgentConfigTest, ReadsEveryVariable) {
  auto config = read({{"CORVANE_GATEWAY_WS", "wss://gateway.example/v1/agent/connect"},
                      {"CORVANE_DEVICE_NAME", "Work laptop"},
                      {"CORVANE_ALLOW_MUTATIONS", "TRUE"},
                      {"CORVANE_ALLOW_EXECUTION", "yes"},
                      {"CORVANE_PAIRING_CODE", ""}});
  ASSERT_TRUE(config) << config.error().chain();
  EXPECT_EQ(config->gateway_url, "wss://gateway.example/v1/agent/connect");
  EXPECT_EQ(config->device_name, "Work laptop");
  EXPECT_TRUE(config->allow_mutations);
  EXPECT_TRUE(config->allow_execution);
  ASSERT_TRUE(config->pairing_code.has_value());  // present but empty is still a code
  EXPECT_EQ(*config->pairing_code, "");
}

TEST_F(AgentConfigTest, InvalidUnicodeFallsBackOrFails) {
  // Gateway, name and pairing code fall back to their defaults.
  auto config =
      read({{"CORVANE_GATEWAY_WS", "wss://\xff"}, {"CORVANE_DEVICE_NAME", "\xc3"}, {"CORVANE_PAIRING_CODE", "\xfe"}});
  ASSERT_TRUE(config) << config.error().chain();
  EXPECT_EQ(config->gateway_url, "ws://127.0.0.1:8787/v1/agent/connect");
  EXPECT_EQ(config->device_name, "device-1");
  EXPECT_FALSE(config->pairing_code.has_value());

  // An empty device id is a device id.
  auto empty_id = read({{"CORVANE_DEVICE_ID", ""}, {"CORVANE_IDENTITY_FILE", (dir_ / "other.key").string()}});
  ASSERT_TRUE(empty_id);
  EXPECT_EQ(empty_id->device_id, "");
  EXPECT_EQ(empty_id->device_name, "");
}

TEST_F(AgentConfigTest, FailuresReportTheirChain) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> overrides;
    std::vector<const char*> removed;
    std::string report;
  };
  const std::vector<Case> cases = {
      {"missing device id",
       {},
       {"CORVANE_DEVICE_ID"},
       "Error: CORVANE_DEVICE_ID is required\n\nCaused by:\n    environment variable not found\n"},
      {"device id not unicode",
       {{"CORVANE_DEVICE_ID", "a\xff\"\xc3\xa9\xc3"}},
       {},
       "Error: CORVANE_DEVICE_ID is required\n\nCaused by:\n    environment variable was not valid unicode: "
       "\"a\\xFF\\\"\xc3\xa9\\xC3\"\n"},
      {"missing identity file", {}, {"CORVANE_IDENTITY_FILE"}, "Error: CORVANE_IDENTITY_FILE is required\n"},
      {"missing roots", {}, {"CORVANE_ALLOWED_ROOTS"}, "Error: CORVANE_ALLOWED_ROOTS is required\n"},
      {"root list ending in a colon",
       {{"CORVANE_ALLOWED_ROOTS", dir_.string() + ":"}},
       {},
       "Error: path must be absolute: \n"},
      {"relative root",
       {{"CORVANE_ALLOWED_ROOTS", "relative/dir"}},
       {},
       "Error: path must be absolute: relative/dir\n"},
      {"gateway prefix",
       {{"CORVANE_GATEWAY_WS", "WSS://gateway.example/"}},
       {},
       std::string("Error: ") + kTransportError + "\n"},
      {"gateway with user information",
       {{"CORVANE_GATEWAY_WS", "ws://127.0.0.1:8787@host.example:80/x"}},
       {},
       std::string("Error: ") + kTransportError + "\n"},
  };
  for (const auto& c : cases) {
    auto vars = base_;
    for (auto& [k, v] : c.overrides) vars[k] = v;
    for (const char* name : c.removed) vars.erase(name);
    auto config = read_agent_config(env_of(vars));
    ASSERT_FALSE(config) << c.name;
    EXPECT_EQ(config.error().report(), c.report) << c.name;
  }
}

TEST_F(AgentConfigTest, BadIdentityStopsStartUpWithItsCause) {
  fs::create_directory(dir_ / "state");
  fs::create_symlink(dir_ / "elsewhere.key", dir_ / "state/device.key");
  auto config = read({});
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().report(), "Error: identity path must be a regular file and not a symlink: " +
                                         (dir_ / "state/device.key").string() + "\n");
  // The identity step comes first: no lock file was made for it.
  EXPECT_FALSE(fs::exists(dir_ / "state/device.agent.lock"));
}

TEST_F(AgentConfigTest, SecondConfigForTheSameIdentityIsRefusedAfterLoadingIt) {
  auto first = read({});
  ASSERT_TRUE(first);
  auto second = read({});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().report(),
            "Error: another PALIX Remote Control agent is already running for this device; close the other session "
            "before starting another\n");
}

}  // namespace
