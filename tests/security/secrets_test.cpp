#include "security/secrets.h"

#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/text.h"
#include "secret_pieces.h"

namespace palix::secrets {
namespace {

using testing::fill;
using testing::token;

std::string found(std::string_view text, std::optional<std::string_view> path = std::nullopt) {
  auto kind = scan_authentication_secret(text, path);
  return kind ? std::string(secret_kind_name(*kind)) : "nothing";
}

struct Case {
  std::string text;
  std::string expected;
  std::optional<std::string> path = std::nullopt;
};

void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    std::optional<std::string_view> path;
    if (c.path) path = *c.path;
    EXPECT_EQ(found(c.text, path), c.expected)
        << text::debug_quote(c.text) << (c.path ? " at " + text::debug_quote(*c.path) : "");
  }
}

// One token of every issuer form, as a service would hand it out.
std::vector<std::string> issuer_tokens() {
  return {
      token("gh", "p_", 36),
      token("gh", "s_", 36),
      token("github_", "pat_", 82, "aB3_x9Q"),
      token("glpat", "-", 20, "aB3_x9-Q"),
      token("npm", "_", 36),
      token("pypi-AgEIcHlw", "aS5vcmc", 60, "aB3_x9-Q"),
      token("sk_", "live_", 24),
      token("sk_", "test_", 24),
      token("rk_", "live_", 24),
      token("whsec", "_", 32),
      token("xox", "b-", 40, "1234-abcd"),
      token("sk", "-", 48, "aB3_x9-Q"),
      token("AI", "za", 35, "aB3_x9-Q"),
      token("AK", "IA", 16, "ABC234XYZ7"),
      token("AS", "IA", 16, "ABC234XYZ7"),
      token("S", "K", 32, "0123456789abcdef"),
      token("hf", "_", 34),
      token("dop_", "v1_", 64, "0123456789abcdef"),
      token("lin_", "api_", 40),
      token("sbp", "_", 40),
      token("shp", "at_", 32, "0123456789abcdef"),
      token("shp", "ss_", 32, "0123456789abcdef"),
      token("AGE-SECRET-", "KEY-1", 58, "QPZRY9X8GF2TVDW0S3JN54KHCE6MUA7L"),
      token("SG", ".", 22, "aB3_x9-Q") + "." + fill(43, "aB3_x9-Q"),
  };
}

TEST(SecretDetector, FindsATokenOfEveryIssuerInAnyCaseButNotInsideAWord) {
  for (const auto& t : issuer_tokens()) {
    EXPECT_EQ(found(t), "known_token") << t;
    EXPECT_EQ(found("export X=" + t + "\n"), "known_token") << t;
    EXPECT_EQ(found(text::ascii_lower(t)), "known_token") << t;
    std::string upper = t;
    for (char& c : upper)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    EXPECT_EQ(found(upper), "known_token") << t;
    // A word character right before the token: ASCII, "_", or a non-ASCII letter or digit.
    for (std::string before : {"x", "_", "7", "\xC3\xA9", "\xD9\xA3"})
      EXPECT_EQ(found(before + t), "nothing") << before << t;
    for (std::string before : {"-", ".", "\"", "\xE2\x80\x94"}) EXPECT_EQ(found(before + t), "known_token") << t;
  }
}

TEST(SecretDetector, TokenBodiesNeedTheirLengthAndAWordBoundaryAfter) {
  const std::string google = token("AI", "za", 35, "aB3_x9Q");
  const std::string aws = token("AK", "IA", 16, "ABC234XYZ7");
  check({
      {token("gh", "p_", 23), "nothing"},
      {token("gh", "p_", 24), "known_token"},
      {token("gh", "p_", 36) + "_x", "nothing"},                // "_" continues the word
      {token("gh", "p_", 36) + "\xC3\xA9", "nothing"},          // so does a non-ASCII letter
      {token("gh", "p_", 36) + "\xE2\x80\x94", "known_token"},  // an em dash does not
      {token("gh", "p_", 36) + "-more", "known_token"},
      {google.substr(0, google.size() - 1), "nothing"},  // exactly 35 after the prefix
      {google, "known_token"},
      {google + "x", "nothing"},
      {aws.substr(0, aws.size() - 1), "nothing"},  // exactly 16 after the prefix
      {aws + "7", "nothing"},
      {aws + " ", "known_token"},
      // A body that may hold "-": it may end in "-" only when a word character follows.
      {token("glpat", "-", 19) + "-", "nothing"},
      {token("glpat", "-", 19) + "-x", "known_token"},
      {token("glpat", "-", 19) + "- ", "nothing"},
      {token("S", "K", 32, "0123456789abcdef"), "known_token"},
      {token("S", "K", 32, "0123456789abcdeg"), "nothing"},
      // The SendGrid form needs a boundary before it only.
      {"x" + token("SG", ".", 22) + "." + fill(22), "nothing"},
      {token("SG", ".", 22) + "." + fill(22) + "\xC3\xA9", "known_token"},
  });
}

TEST(SecretDetector, FindsPrivateKeysOnlyAsWritten) {
  check({
      {testing::private_key_line(""), "private_key"},
      {"x" + testing::private_key_line("ENCRYPTED "), "private_key"},
      {testing::private_key_line("RSA "), "private_key"},
      {testing::private_key_line("EC "), "private_key"},
      {testing::private_key_line("DSA "), "private_key"},
      {"key:\n" + testing::private_key_line("OPENSSH ") + "\nb3Blbn", "private_key"},
      {"-----" + std::string("BEGIN PGP PRIVATE KEY ") + "BLOCK-----", "private_key"},
      {"-----" + std::string("BEGIN PGP PUBLIC KEY ") + "BLOCK-----", "nothing"},
      {"-----" + std::string("BEGIN ") + "CERTIFICATE-----", "nothing"},
      {text::ascii_lower(testing::private_key_line("RSA ")), "nothing"},
      {"-----" + std::string("BEGIN RSA PRIVATE\n") + "KEY-----", "nothing"},
      {"-----" + std::string("BEGIN  RSA PRIVATE ") + "KEY-----", "nothing"},
  });
}

TEST(SecretDetector, FindsCredentialHeaders) {
  check({
      {"Authorization: Bearer " + fill(12, "aZ0._~+/=-"), "credential_header"},
      {"Authorization: Bearer " + fill(11, "aZ0._~+/=-"), "nothing"},
      {"curl -H 'authorization:basic" + fill(16) + "'", "credential_header"},
      {"\"Proxy-Authorization\" : `Bearer " + fill(20), "credential_header"},
      {"AUTHORIZATION:\tBEARER\t" + fill(20), "credential_header"},
      {"authorization\xC2\xA0:\xE3\x80\x80"
       "bearer " +
           fill(20),
       "credential_header"},  // Unicode spaces
      {"Authorization: Token " + fill(20), "nothing"},
      {"Authorization: Bearer ${TOKEN_FROM_THE_ENVIRONMENT}", "nothing"},
      {"xauthorization: Bearer " + fill(20), "nothing"},
      {"\xC3\xA9"
       "authorization: Bearer " +
           fill(20),
       "nothing"},
      {"-authorization: Bearer " + fill(20), "credential_header"},
      {"X-API-KEY: '" + fill(8), "credential_header"},
      {"X-API-KEY: '" + fill(7), "nothing"},
      {"api-key:" + fill(8), "credential_header"},
      {"PRIVATE-TOKEN: " + fill(30), "credential_header"},
      {"x-auth-token " + fill(30), "nothing"},  // a header needs ":"
  });
}

TEST(SecretDetector, FindsPasswordsInUrls) {
  check({
      {"postgres://app:" + fill(12) + "@db.internal:5432/app", "credential_url"},
      {"see jdbc:postgresql://app:" + fill(12) + "@db/x", "credential_url"},
      {"git+ssh://u:p@h", "credential_url"},
      {"https://alice@example.com/repo.git", "nothing"},
      {"https://example.com/a:b@c", "nothing"},
      {"https://alice:" + fill(12) + "@/path", "nothing"},
      {"https://" + fill(128) + ":p@host", "credential_url"},
      {"https://" + fill(129) + ":p@host", "nothing"},
      {"https://u:" + fill(256) + "@host", "credential_url"},
      {"https://u:" + fill(257) + "@host", "nothing"},
      {"1http://u:p@host", "nothing"},
  });
}

TEST(SecretDetector, FindsJsonWebTokensCaseSensitively) {
  const std::string jwt = testing::jwt();
  check({
      {jwt, "jwt"},
      {"Cookie: session=" + jwt + ";", "jwt"},
      {"x" + jwt, "nothing"},
      {jwt + "\xC3\xA9", "nothing"},
      {"EY" + jwt.substr(2), "nothing"},
      {"ey" + std::string("J") + fill(4) + "." + fill(30) + "." + fill(30), "nothing"},  // first part too short
  });
}

TEST(SecretDetector, LooksAgainWithWhiteSpaceTakenOut) {
  const std::string gh = token("gh", "p_", 36);
  const std::string jwt = testing::jwt();
  check({
      {gh.substr(0, 10) + "\n" + gh.substr(10), "known_token"},
      {gh.substr(0, 10) + "\r\n  " + gh.substr(10, 10) + " \t" + gh.substr(20), "known_token"},
      {jwt.substr(0, 30) + "\n" + jwt.substr(30), "jwt"},
      {"Authorization: Bearer abc\n" + fill(20), "credential_header"},
      // A vertical tab is not taken out, and Unicode spaces are not either.
      {gh.substr(0, 10) + "\v" + gh.substr(10), "nothing"},
      {gh.substr(0, 10) + "\xC2\xA0" + gh.substr(10), "nothing"},
      // Only the patterns are repeated: not the assignment rule.
      {"pass\nword=" + fill(12), "nothing"},
  });
}

TEST(SecretDetector, FirstKindInOrderWins) {
  const std::string gh = token("gh", "p_", 36);
  check({
      {gh + "\n" + testing::private_key_line("RSA "), "private_key"},
      {gh + "\nAuthorization: Bearer " + fill(20), "credential_header"},
      {gh + " https://u:p@host", "credential_url"},
      {testing::jwt() + " " + gh, "known_token"},
      {"password=" + fill(12) + " " + testing::jwt(), "jwt"},
      {"machine h password " + fill(12) + "\ntoken=" + fill(12), "credential_file", "/home/u/.netrc"},
      {"", "nothing"},
      {"", "nothing", "/home/u/.netrc"},
  });
}

TEST(SecretDetector, CredentialFiles) {
  const std::string pg = "db.internal:5432:app:alice:" + fill(12);
  check({
      {pg, "credential_file", "/u/.pgpass"},
      {pg, "credential_file", "/u/.PGPASS"},
      {"# host:port:db:user:password\n\n" + pg + "\r\n", "credential_file", "C:\\Users\\u\\.pgpass"},
      {pg, "nothing"},
      {pg, "nothing", "/u/notes.txt"},
      {pg, "nothing", "/u/x.pgpass"},
      {"db.internal:5432:app:alice:", "nothing", "/u/.pgpass"},
      {"db.internal:5432:app:" + fill(12), "nothing", "/u/.pgpass"},
      {"db.internal:5432:app:alice:xxxx", "nothing", "/u/.pgpass"},
      {"#" + pg, "nothing", "/u/.pgpass"},
      {"hvs." + fill(24), "credential_file", "/home/u/.vault-token"},
      {"  # a comment\n\n   \n", "nothing", "/home/u/.vault-token"},
      {"${VAULT_TOKEN}\n", "nothing", "/home/u/.vault-token"},
      {"machine example.com login alice password " + fill(12), "credential_file", "/home/u/.netrc"},
      {"machine example.com\n  PASSWORD\t" + fill(12) + "\n", "credential_file", "/home/u/.netrc"},
      {"machine example.com login alice password xxxx", "nothing", "/home/u/.netrc"},
      {"machine example.com login alice password ${NETRC_PASSWORD}", "nothing", "/home/u/.netrc"},
      {"machine example.com login alice password #" + fill(12), "nothing", "/home/u/.netrc"},
      {"machine example.com login alice mypassword " + fill(12), "nothing", "/home/u/.netrc"},
      {"password xxxx password " + fill(12), "credential_file", "/home/u/.netrc"},
      {"machine example.com login alice password " + fill(12), "nothing", "/home/u/netrc"},
  });
}

TEST(SecretDetector, PathSpecificSecretKeepsToItsOwnFile) {
  const std::string pg = "db:5432:app:alice:" + fill(12);
  EXPECT_TRUE(path_specific_secret(pg, "/u/.pgpass"));
  // The .vault-token rule is final: a pgpass-looking text there is judged as a token file.
  EXPECT_TRUE(path_specific_secret("xxxx\n" + pg, "/u/.vault-token"));
  EXPECT_FALSE(path_specific_secret("xxxx", "/u/.vault-token"));
  EXPECT_FALSE(path_specific_secret(pg, "/u/.pgpass.bak"));
  // Invalid UTF-8 in the path is decoded with replacement, not refused.
  EXPECT_TRUE(path_specific_secret(pg, "/u/\xFF/.pgpass"));
}

TEST(SecretDetector, AssignmentsAcrossFileKinds) {
  check({
      {"password=" + fill(10), "credential_assignment"},
      {"password=" + fill(10), "nothing", "/src/app.py"},
      {"PASSWORD=" + fill(10), "credential_assignment", "/src/app.py"},
      {"password=" + fill(10), "credential_assignment", "/etc/app.conf"},
      {"password=" + fill(10), "credential_assignment", "/src/.py"},  // a dot first is no extension
      {"password=" + fill(10), "nothing", "/src/APP.PY"},
      {"password=" + fill(10), "credential_assignment", "/src/app.p\xFF"},
      {"password=xxxx", "nothing"},
      {"{\"token\": \"" + fill(16) + "\"}", "credential_assignment", "/x/settings.json"},
      {"{\"token\": \"your-token\"}", "nothing", "/x/settings.json"},
      {"{\"token\": \"${TOKEN}\"}", "nothing", "/x/settings.json"},
      {"{\"token\": \"{{ token }}\"}", "nothing", "/x/settings.json"},
      {"{\"token\": \"<token>\"}", "nothing", "/x/settings.json"},
      {"{\"token\": null}", "nothing", "/x/settings.json"},
      {"password: \"" + fill(10) + "\"", "credential_assignment", "/src/app.py"},
      {"password: " + fill(10), "nothing", "/src/app.py"},
      {"password: " + fill(10), "credential_assignment", "/etc/app.yaml"},
      {"otp_code=123456", "credential_assignment"},
      {"otp_code=1234567", "credential_assignment"},
      {"otp_code: \"12345678\"", "credential_assignment"},
      {"otp_code=12345", "nothing"},
      {"otp_code=123456789", "nothing"},
      {"otp_code='12a456'", "nothing"},
      {"[dependencies]\ngithub-token = { version = \"1.2\" }\n", "nothing", "/p/Cargo.toml"},
      {"github-token = { git = \"https://example.com/x\" }", "nothing", "/p/Cargo.toml"},
      {"my-token = { value = \"" + fill(10) + "\" }", "credential_assignment", "/p/Cargo.toml"},
      {"_auth=" + fill(16), "credential_assignment", "/home/u/.npmrc"},
      {"{\n  \"auths\": {\n    \"r.example\": {\n      \"auth\": \"" + fill(16) + "\"\n    }\n  }\n}\n",
       "credential_assignment", "/home/u/.docker/config.json"},
      {"_auth=" + fill(16), "nothing", "/home/u/notes.txt"},
      {"_auth=" + fill(16), "nothing"},
      {"password=os.getenv(\"DB_PASSWORD\")", "nothing"},
      {"token: process.env.GH", "nothing", "/etc/x.conf"},
      {"let password = r\"" + fill(10) + "\";", "credential_assignment", "/src/main.rs"},
      {"let password = read_password();", "nothing", "/src/main.rs"},
      {"let pin = \"" + fill(10) + "\";", "nothing", "/src/main.rs"},
      {"timeout_ms = 5000", "nothing"},
      {"DB.Pass-Word = " + fill(10), "credential_assignment"},  // the key's letters, separators aside
      {"  'client_SECRET'\t:\t'" + fill(10) + "'", "credential_assignment", "/src/app.py"},
      {"PWD=" + fill(10), "credential_assignment"},
      {"OLDPWD=" + fill(10), "nothing"},
      // Candidates are taken left to right without overlap: a value can hide a later key.
      {"name = x password=" + fill(10), "nothing"},
      {"name = x\npassword=" + fill(10), "credential_assignment"},
      {"a: 1, password=" + fill(10), "credential_assignment"},
  });
}

TEST(SecretDetector, SameAnswerFromManyThreadsAtFirstUse) {
  const std::vector<Case> cases = {
      {token("gh", "p_", 36), "known_token"},
      {"password=" + fill(10), "credential_assignment"},
      {"postgres://a:" + fill(10) + "@h", "credential_url"},
      {"nothing to see here\n", "nothing"},
      {"machine h password " + fill(12), "credential_file", "/u/.netrc"},
  };
  std::vector<std::thread> threads;
  std::vector<std::string> results(16 * cases.size());
  for (size_t t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      for (size_t i = 0; i < cases.size(); ++i) {
        size_t k = (i + t) % cases.size();
        std::optional<std::string_view> path;
        if (cases[k].path) path = *cases[k].path;
        results[t * cases.size() + k] = found(cases[k].text, path);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (size_t t = 0; t < 16; ++t)
    for (size_t k = 0; k < cases.size(); ++k) EXPECT_EQ(results[t * cases.size() + k], cases[k].expected);
}

/// The resident set size of this process in KiB, or nothing where /proc does not tell.
std::optional<long> resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return std::nullopt;
}

// Every process that logs compiles the detector on its first text field; the
// compile's scratch memory must not stay resident after it.
TEST(SecretDetector, FirstScansLeaveLittleResidentMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer keeps freed memory on purpose";
#endif
  auto before = resident_kib();
  if (!before) GTEST_SKIP() << "no /proc/self/status here";
  EXPECT_EQ(found("hello"), "nothing");
  EXPECT_EQ(found("hello world\n"), "nothing");
  EXPECT_LT(*resident_kib() - *before, 6 * 1024);
}

// Paths of one detector context give every text the same verdict; the
// context tells apart exactly what the rules look at.
TEST(SecretDetector, PathContextsGroupPathsTheRulesTreatAlike) {
  const std::vector<std::vector<std::string_view>> alike = {
      {"/home/u/.netrc", "C:\\Users\\U\\.NETRC", "rel/.netrc"},
      {"/a/settings.py", "/b/main.CPP", "x.rs"},
      {"/a/notes.txt", "/b/README", "/c/.bashrc"},
      {"/u/.npmrc", "/u/.docker/config.json"},
      {"/u/.pgpass"},
      {"/u/.vault-token"},
  };
  const std::vector<std::string> texts = {
      "password = hunter2x\n",
      "auth=" + fill(12),
      "secret = compute(seed)",
      "h:5432:db:u:" + fill(8),
      "machine h login u password " + fill(8),
      fill(20),
      "token: 12345678",
  };
  for (size_t g = 0; g < alike.size(); ++g) {
    for (auto path : alike[g]) {
      EXPECT_EQ(path_context(path), path_context(alike[g][0])) << path;
      for (const auto& t : texts)
        EXPECT_EQ(scan_authentication_secret(t, path), scan_authentication_secret(t, alike[g][0])) << path;
    }
    for (size_t h = g + 1; h < alike.size(); ++h) EXPECT_NE(path_context(alike[g][0]), path_context(alike[h][0]));
    EXPECT_NE(path_context(alike[g][0]), path_context(std::nullopt));
  }
}

// Adversarial texts of 1 MiB: each must be scanned in time proportional to its
// size, measured against ordinary text of that size.
TEST(SecretDetector, AdversarialMegabyteTextsScanInLinearTime) {
  constexpr size_t kSize = 1 << 20;
  auto repeat = [&](std::string_view unit) {
    std::string out;
    out.reserve(kSize + unit.size());
    while (out.size() < kSize) out += unit;
    return out;
  };
  std::vector<std::string> texts = {
      repeat("a"),
      repeat("aB3_x9-Q"),
      repeat("a="),
      repeat("a=\""),
      repeat("\""),
      repeat("'"),
      repeat(" "),
      repeat(" \t\r\n"),
      repeat("password=xxxx,"),
      repeat("token: \"your-token\" "),
      repeat("otp_code="),
      repeat("p_a-s.s_w-o.r_d"),
      repeat("ab://c:d@"),
      repeat("a://"),
      repeat("https://u:"),
      repeat("Authorization: Bearer "),
      repeat("gh"
             "p_"),
      repeat("AI"
             "za"),
      repeat("ey"
             "Ja."),
      repeat("SG"
             ".a"),
      repeat("-----"
             "BEGIN "),
      repeat("password "),
      repeat("\xC3\xA9"
             "a"),
      repeat("x\n"),
  };
  // Token starts packed inside each other's bodies, spaced so that no start
  // finds its end: a DFA that followed every start would crawl here.
  for (std::string start : {"-AI"
                            "za",
                            "-sk"
                            "-",
                            "-xo"
                            "xb-",
                            "-ey"
                            "J"}) {
    std::string t = "x";
    uint64_t state = 0x9E3779B97F4A7C15ull;
    std::vector<size_t> starts;
    while (t.size() < kSize) {
      state ^= state << 13, state ^= state >> 7, state ^= state << 17;
      auto clear = [&] {
        return std::none_of(starts.begin(), starts.end(), [&](size_t s) {
          size_t body = s + start.size();
          return t.size() + 1 >= body + 34 && t.size() <= body + 36;
        });
      };
      if (state % 3 == 0 && clear()) {
        starts.push_back(t.size());
        if (starts.size() > 64) starts.erase(starts.begin());
        t += start;
      } else {
        t += "ab"[state % 2];
      }
    }
    texts.push_back(t);
  }
  // The reference: ordinary text of the same size (source code and log
  // lines, no secret), timed in the same run. A scan that is not linear
  // takes thousands of times longer on a megabyte; a linear one stays within
  // a small factor of it, on any machine and under any sanitizer.
  std::string ordinary;
  for (size_t i = 0; ordinary.size() < kSize; ++i)
    ordinary += "  auto entry_" + std::to_string(i) + " = load_config(path, options);  // keeps the " +
                std::to_string(i * 7919 % 1000) + " entries\n2026-12-14T06:12:33.123Z INFO agent: job " +
                std::to_string(i) + " completed elapsed_ms=" + std::to_string(i % 500) + " status=ok\n";
  ordinary.resize(kSize);
  // Processor time of this thread: a scan that was preempted is not slower.
  auto thread_seconds = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  };
  auto best_of = [&](int runs, auto&& scan) {
    double best = 1e9;
    for (int r = 0; r < runs; ++r) {
      const double start = thread_seconds();
      scan();
      best = std::min(best, thread_seconds() - start);
    }
    return best;
  };
  ASSERT_FALSE(scan_authentication_secret(ordinary, std::string_view("/u/src/main.cpp")));
  const double reference =
      best_of(3, [&] { (void)scan_authentication_secret(ordinary, std::string_view("/u/src/main.cpp")); });
  constexpr double kFactor = 200;
  for (const auto& t : texts) {
    for (const char* path : {static_cast<const char*>(nullptr), "/u/.netrc", "/u/.pgpass"}) {
      const double seconds = best_of(2, [&] {
        (void)(path ? scan_authentication_secret(t, std::string_view(path)) : scan_authentication_secret(t));
      });
      EXPECT_LT(seconds, kFactor * reference)
          << text::debug_quote(t.substr(0, 24)) << " at " << (path ? path : "(none)") << ": " << seconds
          << " s against " << reference << " s for ordinary text";
      if (std::getenv("PALIX_PRINT_RATIOS"))
        std::printf("%-40s %-10s %8.1fx\n", text::debug_quote(t.substr(0, 24)).c_str(), path ? path : "(none)",
                    seconds / reference);
    }
  }
}

}  // namespace
}  // namespace palix::secrets
