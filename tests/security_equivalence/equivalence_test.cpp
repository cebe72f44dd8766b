// The secret detector against its frozen reference copy (reference_secrets.*):
// the same verdict, kind included, for every text of a large corpus: this
// machine's headers and documentation, generated secrets of every kind at
// every position and in every broken form, and random texts made of the
// pieces the rules look at.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/text.h"
#include "reference_secrets.h"
#include "secret_pieces.h"
#include "security/secrets.h"

namespace palix::secrets {
namespace {

// Turns the detector's verdict into text, with "nothing" for no secret, so that it can be compared
// with the reference's verdict, whose kind is a separate enum type.
std::string verdict_name(std::optional<SecretKind> kind) {
  return kind ? std::string(secret_kind_name(*kind)) : "nothing";
}

// The same for the reference's enum. Both sides go through their own secret_kind_name, so a kind
// only matches when both name it the same way.
std::string verdict_name(std::optional<secrets_reference::SecretKind> kind) {
  return kind ? std::string(secrets_reference::secret_kind_name(*kind)) : "nothing";
}

// Collects disagreements from several threads; the test reports the first few.
class Comparison {
 public:
  // Runs both detectors on the same text and path. Every call is counted, but only disagreeing
  // verdicts take the lock, so agreeing texts from many threads do not contend.
  void check(std::string_view text, std::optional<std::string_view> path) {
    const std::string now = verdict_name(scan_authentication_secret(text, path));
    const std::string then = verdict_name(secrets_reference::scan_authentication_secret(text, path));
    compared_.fetch_add(1, std::memory_order_relaxed);
    // Equal names mean the same kind, or no secret from either side.
    if (now == then) return;
    std::lock_guard lock(mutex_);
    // Only the first 20 disagreements keep their text, which bounds memory. mismatch_count_ still
    // counts every one, so the total stays exact.
    if (mismatches_.size() < 20) mismatches_.push_back(fmt_mismatch(text, path, now, then));
    ++mismatch_count_;
  }

  // Must run after in_parallel has joined its threads: it reads mismatch_count_ and mismatches_
  // without the lock.
  void expect_none() const {
    EXPECT_EQ(mismatch_count_, 0u);
    for (const auto& m : mismatches_) ADD_FAILURE() << m;
  }

  size_t compared() const { return compared_.load(); }

 private:
  static std::string fmt_mismatch(std::string_view text, std::optional<std::string_view> path, const std::string& now,
                                  const std::string& then) {
    // Long texts are shown cut to their first 300 bytes, and their full size is added after them.
    std::string shown = text::debug_quote(text.substr(0, 300));
    return "detector says " + now + ", reference says " + then + " at path " +
           (path ? text::debug_quote(*path) : std::string("(none)")) + " for " + shown +
           (text.size() > 300 ? " ... (" + std::to_string(text.size()) + " bytes)" : "");
  }

  std::mutex mutex_;
  std::vector<std::string> mismatches_;
  size_t mismatch_count_ = 0;
  // Atomic because every check bumps it from whichever thread runs it, outside the mutex.
  std::atomic<size_t> compared_{0};
};

// An xorshift generator. A zero state stays zero for ever, so every seed below is nonzero. A test
// seeded from its index draws the same numbers on each run.
struct Rng {
  uint64_t state;
  uint64_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
  // n must not be zero. The result is in [0, n), for example below(4) is 0 to 3.
  size_t below(size_t n) { return static_cast<size_t>(next() % n); }
};

/// Runs `work(i)` for i in [0, count) on a few threads.
template <class Work>
void in_parallel(size_t count, Work work) {
  // hardware_concurrency may report 0; the clamp then still gives one thread, and never more than
  // four.
  const size_t threads = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4);
  std::atomic<size_t> next{0};
  std::vector<std::thread> pool;
  for (size_t t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      // Each index is taken exactly once from the shared counter, so faster threads take more of
      // the work. The lambda holds references to next and work, which stay valid because every
      // thread is joined before the function returns.
      for (size_t i; (i = next.fetch_add(1)) < count;) work(i);
    });
  for (auto& t : pool) t.join();
}

// Credential file names that both detectors treat specially, ordinary source and text files, and a
// Windows-style upper-case path. Each is given to both detectors the same way, so any difference
// in how they read a path shows up.
const std::vector<std::string_view> kPaths = {
    "/home/u/.netrc",
    "/home/u/.pgpass",
    "/home/u/.vault-token",
    "/home/u/.npmrc",
    "/home/u/.docker/config.json",
    "/home/u/src/app.py",
    "/home/u/src/main.cpp",
    "/home/u/notes.txt",
    "C:\\Users\\u\\.NETRC",
};

// ---- Real text ----

TEST(SecretDetectorEquivalence, SystemHeadersAndDocumentation) {
  // Files that cannot be listed or typed are passed over through the error codes, so a missing
  // root only shrinks the corpus.
  std::vector<std::filesystem::path> files;
  for (const char* root : {"/usr/include", "/usr/share/doc"}) {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code type_ec;
      // Symlinks are left out, so no file is read twice through a link.
      if (it->is_regular_file(type_ec) && !it->is_symlink(type_ec)) files.push_back(it->path());
    }
  }
  // A machine without these directories skips the test rather than pass on almost no input.
  if (files.size() < 100) GTEST_SKIP() << "too few system files to compare on";
  // Sorting fixes which file gets which index, and the index seeds that file's generator, so the
  // cut points are reproducible.
  std::sort(files.begin(), files.end());

  Comparison cmp;
  std::atomic<size_t> bytes{0};
  in_parallel(files.size(), [&](size_t i) {
    std::ifstream in(files[i], std::ios::binary);
    std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Files are cut to 8 MiB, which bounds memory per thread.
    if (raw.size() > (8u << 20)) raw.resize(8u << 20);
    bytes += raw.size();
    const std::string path = files[i].string();
    // The whole file is checked with its own path and with none.
    const std::string whole = text::lossy_utf8(raw);
    cmp.check(whole, path);
    cmp.check(whole, std::nullopt);
    // Pieces of varying size, as a read of a window or a log field would see them.
    Rng rng{0x9E3779B97F4A7C15ull + i};
    for (size_t at = 0; at < raw.size();) {
      // One piece in four is 1 to 64 bytes long, the rest 1 to 4096. The raw bytes are cut before
      // conversion, so a piece may start or end inside a multi-byte character.
      const size_t n = 1 + rng.below(rng.below(4) == 0 ? 64 : 4096);
      const std::string piece = text::lossy_utf8(std::string_view(raw).substr(at, n));
      // Whether a piece gets the file's path depends on at / n. For example at = 100 and n = 30
      // gives 3, which is odd, so that piece is checked with the path.
      cmp.check(piece, (at / n) % 2 ? std::optional<std::string_view>(path) : std::nullopt);
      at += n;
    }
  });
  cmp.expect_none();
  // Makes sure that more than 1 MiB was actually read and compared.
  EXPECT_GT(bytes.load(), 1u << 20);
}

// ---- Generated secrets ----

/// One sample of every kind the detector knows, and near misses of each.
std::vector<std::string> secret_samples() {
  using testing::fill;
  using testing::token;
  // Each line joins its parts at run time, so no whole header, URL or token literal stands in the
  // source.
  std::vector<std::string> out;
  for (std::string_view type : {"", "ENCRYPTED ", "RSA ", "EC ", "DSA ", "OPENSSH "})
    out.push_back(testing::private_key_line(type));
  out.push_back("-----" + std::string("BEGIN PGP PRIVATE ") + "KEY BLOCK-----");
  out.push_back("-----" + std::string("BEGIN PUBLIC ") + "KEY-----");

  // Headers with various case, spacing, quoting and schemes. Digest is not a scheme that the
  // reference's header expression names.
  out.push_back("Author" + std::string("ization: Bearer ") + fill(20));
  out.push_back("Proxy-Author" + std::string("ization:  basic\t") + fill(16, "QmFzZTY0+/="));
  out.push_back("\"author" + std::string("ization\" : `bearer ") + fill(12));
  out.push_back("X-Api" + std::string("-Key: ") + fill(8));
  out.push_back("api" + std::string("-key=\"") + fill(9) + "\"");
  out.push_back("x-auth" + std::string("-token\n:\n") + fill(10, "a.b~c+d/e=f-"));
  out.push_back("Private" + std::string("-Token: ") + fill(7));
  out.push_back("Author" + std::string("ization: Digest ") + fill(20));

  // URLs with and without a user and password, including a scheme made of several parts and a
  // scheme-like word before "//".
  out.push_back("https://" + std::string("user:") + "pa" + "ss" + "@host.example/x");
  out.push_back("postgres+ssl://" + std::string("u:") + fill(12) + "@db:5432");
  out.push_back("jdbc:mysql://" + std::string("a:") + "b@c");
  out.push_back("git+ssh://" + std::string("x:y") + "@h");
  out.push_back("https://" + std::string("host.example/path?q=1"));
  out.push_back("a.b-c:d+e:" + std::string("//u:p") + "@h");

  struct Form {
    std::string head, tail;
    size_t count;
    std::string_view alphabet;
  };
  const std::vector<Form> forms = {
      {"gh", "p_", 24, "aB3xQ7mZ9k"}, {"gh", "o_", 24, "aB3x"},
      {"gh", "u_", 30, "k9"},         {"gh", "s_", 24, "aB3x"},
      {"gh", "r_", 24, "aB3x"},       {"github", "_pat_", 40, "a_B3"},
      {"np", "m_", 30, "aB3x"},       {"sk_", "live_", 16, "aB3x"},
      {"sk_", "test_", 16, "aB3x"},   {"rk_", "live_", 16, "aB3x"},
      {"rk_", "test_", 16, "aB3x"},   {"wh", "sec_", 16, "aB3x"},
      {"AK", "IA", 16, "AB3XQ7"},     {"AS", "IA", 16, "ab3xq7"},
      {"S", "K", 32, "0a9F"},         {"hf", "_", 20, "aB3x"},
      {"dop", "_v1_", 32, "aB3x"},    {"lin", "_api_", 20, "aB3x"},
      {"sb", "p_", 20, "aB3x"},       {"shp", "at_", 24, "aB3x"},
      {"shp", "ss_", 24, "aB3x"},     {"AGE-SECRET", "-KEY-1", 20, "Q7"},
      {"glp", "at-", 20, "a-B_3"},    {"pypi-AgEIcHlwaS", "5vcmc", 20, "a_-B"},
      {"xo", "xb-", 16, "a-B3"},      {"xo", "xs-", 16, "aB3"},
      {"sk", "-", 24, "a_B-3"},       {"AI", "za", 35, "a_B-3"},
      {"SG", ".", 16, "a_-B"},
  };
  // Each form appears at its count, one below it, and three above it. For a form with an open
  // length, that tests just under the minimum and well past it. For an exact-length form, it tests
  // both sides of the length.
  for (const auto& f : forms) {
    out.push_back(token(f.head, f.tail, f.count, f.alphabet));
    out.push_back(token(f.head, f.tail, f.count - 1, f.alphabet));
    out.push_back(token(f.head, f.tail, f.count + 3, f.alphabet));
  }
  // The last sample pushed is the SendGrid form at count + 3. This appends the second
  // dot-separated part that the SendGrid form needs.
  out.back() += "." + fill(20, "a_-B");
  out.push_back("S" + std::string("G.") + fill(16) + "." + fill(20));
  out.push_back(testing::jwt());
  // These two differ only in the first part after "eyJ": fill(5) against fill(4). The reference's
  // JWT expression wants at least five characters there.
  out.push_back("ey" + std::string("J") + fill(5) + "." + fill(8) + "." + fill(8, "a-"));
  out.push_back("ey" + std::string("J") + fill(4) + "." + fill(8) + "." + fill(8));

  out.push_back("password = \"" + fill(12) + "\"");
  out.push_back("API_KEY=" + fill(20));
  out.push_back("token: " + fill(10));
  out.push_back("otp_code = 123456");
  out.push_back("auth=" + fill(12));
  out.push_back("db-password: ${DB_PASSWORD}");
  out.push_back("secret = os.getenv(\"X\")");
  out.push_back("client_secret := abc" + fill(4));
  out.push_back("'passwd' : 'hunter22'");
  out.push_back("export GITHUB_TOKEN=" + fill(8));
  out.push_back("\"pwd\": \"x" + fill(6) + "\"");
  out.push_back("p_a-s.s_w-o.r_d=" + fill(6));
  out.push_back("db.passwor_d = " + fill(6));
  out.push_back("db.passwor_d\t= " + fill(6));
  out.push_back("'api_ke-y' : " + fill(6));
  out.push_back("mfa.code = 12345678");
  out.push_back("tokens = " + fill(8));
  out.push_back("dependencies.jwt = { version = \"1\" }");
  out.push_back("machine h login u password " + fill(8));
  out.push_back("h:5432:db:u:" + fill(8));
  out.push_back(fill(20));
  return out;
}

// Each vector path of the literal screen (AVX-512, AVX2, SSSE3, none) is checked.
class EachVectorLevel : public ::testing::TestWithParam<int> {
 protected:
  // Caps the detector's vector path at this parameter for the whole test.
  void SetUp() override { detail::cap_vector_level(GetParam()); }
  // Sets the cap back to 3, the highest level in the list, so a later test is not left running on
  // a lower path.
  void TearDown() override { detail::cap_vector_level(3); }
};
// Each TEST_P below runs four times, once per level, and every level must agree with the
// reference.
INSTANTIATE_TEST_SUITE_P(SecretDetectorEquivalence, EachVectorLevel, ::testing::Values(3, 2, 1, 0));

TEST_P(EachVectorLevel, GeneratedSecretsAtEveryPositionAndInEveryBrokenForm) {
  const auto samples = secret_samples();
  // Every sample sits between each of these prefixes and suffixes: 14 × 11 = 154 wrappings per
  // sample.
  const std::vector<std::string> befores = {"",   " ", "x",        "_",  "\xC3\xA9", "\xC2\xA0",     "=",
                                            "\"", "-", "\xC5\xBF", "\n", "1",        "\xE2\x80\xA8", "\xE2\x84\xAA"};
  const std::vector<std::string> afters = {"", " ", "x", "-", ".", "\xC3\xA9", "\n", "a-b", "_", "/", "@h"};
  const std::vector<std::string> replacements = {"\xC5\xBF", "\xE2\x84\xAA", "\xC3\xA9", "-",       "_", ".", ":",
                                                 " ",        "\n",           "A",        "\xC2\xA0"};
  const std::string host = "  auto value = compute(token, 42); // see https://example.com/doc?a=b\n";

  Comparison cmp;
  in_parallel(samples.size(), [&](size_t i) {
    const std::string& s = samples[i];
    std::vector<std::string> texts;
    for (const auto& b : befores)
      for (const auto& a : afters) texts.push_back(b + s + a);
    // For each split point k the test adds the prefix, the suffix, the sample with one of three
    // white-space gaps at k, and, for k below the size, the sample with its k-th byte replaced.
    // The replacement cycles through the list by k.
    for (size_t k = 0; k <= s.size(); ++k) {
      texts.push_back(s.substr(0, k));
      texts.push_back(s.substr(k));
      for (std::string_view gap : {" ", "\n", "\r\n\t "})
        texts.push_back(s.substr(0, k) + std::string(gap) + s.substr(k));
      if (k < s.size()) texts.push_back(s.substr(0, k) + replacements[k % replacements.size()] + s.substr(k + 1));
    }
    // The sample is placed at each of host.size() + 1 positions inside an ordinary line of code.
    for (size_t p = 0; p <= host.size(); ++p) texts.push_back(host.substr(0, p) + s + host.substr(p));
    texts.push_back(s + " " + s);
    texts.push_back(s + "\n" + s + "-" + s);
    // After what ends the screening pass early: a credential header, a character that case-folds onto ASCII.
    const std::string header = "Author" + std::string("ization: Bearer ") + testing::fill(20) + "\n";
    // The header already holds a secret, so any sample after it must not change the verdict on
    // either side.
    texts.push_back(header + s);
    texts.push_back(host + header + host + s + host);
    texts.push_back("\xC5\xBF " + s);
    texts.push_back(host + "\xE2\x84\xAA" + host + s + host);
    for (size_t t = 0; t < texts.size(); ++t) {
      const std::string text = text::lossy_utf8(texts[t]);
      cmp.check(text, std::nullopt);
      // Every text is checked with no path, and again with a path chosen in turn from kPaths.
      cmp.check(text, kPaths[t % kPaths.size()]);
    }
  });
  cmp.expect_none();
  // The checks are many more than this on any build. A smaller count would mean the text
  // generation above produced too little.
  EXPECT_GT(cmp.compared(), 50000u);
}

// The look for a secret broken by white space is made on the text itself:
// white space before a secret (which may join it to the word before), between
// each of its characters, and runs of it, inside ordinary text on both sides
// so that the vector paths see it too.
TEST_P(EachVectorLevel, SecretsBrokenAndJoinedByWhiteSpace) {
  const auto samples = secret_samples();
  const std::vector<std::string> befores = {"",  "x",  "_", "-",        "=",        "\"", "1",
                                            ":", "\v", "(", "\xC3\xA9", "\xC2\xA0", "/"};
  // Four gaps, the last a run of 40 spaces.
  const std::vector<std::string> gaps = {" ", "\n\t", "\r\n", std::string(40, ' ')};
  const std::string pad = "  auto value = compute(token, 42); // see ";

  Comparison cmp;
  in_parallel(samples.size(), [&](size_t i) {
    const std::string& s = samples[i];
    std::vector<std::string> texts;
    for (const auto& gap : gaps) {
      for (const auto& b : befores) {
        texts.push_back(b + gap + s);
        // The prefix and the gap sit both alone before the sample and inside padding, with the gap
        // repeated after the sample.
        texts.push_back(pad + b + gap + s + gap + "x" + pad);
      }
      std::string spaced, every_other;
      for (size_t k = 0; k < s.size(); ++k) {
        // For s = "abc" and gap " ", spaced becomes "a b c " and every_other becomes "ab c". Only
        // odd indices get a gap after them.
        spaced += s[k] + gap;
        every_other += s[k] + std::string(k % 2 ? gap : "");
      }
      for (const auto& t : {spaced, every_other}) {
        texts.push_back(t);
        texts.push_back(pad + t + pad);
        texts.push_back("x " + t);
        texts.push_back("= " + t);
      }
    }
    for (size_t t = 0; t < texts.size(); ++t) {
      const std::string text = text::lossy_utf8(texts[t]);
      cmp.check(text, std::nullopt);
      cmp.check(text, kPaths[t % kPaths.size()]);
    }
  });
  cmp.expect_none();
}

// Short texts (a path, a file name, a field) go through the screen as one or
// two blocks whose reads leave the text on both sides. Every length up to 80
// bytes, with each sample and each literal at every position, also cut off
// by the text's end, amid fillers that make word starts, white space,
// separators and non-ASCII bytes around it.
TEST_P(EachVectorLevel, ShortTextsWithEachPieceAtEveryPosition) {
  std::vector<std::string> pieces;
  for (auto& s : secret_samples())
    if (s.size() <= 60) pieces.push_back(std::move(s));
  const std::vector<std::string> extra = {
      "Author"
      "ization:",
      "X-Api-Key",
      "gh"
      "p_",
      "github_pat_",
      "sk",
      "SK0123",
      "sk_live_",
      "sk-a",
      "AKIA",
      "AIza",
      "SG.",
      "xoxb-",
      "glpat-a",
      "ey"
      "J",
      "eyJa.b",
      "shp",
      "hf_",
      "://",
      "s://u:p@h",
      "password=",
      "pwd:",
      "token :",
      "\"secret\"=x",
      "auth=x",
      "-----"
      "B",
      "\xC5\xBF",
      "\xE2\x84\xAA",
      "g h p _",
      "a:\n//",
      "=",
      ":",
      "B",
  };
  pieces.insert(pieces.end(), extra.begin(), extra.end());
  const std::string host = "  auto value = compute(token, 42); // see https://example.com/doc?a=b\n";
  // Each filler is at least 80 bytes long. The last one repeats a 4-byte unit until it reaches
  // exactly 80.
  const std::vector<std::string> fillers = {std::string(80, ' '), std::string(80, 'x'), host + host, [] {
                                              std::string t;
                                              while (t.size() < 80) t += "\xC3\xA9-_";
                                              return t;
                                            }()};

  Comparison cmp;
  in_parallel(pieces.size(), [&](size_t i) {
    const std::string& s = pieces[i];
    size_t t = 0;
    for (size_t length = 0; length <= 80; ++length)
      for (const auto& filler : fillers)
        for (size_t at = 0; at <= length; ++at) {
          // The raw text is always at least 80 bytes, so resize only shortens it. Where at plus
          // the piece's size passes length, the piece itself is cut off.
          std::string raw = filler.substr(0, at) + s + filler.substr(at);
          raw.resize(length);
          const std::string text = text::lossy_utf8(raw);
          cmp.check(text, std::nullopt);
          // Only every seventh text is also checked with a path. That still covers every path in
          // turn while keeping the count down: each piece makes 4 × (81 × 82 / 2) = 13284 texts.
          if (++t % 7 == 0) cmp.check(text, kPaths[t % kPaths.size()]);
        }
  });
  cmp.expect_none();
}

// ---- Random texts ----

TEST_P(EachVectorLevel, RandomTextsOfTheRulesPieces) {
  const std::vector<std::string> pieces = {
      "a",
      "Z",
      "0",
      "9",
      "f",
      "_",
      "-",
      ".",
      ":",
      "=",
      ":=",
      "\"",
      "'",
      "`",
      ",",
      ";",
      "}",
      "]",
      "{",
      "/",
      "//",
      "@",
      "+",
      "~",
      " ",
      "\t",
      "\n",
      "\r",
      "\f",
      "\v",
      "#",
      "$",
      "<",
      ">",
      "?",
      "\xC3\xA9",
      "\xC2\xA0",
      "\xC5\xBF",
      "\xE2\x84\xAA",
      "\xE2\x80\xA8",
      "\xE3\x80\x80",
      "\xF0\x9F\x98\x80",
      "\xC2\x85",
      "://",
      "eyJ",
      "auth",
      "Author"
      "ization",
      "Bearer ",
      "basic ",
      "x-api-key",
      "api-key",
      "x-auth-token",
      "private-token",
      "proxy-",
      "gh"
      "p_",
      "github"
      "_pat_",
      "npm_",
      "sk",
      "sk_",
      "live_",
      "rk_",
      "whsec_",
      "AKIA",
      "ASIA",
      "hf_",
      "dop_v1_",
      "lin_api_",
      "sbp_",
      "shp",
      "at_",
      "AGE-SECRET-KEY-1",
      "glpat-",
      "pypi-AgEIcHlwaS5vcmc",
      "xox",
      "b-",
      "AIza",
      "SG.",
      "password",
      "passwd",
      "pwd",
      "token",
      "secret",
      "key",
      "otp",
      "code",
      "export ",
      "${X}",
      "<token>",
      "xxxx",
      "-----"
      "BEGIN ",
      "PRIVATE KEY-----",
      "RSA ",
      "https",
      "user",
      "aB3xQ7mZ9k",
      "0123456789abcdef",
      "ABCDEFGHIJKLMNOP",
      "aaaaaaaaaaaaaaaaaaaaaaaa",
      "machine h login u password ",
  };
  Comparison cmp;
  constexpr size_t kTexts = 100000;
  // 100 batches of 1000 texts, each batch with its own seed, so a batch gives the same texts on
  // any thread.
  in_parallel(kTexts / 1000, [&](size_t batch) {
    Rng rng{0xD1B54A32D192ED03ull * (batch + 1)};
    for (size_t t = 0; t < 1000; ++t) {
      std::string text;
      // One text in eight has 1 to 200 pieces; the rest have 1 to 24.
      const size_t n = 1 + rng.below(rng.below(8) == 0 ? 200 : 24);
      for (size_t k = 0; k < n; ++k) text += pieces[rng.below(pieces.size())];
      text = text::lossy_utf8(text);
      // Two of the eleven choices mean no path; the other nine pick a path from kPaths.
      const size_t choice = rng.below(kPaths.size() + 2);
      cmp.check(text, choice < kPaths.size() ? std::optional<std::string_view>(kPaths[choice]) : std::nullopt);
    }
  });
  cmp.expect_none();
}

// The adversarial megabytes of the linear-time test, where the screen's
// skipping rules do their work.
TEST_P(EachVectorLevel, PackedTokenStarts) {
  Comparison cmp;
  const std::vector<std::string> units = {
      "-AI"
      "za",
      "-sk"
      "-",
      "-xo"
      "xb-",
      "-ey"
      "J",
      "eyJa.",
      "SG.a",
      "a://",
      "ab://c:d@",
      "sk",
      "-sk"
      "-a_b",
      "api-key:",
      "x-api-key: a-b ",
      "password=",
      "p_a-s.s_w-o.r_d",
      "https://u:",
      "\xC3\xA9"
      "sk"
      "-",
  };
  // Four texts per unit. i / 4 picks the unit and i % 4 picks the variant.
  in_parallel(units.size() * 4, [&](size_t i) {
    const std::string& unit = units[i / 4];
    Rng rng{0x9E3779B97F4A7C15ull + i};
    std::string t;
    // Each text grows to at least 64 KiB by repeating the unit.
    while (t.size() < (64u << 10)) {
      t += unit;
      // Variant 0 repeats the unit bare. Variant 1 adds one of the first two characters after each
      // unit, and variants 2 and 3 add one of all eight.
      if (i % 4) t += "aB3_-x9Q"[rng.below(i % 4 == 1 ? 2 : 8)];
      // Only variant 3 adds a space, after about one unit in sixteen, which also gives the
      // white-space compaction pass some work.
      if (i % 4 == 3 && rng.below(16) == 0) t += " ";
    }
    cmp.check(t, std::nullopt);
    cmp.check(t, kPaths[i % kPaths.size()]);
  });
  cmp.expect_none();
}

}  // namespace
}  // namespace palix::secrets
