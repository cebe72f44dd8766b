// Building a configuration from options, the environment and the saved file,
// and the allowed-root validation.

#include "config/config_build.h"

#include <gtest/gtest.h>

#include "cli_test_support.h"
#include "common/text.h"

namespace palix::cli {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScopedCwd;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

const std::string kGatewayRule = "remote PALIX Remote Control gateway must use wss://";

std::string canonical_text(const fs::path& p) { return fs::canonical(p).string(); }

TEST(ValidateRoots, CanonicalDeduplicatedInFirstOrder) {
  TempDir dir;
  const fs::path a = dir.path() / "a";
  const fs::path b = dir.path() / "b";
  fs::create_directories(a);
  fs::create_directories(b);
  fs::create_directory_symlink(a, dir.path() / "link-to-a");

  // Five entries that name only two directories: b; a reached through a link, with a blank before
  // and a tab after; a itself; a reached as b/../a/.; and b with a trailing slash. The test
  // expects them reduced to b and then a, in the order each first appears.
  auto roots = validate_roots({b.string(), "  " + (dir.path() / "link-to-a").string() + "\t", a.string(),
                               (b / ".." / "a" / ".").string(), b.string() + "/"});
  ASSERT_TRUE(roots) << roots.error().chain();
  EXPECT_EQ(*roots, (std::vector<std::string>{canonical_text(b), canonical_text(a)}));
  // An empty list is valid and stays empty, so no root is invented when none is given.
  EXPECT_EQ(*validate_roots({}), std::vector<std::string>{});
}

TEST(ValidateRoots, RefusesAnythingButAnExistingAbsoluteDirectory) {
  TempDir dir;
  write_file(dir.path() / "file", "x");
  fs::create_symlink(dir.path() / "missing", dir.path() / "dangling");
  // A refused entry is shown after this prefix trimmed of surrounding blanks, so "  relative/dir
  // " reports relative/dir and a blank-only entry reports nothing.
  const std::string prefix = "allowed root must be an existing absolute directory: ";
  struct Case {
    std::vector<std::string> roots;
    std::string shown;
  };
  // Cases: the tilde is not expanded, relative and dot paths are refused, a missing path, a file
  // and a dangling link all fail, and an embedded NUL byte is echoed in the message as given.
  const std::vector<Case> cases = {
      {{"~/projects"}, "~/projects"},
      {{"  relative/dir  "}, "relative/dir"},
      {{"."}, "."},
      {{""}, ""},
      {{"   "}, ""},
      {{(dir.path() / "missing").string()}, (dir.path() / "missing").string()},
      {{(dir.path() / "file").string()}, (dir.path() / "file").string()},
      {{(dir.path() / "dangling").string()}, (dir.path() / "dangling").string()},
      {{dir.path().string() + std::string("\0x", 2)}, dir.path().string() + std::string("\0x", 2)},
      // The first bad entry stops the call.
      {{dir.path().string(), "bad", "/also/missing"}, "bad"},
  };
  // The full chain is compared, so any cause added under the top message would make a case fail.
  for (const auto& c : cases) {
    auto roots = validate_roots(c.roots);
    // PrintToString puts the whole input list into the failure output, including the list with
    // more than one entry.
    ASSERT_FALSE(roots) << ::testing::PrintToString(c.roots);
    EXPECT_EQ(roots.error().chain(), prefix + c.shown);
  }
}

// Each test gets a private HOME and working directory, and none of the
// variables that steer the build unless it sets them.
class BuildConfig : public ::testing::Test {
 protected:
  TempDir home_;
  TempDir work_;
  // Declared after home_ because its initializer reads home_.path(). Members are built in
  // declaration order, so moving this line up would read an unbuilt TempDir.
  ScopedEnv home_env_{"HOME", home_.path().string()};
  ScopedEnv api_{"CORVANE_API_ORIGIN", std::nullopt};
  ScopedEnv app_{"CORVANE_APP_ORIGIN", std::nullopt};
  ScopedEnv gateway_{"CORVANE_GATEWAY_WS", std::nullopt};
  // COMPUTERNAME is consulted before HOSTNAME for the device name, as
  // DeviceNameOfANewConfiguration shows, so both are cleared here.
  ScopedEnv computer_{"COMPUTERNAME", std::nullopt};
  ScopedEnv host_{"HOSTNAME", std::nullopt};
  // Comes after work_ for the same ordering reason, and it restores the previous working directory
  // when the fixture is destroyed.
  ScopedCwd cwd_{work_.path()};

  // The working directory is the only root, and all three flags are off.
  // ExistingConfigurationKeepsDeviceOriginsAndPreferences sets the first flag and gets
  // allow_mutations true.
  ConnectOptions at_work() const { return ConnectOptions{{work_.path().string()}, false, false, false}; }

  // Every field differs from the defaults, so a build that keeps a saved value can be told apart
  // from one that falls back. The API origin has capitals and a trailing slash to show that saved
  // origins are normalised. The root /gone is never expected back, because roots come from the
  // options.
  CliConfig saved() const {
    CliConfig c;
    c.api_origin = "https://API.saved.test/";
    c.app_origin = "https://app.saved.test";
    c.gateway_ws = "wss://gateway.saved.test/v1/agent/connect";
    c.device_id = "device-saved";
    c.device_name = "Saved Mac";
    c.allowed_roots = {"/gone"};
    c.allow_mutations = true;
    c.allow_execution = true;
    c.security_preferences = {false, false, false, false, false, true};
    return c;
  }
};

TEST_F(BuildConfig, NewConfigurationFromDefaults) {
  auto config = config_from_options({});
  ASSERT_TRUE(config) << config.error().chain();
  EXPECT_EQ(config->api_origin, default_api_origin());
  EXPECT_EQ(config->app_origin, default_app_origin());
  EXPECT_EQ(config->gateway_ws, default_gateway());
  EXPECT_EQ(config->allowed_roots, std::vector<std::string>{canonical_text(work_.path())});
  EXPECT_FALSE(config->allow_mutations);
  EXPECT_FALSE(config->allow_execution);
  EXPECT_EQ(config->security_preferences, SecurityPreferences{});
  EXPECT_EQ(config->device_name, "PALIX Remote Control macOS");
  // 43 characters: the 7 of "device-" followed by a 36-character hyphenated UUID.
  ASSERT_EQ(config->device_id.size(), 7u + 36u);
  EXPECT_TRUE(config->device_id.starts_with("device-"));
  // Index 21 is UUID position 14. That is the digit after eight hex digits, a hyphen, four hex
  // digits and a hyphen, which is where the version sits.
  EXPECT_EQ(config->device_id[7 + 14], '4');  // UUID version 4
  // A second build yields a different id, so the id is not a fixed function of the machine or the
  // options.
  EXPECT_NE(config_from_options({})->device_id, config->device_id);
  EXPECT_FALSE(fs::exists(home_.path() / "Library")) << "building never saves";
}

// The process enters the working directory through a link. The saved root must still be the link's
// target, which is why canonical_text(work_) is expected.
TEST_F(BuildConfig, WorkingDirectoryReachedThroughALinkIsSavedCanonical) {
  fs::create_directory_symlink(work_.path(), home_.path() / "via-link");
  ScopedCwd through_link(home_.path() / "via-link");
  auto config = config_from_options({});
  ASSERT_TRUE(config) << config.error().chain();
  EXPECT_EQ(config->allowed_roots, std::vector<std::string>{canonical_text(work_.path())});
}

TEST_F(BuildConfig, EnvironmentOriginsAndDerivedGateways) {
  struct Case {
    std::string api;
    std::string api_origin, gateway, error;
  };
  // In the first case, the origin is lowercased and loses its trailing slash. The derived gateway
  // keeps the host's case as given, maps https to wss and appends /v1/agent/connect. Plain http is
  // accepted here for loopback hosts with a port and maps to ws.
  const std::vector<Case> cases = {
      {"https://API.Example.com:8443/", "https://api.example.com:8443", "wss://API.Example.com:8443/v1/agent/connect",
       ""},
      {"http://localhost:8787", "http://localhost:8787", "ws://localhost:8787/v1/agent/connect", ""},
      {"http://[::1]:8787", "http://[::1]:8787", "ws://[::1]:8787/v1/agent/connect", ""},
      {"HTTPS://api.example.com", "https://api.example.com", default_gateway(), ""},
      // Accepted as an origin, but the derived gateway has no port.
      {"http://127.0.0.1", "", "", kGatewayRule},
      // The gateway is derived from the text as given, before trimming.
      {" https://api.example.com", "https://api.example.com", default_gateway(), ""},
      {"http://api.example.com", "", "",
       "CORVANE_API_ORIGIN must be an HTTPS origin without a path, query, fragment or credentials"},
      {"https://user:pw@api.example.com", "", "",
       "CORVANE_API_ORIGIN must be an HTTPS origin without a path, query, fragment or credentials"},
      {"https://api.example.com/base", "", "",
       "CORVANE_API_ORIGIN must be an HTTPS origin without a path, query, fragment or credentials"},
      {"https://api.example.com?", "", "",
       "CORVANE_API_ORIGIN must be an HTTPS origin without a path, query, fragment or credentials"},
      {"https://api.example.com#", "", "",
       "CORVANE_API_ORIGIN must be an HTTPS origin without a path, query, fragment or credentials"},
  };
  for (const auto& c : cases) {
    ScopedEnv api("CORVANE_API_ORIGIN", c.api);
    auto config = config_from_options(at_work());
    // An error case expects a failure with exactly that top message and then moves on without
    // checking any field.
    if (!c.error.empty()) {
      ASSERT_FALSE(config) << c.api;
      EXPECT_EQ(config.error().message(), c.error) << c.api;
      continue;
    }
    ASSERT_TRUE(config) << c.api << ": " << config.error().chain();
    EXPECT_EQ(config->api_origin, c.api_origin) << c.api;
    EXPECT_EQ(config->gateway_ws, c.gateway) << c.api;
  }

  // An empty CORVANE_APP_ORIGIN is not treated as unset: it fails the build with the app-origin
  // rule.
  ScopedEnv app("CORVANE_APP_ORIGIN", "");
  auto config = config_from_options(at_work());
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().message(), "CORVANE_APP_ORIGIN must be a valid HTTP(S) origin");
}

TEST_F(BuildConfig, GatewayVariableIsTakenAndChecked) {
  {
    // A gateway taken from the variable wins over one derived from the API origin. Plain ws is
    // accepted for a loopback address with a port and an arbitrary path.
    ScopedEnv gateway("CORVANE_GATEWAY_WS", "ws://127.0.0.1:9000/custom");
    ScopedEnv api("CORVANE_API_ORIGIN", "https://api.example.com");
    auto config = config_from_options(at_work());
    ASSERT_TRUE(config) << config.error().chain();
    EXPECT_EQ(config->gateway_ws, "ws://127.0.0.1:9000/custom");
  }
  // Refused values: plain ws to a named host; a userinfo part, so the real host is the one after
  // the @; and an empty value. Each gives the gateway rule alone, with no cause below it.
  for (const std::string bad :
       {"ws://gateway.example.com/v1/agent/connect", "ws://127.0.0.1:8787@evil.example/v1/agent/connect", ""}) {
    ScopedEnv gateway("CORVANE_GATEWAY_WS", bad);
    auto config = config_from_options(at_work());
    ASSERT_FALSE(config) << bad;
    EXPECT_EQ(config.error().chain(), kGatewayRule) << bad;
  }
}

TEST_F(BuildConfig, ExistingConfigurationKeepsDeviceOriginsAndPreferences) {
  // Saving first puts a file under the private HOME, so the build takes the path for an existing
  // configuration.
  ASSERT_TRUE(save_config(saved()));
  ScopedEnv api("CORVANE_API_ORIGIN", "https://new-api.example.com");
  auto config = config_from_options(at_work());
  ASSERT_TRUE(config) << config.error().chain();
  // The variable overrides the saved API origin, while the saved app origin and the saved gateway
  // are kept.
  EXPECT_EQ(config->api_origin, "https://new-api.example.com");
  EXPECT_EQ(config->app_origin, "https://app.saved.test");
  EXPECT_EQ(config->gateway_ws, "wss://gateway.saved.test/v1/agent/connect") << "a saved gateway stays";
  EXPECT_EQ(config->device_id, "device-saved");
  EXPECT_EQ(config->device_name, "Saved Mac");
  EXPECT_EQ(config->security_preferences, saved().security_preferences);
  // Roots and both permissions always come from the options.
  EXPECT_EQ(config->allowed_roots, std::vector<std::string>{canonical_text(work_.path())});
  EXPECT_FALSE(config->allow_mutations);
  EXPECT_FALSE(config->allow_execution);

  ScopedEnv no_api("CORVANE_API_ORIGIN", std::nullopt);
  // With the variable unset, the saved API origin is used. The first flag is set with an empty
  // root list, and only the origin and allow_mutations are checked.
  config = config_from_options(ConnectOptions{{}, true, false, false});
  ASSERT_TRUE(config);
  EXPECT_EQ(config->api_origin, "https://api.saved.test") << "saved origins are normalised";
  EXPECT_TRUE(config->allow_mutations);
}

TEST_F(BuildConfig, ExistingConfigurationThatCannotBeLoadedIsNeverOverwritten) {
  // The path the loader reads under HOME, spelled out so the test can write broken content
  // straight into it.
  const fs::path state = home_.path() / "Library" / "Application Support" / "PALIX Remote Control";
  const fs::path file = state / "config.json";
  fs::create_directories(state);
  const fs::path real = home_.path() / "real.json";
  ASSERT_TRUE(save_config(saved()));
  // The valid file is moved aside as real.json, to serve later as the target of a link.
  fs::rename(file, real);

  // A truncated object, an array of the wrong length and a wrong field type, each paired with the
  // reader's message up to its column.
  const std::vector<std::pair<std::string, std::string>> contents = {
      {"{\"device_id\":", "EOF while parsing a value at line 1"},
      {"[]", "invalid length 3, expected struct CliConfig with 9 elements at line 1"},
      {"{\"device_id\":1}", "invalid type: integer `1`, expected a string at line 1"},
  };
  for (const auto& [content, cause] : contents) {
    write_file(file, content);
    auto config = config_from_options(at_work());
    ASSERT_FALSE(config) << content;
    // The reader's message and line; the column is the reader's own business.
    EXPECT_TRUE(
        config.error().chain().starts_with("existing CLI configuration is invalid; refusing to overwrite it: "
                                           "PALIX Remote Control CLI config is invalid: " +
                                           cause + " column "))
        << config.error().chain();
    // The unreadable file is left byte for byte, so the build fails before any save happens.
    EXPECT_EQ(read_file(file), content);
  }

  // A link to a valid file exists, so it is loaded, and loading refuses it.
  fs::remove(file);
  // config.json becomes a link to a valid file. It exists, so the build tries to load it, and the
  // load's refusal becomes the cause under the overwrite message.
  fs::create_symlink(real, file);
  auto config = config_from_options(at_work());
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().chain(),
            "existing CLI configuration is invalid; refusing to overwrite it: "
            "CLI configuration must be a regular file, not a symlink or directory");
}

TEST_F(BuildConfig, DeviceNameOfANewConfiguration) {
  struct Case {
    std::optional<std::string> computer, host;
    std::string name;
  };
  const std::string fallback = "PALIX Remote Control macOS";
  const std::vector<Case> cases = {
      {"Desk", "ignored", "Desk"},
      {"  Desk \xE2\x80\x83", std::nullopt, "Desk"},
      {std::nullopt, "  box  ", "box"},
      {"   ", "box", fallback},  // a blank first choice does not fall through
      {"", "box", fallback},
      {std::nullopt, "\t", fallback},
      {std::nullopt, std::nullopt, fallback},
      {"bad\xFF", "box", "box"},  // not valid Unicode counts as unset
  };
  for (const auto& c : cases) {
    ScopedEnv computer("COMPUTERNAME", c.computer);
    ScopedEnv host("HOSTNAME", c.host);
    auto config = config_from_options(at_work());
    ASSERT_TRUE(config);
    // debug_quote shows the raw variable in failure output, or "<unset>" when it is absent.
    EXPECT_EQ(config->device_name, c.name) << text::debug_quote(c.computer.value_or("<unset>"));
  }
}

}  // namespace
}  // namespace palix::cli
