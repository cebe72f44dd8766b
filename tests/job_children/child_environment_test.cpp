/*
 * Tests that protect_child_environment, under the public_enforced and standard profiles, gives the
 * command an explicit copy of this process's variables. The copy drops entries whose name looks
 * sensitive or whose value holds a secret, even when the name or value is not valid UTF-8. Under
 * the developer profile it leaves the environment unset, so the child inherits everything.
 * ScopedEnv sets the test variables before the call and unsets them in its destructor, so later
 * tests do not see them.
 */
#include "job_children/child_environment.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "secret_pieces.h"

namespace {

using palix::protocol::JobSecurityPolicy;
using palix::protocol::SecurityProfile;

// Sets variables in this process for one test and removes them afterwards.
class ScopedEnv {
 public:
  // The third argument 1 overwrites an existing value; the destructor then unsets the name rather
  // than restoring any earlier value.
  void set(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
    names_.push_back(name);
  }
  ~ScopedEnv() {
    for (const auto& n : names_) ::unsetenv(n.c_str());
  }

 private:
  std::vector<std::string> names_;
};

bool has(const palix::child::Command& command, const std::string& name) {
  // An unset environment counts as not having the variable, so it is checked before dereferencing.
  return command.environment && command.environment->get(name).has_value();
}

TEST(ChildEnvironment, RemovesSensitiveNamesAndSecretValuesOnly) {
  const std::string bad_name = "PALIX_T\xff_NAME";
  const std::string bad_value = "\xff\xfe not text";
  ScopedEnv env;
  // The value is empty, so its removal can only come from the name.
  env.set("PALIX_TEST_API_TOKEN", "");                          // sensitive name, empty value
  env.set("PALIX_TEST_PLAIN", palix::testing::sample_token());  // innocuous name, secret value
  env.set(bad_name, palix::testing::sample_token());            // name not UTF-8, secret value
  env.set("PALIX_T\xfe_OTHER", "harmless");                     // name not UTF-8, clean value
  env.set("PALIX_TEST_BYTES", bad_value);                       // value not UTF-8, innocuous name
  env.set("PALIX_TEST_PASSWORD", bad_value);                    // value not UTF-8, sensitive name
  env.set("PALIX_TEST_KEEP", "hello world");

  for (auto profile : {SecurityProfile::public_enforced, SecurityProfile::standard}) {
    palix::child::Command command;
    palix::job_children::protect_child_environment(command, JobSecurityPolicy{.profile = profile});
    ASSERT_TRUE(command.environment);
    EXPECT_FALSE(has(command, "PALIX_TEST_API_TOKEN"));
    EXPECT_FALSE(has(command, "PALIX_TEST_PLAIN"));
    EXPECT_FALSE(has(command, bad_name));
    EXPECT_EQ(command.environment->get("PALIX_T\xfe_OTHER"), "harmless");
    // Invalid value bytes alone do not cause removal; the same value under a sensitive name on the
    // next check is dropped.
    EXPECT_EQ(command.environment->get("PALIX_TEST_BYTES"), bad_value);
    EXPECT_FALSE(has(command, "PALIX_TEST_PASSWORD"));
    EXPECT_EQ(command.environment->get("PALIX_TEST_KEEP"), "hello world");
    // Nothing is added or changed.
    const auto own = palix::child::Environment::inherit();
    // Each kept entry is compared with a fresh snapshot of this process's environment, so any
    // rewritten value or invented name fails here.
    for (const auto& [name, value] : command.environment->variables()) EXPECT_EQ(own.get(name), value) << name;
  }
}

TEST(ChildEnvironment, DeveloperChildSeesEverything) {
  ScopedEnv env;
  env.set("PALIX_TEST_PLAIN", palix::testing::sample_token());
  palix::child::Command command;
  palix::job_children::protect_child_environment(command, JobSecurityPolicy{.profile = SecurityProfile::developer});
  EXPECT_FALSE(command.environment);  // inherited whole
}

}  // namespace
