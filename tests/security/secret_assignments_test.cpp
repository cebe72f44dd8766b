#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "common/text.h"
#include "security/secrets.h"

namespace palix::secrets {
namespace {

TEST(SecretKeys, NormalizeKeyKeepsTheLastWordWithoutDecoration) {
  struct Case {
    std::string key, normalized;
  };
  std::vector<Case> cases = {
      {"  \"DB-Password\" ", "db_password"},
      {"export API_KEY", "api_key"},
      {"{\"token\"", "token"},
      {"__secret?", "secret"},
      {"'pass-word'", "pass_word"},
      {"\xC2\xA0Token\xE2\x80\x83", "token"},  // Unicode spaces trimmed
      {"const  auth_token?? ", "auth_token"},
      {"--Client-Secret", "client_secret"},
      {"", ""},
      {"\"\"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_key(c.key), c.normalized) << text::debug_quote(c.key);
  EXPECT_EQ(compact_key("X-Api.Key_2\xC3\xA9"), "xapikey2");
}

TEST(SecretKeys, SensitiveKeysEndWithACredentialWord) {
  for (const char* key : {"password", "db_password", "github_token", "x_api_key", "clientsecret", "client_secret",
                          "pwd", "aws_secret_access_key", "kube_client_key_data", "otp", "pairing_code", "jwt",
                          "pass_phrase", "signing_key", "auth_ident"})
    EXPECT_TRUE(is_sensitive_key(key)) << key;
  for (const char* key :
       {"pwd_file", "tokens", "pin", "", "password_hint", "auth", "key", "code", "tokenizer", "secret_name"})
    EXPECT_FALSE(is_sensitive_key(key)) << key;
}

TEST(SecretKeys, SafePlaceholders) {
  for (const char* value : {"", "   ", "None", "NULL", "undefined", "${{ secrets.TOKEN }}", "${TOKEN}", "${a.b:c-d}",
                            "{{ token }}", "$TOKEN", "$1", "<token>", "<a>", "xxxx", "Your-Token", "****", " REDACTED ",
                            "not-a-real-secret", " YOUR-REFRESH-TOKEN\t"})
    EXPECT_TRUE(is_safe_placeholder(value)) << value;
  // Template forms whose inside fails their test fall through and are not placeholders.
  for (const char* value : {"${a b}", "${{}}", "{{}}", "{{ a}b }}", "${{ a{b }}", "$", "$a-b", "<>", "hunter2", "xxxxx",
                            "your_token", "nil", "<token", "${TOKEN", "$TOKEN}"})
    EXPECT_FALSE(is_safe_placeholder(value)) << value;
}

TEST(SecretKeys, PrefixedStringLiterals) {
  for (const char* value : {"r\"x\"", "  RB\"x\"", "@\"x\"", "br#\"x\"#", "f\"{a}\"", "U\"", "rf\"x\""})
    EXPECT_TRUE(looks_like_prefixed_string_literal(value)) << value;
  for (const char* value : {"\"x\"", "r", "x\"y\"", "rx\"", "r'x'", "", "b#\"x\"", "read(\"x\")"})
    EXPECT_FALSE(looks_like_prefixed_string_literal(value)) << value;
}

TEST(SecretKeys, SensitiveEnvironmentNames) {
  for (const char* name :
       {"GITHUB_TOKEN", "AWS_SECRET_ACCESS_KEY", "SESSION_COOKIE", "MY_CREDENTIALS_PATH", "SSH_AUTH_SOCK", "kubeconfig",
        "GOOGLE_APPLICATION_CREDENTIALS", "GIT_ASKPASS", "NPM_CONFIG_USERCONFIG",
        "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "DB_PASSWORD", "ssh-auth-sock", "NETRC"})
    EXPECT_TRUE(is_sensitive_environment_name(name)) << name;
  for (const char* name : {"PATH", "HOME", "TOKENIZER", "SHELL", "LANG", "SSH_CONNECTION", "EDITOR", "AUTH"})
    EXPECT_FALSE(is_sensitive_environment_name(name)) << name;
}

TEST(SecretAssignments, RuleStepsForOneCandidate) {
  struct Case {
    std::string key, sep, value;
    std::optional<std::string> path;
    bool secret;
  };
  std::vector<Case> cases = {
      {"password", "=", "hunter2x", std::nullopt, true},
      {"password", "=", "hunter2x", "/a/app.py", false},
      {"password", ":=", "hunter2x", "/a/main.go", false},
      {"password", ":=", "\"hunter2x\"", "/a/main.go", true},
      {"PASSWORD", "=", "hunter2x", "/a/app.py", true},
      {"DB_PASS_WORD", "=", "hunter2x", "/a/app.py", true},
      {"password", "=", "12345678", "/a/app.py", true},  // digits alone are a literal
      {"password", "=", " hunter2x , ", std::nullopt, true},
      {"password", "=", ",;", std::nullopt, false},
      {"password", "=", "\"unterminated", std::nullopt, false},
      {"password", "=", "\"\"", std::nullopt, false},
      {"password", "=", "'xxxx'", std::nullopt, false},
      {"password", "=", "`hunter2x`", "/a/app.js", true},
      {"password", "=", "getEnv(\"P\")", std::nullopt, false},
      {"password", "=", "std::env::var(\"P\")", std::nullopt, false},
      {"password", "=", "\"process.env.P\"", std::nullopt, true},  // quoted wins before the marker test
      {"username", "=", "alice", std::nullopt, false},
      {"auth", "=", "dXNlcjpw", "/home/u/.npmrc", true},
      {"auth", "=", "dXNlcjpw", "C:\\Users\\u\\.docker\\config.json", true},
      {"auth", "=", "dXNlcjpw", "/home/u/.npmrc.bak", false},
      {"auth", "=", "dXNlcjpw", std::nullopt, false},
      {"mfa_code", "=", "123456", "/a/app.py", true},
      {"mfa_code", "=", "\"1234567\"", std::nullopt, true},
      {"mfa_code", "=", "12345", std::nullopt, false},
      {"MFA_CODE", "=", "abcdef", std::nullopt, false},
      {"verification_code", ":", "00000000", std::nullopt, true},
      {"github-token", "=", "{ version = \"1\" }", "/p/Cargo.toml", false},
      {"github-token", "=", "{ \"default-features\" = false }", "/p/Cargo.toml", false},
      {"github-token", "=", "{ name = \"x\" }", "/p/Cargo.toml", true},
      {"token", ":", "\"abc\"", "/a/x.ts", true},
      {"token", ":", "abc", "/a/x.TS", false},
      {"token", ":", "b\"abc\"", "/a/x.py", true},
      {"token", ":", "abc", "/a/x.tsx.bak", true},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> path;
    if (c.path) path = *c.path;
    EXPECT_EQ(assignment_is_secret(c.key, c.sep, c.value, path), c.secret)
        << c.key << " " << c.sep << " " << text::debug_quote(c.value) << " at " << c.path.value_or("(none)");
  }
}

TEST(SecretAssignments, CodeReferencesNeedASourceFileExtension) {
  EXPECT_TRUE(looks_like_code_reference("config.password", "/a/app.py"));
  EXPECT_TRUE(looks_like_code_reference("x", "/a/b.SWIFT"));
  EXPECT_TRUE(looks_like_code_reference("x", "/a/b.kts/"));
  EXPECT_FALSE(looks_like_code_reference("123", "/a/app.py"));
  EXPECT_FALSE(looks_like_code_reference("r\"x\"", "/a/app.rs"));
  EXPECT_FALSE(looks_like_code_reference("x", "/a/.py"));
  EXPECT_FALSE(looks_like_code_reference("x", "/a/app.yaml"));
  EXPECT_FALSE(looks_like_code_reference("x", "/a/app"));
  EXPECT_FALSE(looks_like_code_reference("x", ""));
}

}  // namespace
}  // namespace palix::secrets

namespace palix::secrets {
namespace {

using Triple = std::tuple<std::string, std::string, std::string>;

std::vector<Triple> candidates_by_re2(const RE2& re, std::string_view text) {
  std::vector<Triple> out;
  re2::StringPiece whole(text.data(), text.size());
  re2::StringPiece g[4];
  size_t pos = 0;
  while (pos < text.size() && re.Match(whole, pos, text.size(), RE2::UNANCHORED, g, 4)) {
    out.emplace_back(std::string(g[1]), std::string(g[2]), std::string(g[3]));
    pos = static_cast<size_t>(g[0].data() + g[0].size() - text.data());
  }
  return out;
}

std::vector<Triple> candidates_by_scanner(std::string_view text) {
  std::vector<Triple> out;
  size_t pos = 0;
  while (auto c = detail::next_assignment_candidate(text, pos)) {
    out.emplace_back(std::string(c->key), std::string(c->sep), std::string(c->value));
    pos = static_cast<size_t>(c->value.data() + c->value.size() - text.data());
  }
  return out;
}

// The scanner stands in for the candidate expression on the hot path: it must
// find exactly the matches RE2 finds, in the same order.
TEST(SecretAssignments, CandidateScannerAgreesWithTheExpression) {
  RE2 re(detail::assignment_candidate_pattern());
  ASSERT_TRUE(re.ok()) << re.error();
  std::vector<std::string> texts = {
      "password=hunter2",
      "a:=b",
      "a:=\n",
      "a:= ,",
      "a = ,b",
      "a=  \"x\"  ",
      "\"key\": \"value\", 'k2': 'v2'",
      "\"a'b\"=c",
      "'k\" = `tick` rest",
      "x = \"unterminated, y = 2",
      "std::string s = std::move(t);",
      "a.b-c_d9 : value}",
      "9a=b _=c -d=e",
      "a\t=\t\t;",
      "a=\r\nb=c",
      "{ version = \"1\" }",
      "k=v;k2=v2]k3=v3",
      "a\"=b",
      "\"\"a=b",
      "::=:",
  };
  // Random texts over the characters that matter to the expression.
  const std::string alphabet = "aZ_9.-\"'`:= \t,;}]\r\nx{";
  uint64_t state = 0x2545F4914F6CDD1Dull;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int i = 0; i < 20000; ++i) {
    std::string t;
    size_t len = next() % 24;
    for (size_t k = 0; k < len; ++k) t += alphabet[next() % alphabet.size()];
    texts.push_back(t);
  }
  for (const auto& t : texts) ASSERT_EQ(candidates_by_scanner(t), candidates_by_re2(re, t)) << text::debug_quote(t);
}

}  // namespace
}  // namespace palix::secrets
