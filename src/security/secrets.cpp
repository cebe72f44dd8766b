// The secret detector. Every expression is RE2 (linear time on any input) and
// compiled once per process on first use. One vectorised screening pass over
// the text finds private-key begin lines, the places where the literals the
// expressions start with stand (each confirmed by its expression run anchored
// there), the separators after keys that may name a credential, and whether
// the text without white space may hold a match; only then are assignment
// candidates taken apart, by a linear scanner equivalent to their expression,
// and the text without white space made and screened.

#include "security/secrets.h"

#include <re2/re2.h>
#include <string.h>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "common/text.h"

namespace palix::secrets {

namespace {

// RE2's \b and \s are ASCII; these spell out the Unicode word characters and
// Unicode white space (for use inside a character class).
constexpr std::string_view kWordChars = R"(\p{L}\p{M}\p{Nd}\p{Pc}\p{Nl}\x{200C}\x{200D}\x{24B6}-\x{24E9})"
                                        R"(\x{1F130}-\x{1F149}\x{1F150}-\x{1F169}\x{1F170}-\x{1F189})";
constexpr std::string_view kSpaceChars =
    R"(\t-\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})";

std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out += p;
  return out;
}

/// A word boundary before something that starts with a word character.
std::string lead() { return cat({"(?:^|[^", kWordChars, "])"}); }
/// A word boundary after a word character.
std::string trail() { return cat({"(?:$|[^", kWordChars, "])"}); }
/// Any run of Unicode white space, also none.
std::string spaces() { return cat({"[", kSpaceChars, "]*"}); }

/// At least (or, with `exact`, exactly) `count` body characters, `word_cls` or
/// "-", followed by a word boundary: after a word character the next one must
/// be a non-word character (or the end), after "-" a word character.
std::string body_to_boundary(std::string_view word_cls, size_t count, bool exact = false) {
  std::string n = std::to_string(count - 1) + (exact ? "}" : ",}");
  return cat({"[", word_cls, "-]{", n, "(?:[", word_cls, "]", trail(), "|-[", kWordChars, "])"});
}

std::string credential_header_pattern() {
  const std::string token = "[a-z0-9._~+/=-]";
  const std::string colon = cat({"[\"']?", spaces(), ":", spaces(), "[\"'`]?"});
  return cat({"(?i)", lead(), "(?:(?:proxy-)?authorization", colon, "(?:bearer|basic)", spaces(), token, "{12,}",
              "|(?:x-api-key|api-key|x-auth-token|private-token)", colon, token, "{8,})"});
}

std::string credential_url_pattern() {
  return cat({"(?i)", lead(), "(?:[a-z][a-z0-9+.-]*:)+//[^", kSpaceChars, "/:@]{1,128}:[^", kSpaceChars,
              "/@]{1,256}@[^", kSpaceChars, "/]+"});
}

// The known-token forms: each issuer's published prefix (matched in any case,
// after a word boundary), then a body. Forms whose body holds "-" (a non-word
// character) can start again inside another one's body; one expression over
// all of them would make the DFA track every overlapping start and crawl on
// crafted input, so those are confirmed start by start (see has_dash_form_token).
struct TokenForm {
  std::string_view prefix;      // regular-expression syntax
  std::string_view word_class;  // body characters other than "-", inside [...]
  size_t count;                 // at least this many body characters, or exactly with `exact`
  bool exact;
  bool dash;  // the body may also hold "-"
};

constexpr std::array<TokenForm, 19> kTokenForms = {{
    // GitHub: personal access, OAuth, user-to-server, server-to-server, refresh.
    {"gh[pousr]_", "a-z0-9", 24, false, false},
    {"github_pat_", "a-z0-9_", 40, false, false},
    {"npm_", "a-z0-9", 30, false, false},
    {"sk_(?:live|test)_", "a-z0-9", 16, false, false},
    {"rk_(?:live|test)_", "a-z0-9", 16, false, false},
    {"whsec_", "a-z0-9", 16, false, false},
    {"(?:AKIA|ASIA)", "a-z0-9", 16, true, false},
    {"SK", "0-9a-f", 32, true, false},
    {"hf_", "a-z0-9", 20, false, false},
    {"dop_v1_", "a-z0-9", 32, false, false},
    {"lin_api_", "a-z0-9", 20, false, false},
    {"sbp_", "a-z0-9", 20, false, false},
    {"shp(?:at|ca|pa|ss)_", "a-z0-9", 24, false, false},
    {"AGE-SECRET-KEY-1", "a-z0-9", 20, false, false},
    {"glpat-", "a-z0-9_", 20, false, true},
    // PyPI: the macaroon header that names the index.
    {"pypi-AgEIcHlwaS5vcmc", "a-z0-9_", 20, false, true},
    {"xox[baprs]-", "a-z0-9", 16, false, true},
    {"sk-", "a-z0-9_", 24, false, true},
    {"AIza", "a-z0-9_", 35, true, true},
}};

/// One form after its prefix: the body, then a word boundary.
std::string token_form_pattern(const TokenForm& f) {
  if (f.dash) return std::string(f.prefix) + body_to_boundary(f.word_class, f.count, f.exact);
  return cat({f.prefix, "[", f.word_class, "]{", std::to_string(f.count), f.exact ? "}" : ",}", trail()});
}

// SendGrid: only the start needs a boundary.
constexpr std::string_view kSendGridForm = R"(SG\.[a-z0-9_-]{16,}\.[a-z0-9_-]{20,})";

/// The forms whose bodies cannot overlap, and SendGrid's, as one expression.
std::string plain_token_pattern() {
  std::string out = "(?i)" + lead() + "(?:";
  bool first = true;
  for (const auto& f : kTokenForms) {
    if (f.dash) continue;
    out += (first ? "" : "|") + token_form_pattern(f);
    first = false;
  }
  return out + ")|" + lead() + std::string(kSendGridForm);
}

/// Where a form with an overlapping body may start: a boundary, then its
/// prefix, each form in a group of its own.
std::string dash_form_start_pattern() {
  std::string out = "(?i)" + lead() + "(?:";
  bool first = true;
  for (const auto& f : kTokenForms) {
    if (!f.dash) continue;
    out += cat({first ? "" : "|", "(", f.prefix, ")"});
    first = false;
  }
  return out + ")";
}

std::string jwt_pattern() {
  // "eyJ" is how the base64url form of `{"` and a letter begins.
  return lead() + R"(eyJ[A-Za-z0-9_-]{5,}\.[A-Za-z0-9_-]{8,}\.)" + body_to_boundary("A-Za-z0-9_", 8);
}

std::string netrc_password_pattern() {
  return cat({"(?i)", lead(), "password[", kSpaceChars, "]+([^", kSpaceChars, "#]+)"});
}

[[noreturn]] void broken_pattern(const std::string& error) {
  // The patterns are constants: failing to compile one is a programming error.
  std::fprintf(stderr, "secret detector: invalid expression: %s\n", error.c_str());
  std::abort();
}

RE2::Options regex_options() {
  RE2::Options options;
  options.set_log_errors(false);
  // Room for the larger programs (the URL expression counts up to 256) and a DFA
  // cache; memory is taken only as states are built.
  options.set_max_mem(16 << 20);
  return options;
}

/// Compiling the Unicode classes takes several times the memory the finished
/// program keeps; glibc holds on to the freed scratch (a process that logs
/// would keep megabytes it never uses again), so it is handed back at once.
void release_compile_scratch() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

std::unique_ptr<const RE2> compile(const std::string& pattern) {
  auto re = std::make_unique<const RE2>(pattern, regex_options());
  if (!re->ok()) broken_pattern(re->error());
  release_compile_scratch();
  return re;
}

// The expressions, each compiled on its first use (thread-safe static init).
const RE2& credential_header_regex() {
  static const auto re = compile(credential_header_pattern());
  return *re;
}
const RE2& credential_url_regex() {
  static const auto re = compile(credential_url_pattern());
  return *re;
}
const RE2& plain_token_regex() {
  static const auto re = compile(plain_token_pattern());
  return *re;
}
const RE2& jwt_regex() {
  static const auto re = compile(jwt_pattern());
  return *re;
}
const RE2& netrc_password_regex() {
  static const auto re = compile(netrc_password_pattern());
  return *re;
}

// What the screening found: one bit per kind of steps 2 to 5.
enum ScreenBit : unsigned {
  kHeader = 1u << 0,
  kUrl = 1u << 1,
  kKnownToken = 1u << 2,
  kJwt = 1u << 3,
};

/// Whether a form with an overlapping body matches. Its starts are found left
/// to right; each is confirmed by the form's own expression anchored there, so
/// the DFA follows one start at a time. A form of open length that fails at a
/// start fails at every later start inside the same run of body characters
/// (it would have fewer of them and the same places to end), so those are
/// skipped; an exact-length form reads a bounded stretch per start. Linear.
struct DashForm {
  std::unique_ptr<const RE2> token;  // the form, from its prefix on
  bool exact;
  bool underscore;  // "_" is a body character
};

const std::vector<DashForm>& dash_forms() {
  static const auto forms = [] {
    std::vector<DashForm> out;
    for (const auto& f : kTokenForms)
      if (f.dash)
        out.push_back(
            {compile("(?i)" + token_form_pattern(f)), f.exact, f.word_class.find('_') != std::string_view::npos});
    return out;
  }();
  return forms;
}

/// Where the run of a dash form's body characters (ASCII letters and digits,
/// "-", and "_" where the form has it) that starts at `at` ends. The prefix is
/// made of them too.
size_t body_run_end(std::string_view text, size_t at, bool underscore) {
  while (at < text.size()) {
    const char c = text[at];
    const bool body = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      (underscore && c == '_');
    if (!body) break;
    ++at;
  }
  return at;
}

bool has_dash_form_token(std::string_view text) {
  static const auto start = compile(dash_form_start_pattern());
  static const auto runs = [] {
    std::vector<std::unique_ptr<const RE2>> out;
    for (const auto& f : kTokenForms)
      if (f.dash) out.push_back(compile(cat({"(?i)[", f.word_class, "-]*"})));
    return out;
  }();
  const auto& forms = dash_forms();
  const size_t n = forms.size();
  re2::StringPiece whole(text.data(), text.size());
  std::vector<re2::StringPiece> groups(1 + n);
  std::vector<size_t> dominated_before(n, 0);
  size_t pos = 0;
  while (pos < text.size() &&
         start->Match(whole, pos, text.size(), RE2::UNANCHORED, groups.data(), static_cast<int>(groups.size()))) {
    size_t k = 0;
    while (k < n && groups[k + 1].data() == nullptr) ++k;
    const size_t at = static_cast<size_t>(groups[k + 1].data() - text.data());
    pos = at + 1;
    if (at < dominated_before[k]) continue;
    const DashForm& form = forms[k];
    if (form.token->Match(whole, at, text.size(), RE2::ANCHOR_START, nullptr, 0)) return true;
    if (!form.exact) {
      re2::StringPiece run;
      runs[k]->Match(whole, at, text.size(), RE2::ANCHOR_START, &run, 1);
      dominated_before[k] = at + run.size();
    }
  }
  return false;
}

/// Steps 2 to 5 by searches over the whole text, for texts that the literal
/// screen below cannot judge.
unsigned whole_text_kinds(std::string_view text) {
  if (RE2::PartialMatch(text, credential_header_regex())) return kHeader;
  if (RE2::PartialMatch(text, credential_url_regex())) return kUrl;
  if (RE2::PartialMatch(text, plain_token_regex()) || has_dash_form_token(text)) return kKnownToken;
  if (RE2::PartialMatch(text, jwt_regex())) return kJwt;
  return 0;
}

/// Steps 2 to 5 of the detector, in order: the kind of the first one found
/// (`bits` is not zero).
SecretKind first_pattern_kind(unsigned bits) {
  if (bits & kHeader) return SecretKind::credential_header;
  if (bits & kUrl) return SecretKind::credential_url;
  if (bits & kKnownToken) return SecretKind::known_token;
  return SecretKind::jwt;
}

/// The seven private-key begin lines, put together here so that no whole one
/// stands in the source.
const std::array<std::string, 7>& private_key_headers() {
  static const std::array<std::string, 7> headers = [] {
    const std::string begin = "-----BEGIN ", end = "-----", key = "PRIVATE KEY";
    return std::array<std::string, 7>{
        begin + key + end,
        begin + "ENCRYPTED " + key + end,
        begin + "RSA " + key + end,
        begin + "EC " + key + end,
        begin + "DSA " + key + end,
        begin + "OPENSSH " + key + end,
        begin + "PGP " + key + " BLOCK" + end,
    };
  }();
  return headers;
}

/// Whether a private-key begin line starts at `at`.
bool private_key_header_at(std::string_view text, size_t at) {
  const std::string_view rest = text.substr(at);
  if (!rest.starts_with("-----BEGIN ")) return false;
  for (const auto& h : private_key_headers())
    if (rest.starts_with(h)) return true;
  return false;
}

bool has_private_key_header(std::string_view text) {
  static constexpr std::string_view begin = "-----BEGIN ";
  const char* p = text.data();
  const char* end = text.data() + text.size();
  while (p < end) {
    auto hit = static_cast<const char*>(memmem(p, end - p, begin.data(), begin.size()));
    if (!hit) return false;
    if (private_key_header_at(text, static_cast<size_t>(hit - text.data()))) return true;
    p = hit + 1;
  }
  return false;
}

std::string_view view(const re2::StringPiece& piece) { return {piece.data(), piece.size()}; }

/// Step 7 on the lines that hold a separator after a key that may name a
/// credential (`seps`, ascending): their assignment candidates, left to right,
/// until one is judged a secret. A candidate never spans a line feed and the
/// candidate scan of the whole text passes every line start without a
/// candidate open, so a line scanned on its own yields the candidates the whole
/// text has there. Only candidates whose key names a credential are judged;
/// the others cost one look at the key.
bool has_secret_assignment(std::string_view text, const std::vector<size_t>& seps, const PathContext& path) {
  size_t done = 0;  // a line start: the text before it has been looked at
  for (size_t m : seps) {
    if (m < done) continue;
    auto lf = static_cast<const char*>(memrchr(text.data() + done, '\n', m - done));
    size_t pos = lf ? static_cast<size_t>(lf - text.data()) + 1 : done;
    auto next_lf = static_cast<const char*>(memchr(text.data() + m, '\n', text.size() - m));
    const size_t line_end = next_lf ? static_cast<size_t>(next_lf - text.data()) : text.size();
    const std::string_view line = text.substr(0, line_end);
    while (auto c = detail::next_assignment_candidate(line, pos)) {
      if (detail::candidate_is_secret(*c, path)) return true;
      pos = static_cast<size_t>(c->value.data() + c->value.size() - text.data());
    }
    done = line_end + 1;
  }
  return false;
}

// ---- The literal screen ----
//
// Every expression of steps 2 to 5 starts with a literal (a header name, a
// token prefix, "eyJ", or for URLs the "://" after the scheme), all but the
// URL's after a word boundary. One vectorised pass finds where those literals
// may stand: ASCII letters after a byte that is no ASCII word character, and
// "://". Each place whose text starts with a literal is confirmed by the
// literal's own expression, run anchored there, so the expression engine reads
// only candidate stretches. Under "(?i)" RE2 also folds U+017F and U+212A onto
// "s" and "k"; a text holding either is judged by whole-text searches instead.

constexpr bool is_ascii_letter(unsigned char c) { return static_cast<unsigned char>((c | 0x20) - 'a') < 26; }
constexpr bool is_ascii_word(unsigned char c) { return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '_'; }

/// Whether `re` matches starting exactly at `start` (its first match is enough).
bool match_at(const RE2& re, std::string_view text, size_t start) {
  return re.Match(re2::StringPiece(text.data(), text.size()), start, text.size(), RE2::ANCHOR_START, nullptr, 0);
}

/// Whether `re`, which begins with a leading word boundary, matches with the
/// boundary's character (or the text start) just before `x`. Before a
/// non-ASCII byte each possible start of that character is tried.
bool match_after_boundary(const RE2& re, std::string_view text, size_t x) {
  if (x == 0) return match_at(re, text, 0);
  const auto prev = static_cast<unsigned char>(text[x - 1]);
  if (prev < 0x80) return !is_ascii_word(prev) && match_at(re, text, x - 1);
  for (size_t k = 1; k <= 4 && k <= x; ++k)
    if (match_at(re, text, x - k)) return true;
  return false;
}

/// Whether a leading word boundary holds just before `x`.
bool boundary_before(std::string_view text, size_t x) {
  if (x == 0) return true;
  const auto prev = static_cast<unsigned char>(text[x - 1]);
  if (prev < 0x80) return !is_ascii_word(prev);
  static const auto boundary = compile(lead());
  re2::StringPiece whole(text.data(), text.size());
  for (size_t k = 1; k <= 4 && k <= x; ++k)
    if (boundary->Match(whole, x - k, x, RE2::ANCHOR_BOTH, nullptr, 0)) return true;
  return false;
}

enum class LiteralKind : unsigned char { header, plain_token, dash_token, jwt };

struct Literal {
  std::string_view text;  // lower case; compared ignoring ASCII case unless `exact_case`
  LiteralKind kind;
  unsigned char form = 0;  // for dash tokens: the index into dash_forms()
  bool exact_case = false;
};

// The literal each expression starts with. Where one form has several (a
// character class in its prefix), each is listed; a prefix that starts
// another needs no entry of its own ("sk" covers "sk_live_" as the plain
// expression is run whole).
constexpr std::array<Literal, 35> kLiterals = {{
    {"proxy-authorization", LiteralKind::header},
    {"authorization", LiteralKind::header},
    {"x-api-key", LiteralKind::header},
    {"api-key", LiteralKind::header},
    {"x-auth-token", LiteralKind::header},
    {"private-token", LiteralKind::header},
    {"ghp_", LiteralKind::plain_token},
    {"gho_", LiteralKind::plain_token},
    {"ghu_", LiteralKind::plain_token},
    {"ghs_", LiteralKind::plain_token},
    {"ghr_", LiteralKind::plain_token},
    {"github_pat_", LiteralKind::plain_token},
    {"npm_", LiteralKind::plain_token},
    {"sk", LiteralKind::plain_token},  // SK then 32 hex digits; also sk_live_, sk_test_
    {"rk_", LiteralKind::plain_token},
    {"whsec_", LiteralKind::plain_token},
    {"akia", LiteralKind::plain_token},
    {"asia", LiteralKind::plain_token},
    {"hf_", LiteralKind::plain_token},
    {"dop_v1_", LiteralKind::plain_token},
    {"lin_api_", LiteralKind::plain_token},
    {"sbp_", LiteralKind::plain_token},
    {"shp", LiteralKind::plain_token},
    {"age-secret-key-1", LiteralKind::plain_token},
    {"sg.", LiteralKind::plain_token},
    {"glpat-", LiteralKind::dash_token, 0},
    {"pypi-ageichlwas5vcmc", LiteralKind::dash_token, 1},
    {"xoxb-", LiteralKind::dash_token, 2},
    {"xoxa-", LiteralKind::dash_token, 2},
    {"xoxp-", LiteralKind::dash_token, 2},
    {"xoxr-", LiteralKind::dash_token, 2},
    {"xoxs-", LiteralKind::dash_token, 2},
    {"sk-", LiteralKind::dash_token, 3},
    {"aiza", LiteralKind::dash_token, 4},
    {"eyJ", LiteralKind::jwt, 0, true},
}};

/// For the first two characters of a word (the first lower-cased, the second
/// lower-cased when a letter): bit i set when literal i starts with them.
struct LiteralIndex {
  std::array<uint64_t, 26 * 128> by_pair{};
};

constexpr unsigned char fold(unsigned char c) { return is_ascii_letter(c) ? (c | 0x20) : c; }

const LiteralIndex& literal_index() {
  static const LiteralIndex index = [] {
    LiteralIndex out;
    for (size_t i = 0; i < kLiterals.size(); ++i) {
      const auto& lit = kLiterals[i];
      const auto c0 = static_cast<unsigned char>(fold(lit.text[0]) - 'a');
      const auto c1 = fold(lit.text[1]);
      out.by_pair[c0 * 128 + c1] |= uint64_t{1} << i;
    }
    return out;
  }();
  return index;
}

bool literal_at(std::string_view text, size_t at, const Literal& lit) {
  if (text.size() - at < lit.text.size()) return false;
  for (size_t i = 0; i < lit.text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[at + i]);
    if ((lit.exact_case ? c : fold(c)) != static_cast<unsigned char>(lit.text[i])) return false;
  }
  return true;
}

bool is_scheme_char(unsigned char c) {
  return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '.' || c == '-' || c == ':';
}

/// What a screening pass found, and the separators it collected for step 7.
struct Screen {
  unsigned found = 0;        // ScreenBit values, each confirmed
  bool folded = false;       // the text holds U+017F or U+212A: judge it by whole-text searches
  std::vector<size_t> seps;  // ':' and '=' after a key that may name a credential
  // With separators collected, and when the pass ran to the end (nothing
  // found, nothing folded): whether the text without ASCII white space may
  // hold a match (see Screener::compacted_word_at).
  bool compacted_may_match = false;
  // With separators collected: a private-key begin line found up to where
  // the pass stopped.
  bool private_key = false;
};

/// The index of three lower-case ASCII letters.
constexpr size_t ending_index(char a, char b, char c) {
  return (static_cast<size_t>(a - 'a') * 26 + static_cast<size_t>(b - 'a')) * 26 + static_cast<size_t>(c - 'a');
}

/// Whether the key written just before a separator at `m` may name a
/// credential: its last 16 letters and digits (ASCII, lower-cased) end with a
/// key word, "pwd", or with `with_auth` "auth". Every assignment candidate
/// whose key names a credential passes; most others stop at the last letter.
bool sensitive_key_before(std::string_view text, size_t m, bool with_auth) {
  // The last three letters of each key word, of "pwd" and of "auth", one bit
  // per triple of letters: most keys stop at this look-up.
  static const std::vector<bool> endings = [] {
    std::vector<bool> out(26 * 26 * 26);
    auto add = [&](std::string_view w) { out[ending_index(w[w.size() - 3], w[w.size() - 2], w.back())] = true; };
    for (auto w : detail::sensitive_key_words()) add(w);
    add("pwd");
    add("auth");
    return out;
  }();
  size_t j = m;
  while (j > 0 && (text[j - 1] == ' ' || text[j - 1] == '\t')) --j;
  if (j > 0 && (text[j - 1] == '"' || text[j - 1] == '\'')) --j;
  constexpr size_t kTail = 16;
  char buf[kTail];
  size_t kept = 0;
  while (j > 0 && kept < kTail) {
    const auto c = static_cast<unsigned char>(text[j - 1]);
    if (is_ascii_letter(c) || (c >= '0' && c <= '9')) {
      buf[kTail - 1 - kept++] = static_cast<char>(fold(c));
      // Key words hold no digits.
      if (kept == 3 && (!is_ascii_letter(static_cast<unsigned char>(buf[kTail - 3])) ||
                        !is_ascii_letter(static_cast<unsigned char>(buf[kTail - 2])) ||
                        !is_ascii_letter(static_cast<unsigned char>(buf[kTail - 1])) ||
                        !endings[ending_index(buf[kTail - 3], buf[kTail - 2], buf[kTail - 1])]))
        return false;
    } else if (c != '_' && c != '.' && c != '-') {
      break;
    }
    --j;
  }
  if (kept < 3) return false;  // every key word has three letters or more
  const std::string_view tail(buf + kTail - kept, kept);
  return is_sensitive_key(tail) || tail.ends_with("pwd") || (with_auth && tail.ends_with("auth"));
}

// Space, \t, \n, \f, \r; not \v. A table: the compaction loop is hot.
constexpr std::array<unsigned char, 256> kAsciiSpace = [] {
  std::array<unsigned char, 256> t{};
  for (unsigned char c : {' ', '\t', '\n', '\f', '\r'}) t[c] = 1;
  return t;
}();

/// Whether the "//" at `slashes` may be followed by user information: an "@"
/// before any "/" or white space, within the 385 characters the URL
/// expression allows. A necessary condition for a credential URL; the scan
/// stops at the next "/", so the scans of several "://" never overlap.
bool may_hold_userinfo(std::string_view text, size_t slashes) {
  constexpr size_t kMaxBytes = (128 + 1 + 256) * 4;
  const size_t end = std::min(text.size(), slashes + 2 + kMaxBytes);
  for (size_t i = slashes + 2; i < end; ++i) {
    const char c = text[i];
    if (c == '@') return true;
    if (c == '/' || kAsciiSpace[static_cast<unsigned char>(c)]) return false;
  }
  return false;
}

class Screener {
 public:
  Screener(std::string_view text, bool collect_seps, bool with_auth)
      : text_(text), collect_seps_(collect_seps), with_auth_(with_auth) {}

  /// Runs the pass; false when it stopped early (a header found, or a folding character).
  Screen run();

 private:
  bool done() const { return (screen_.found & kHeader) || screen_.folded || screen_.private_key; }
  void word_at(size_t at);
  void url_at(size_t colon);
  void compacted_word_at(size_t at);
  void key_header_at(size_t b);
  void compacted_url_at(size_t colon);
  void high_at(size_t at);
  void position(size_t at);  // the scalar classification of one position
  // run() with the vector unit, a block of positions at a time.
  void scan_blocks_ssse3();
  void scan_blocks_avx2();
  void scan_blocks_avx512();
  const unsigned char* padded_block(unsigned char* copy, size_t at, size_t width) const;
  template <class Mask>
  void block(size_t base, Mask words, Mask colons_slash, Mask seps, Mask high, Mask compacted_words,
             Mask compacted_colons, Mask key_headers);

  std::string_view text_;
  bool collect_seps_;
  bool with_auth_;
  Screen screen_;
  std::array<size_t, 5> dash_dominated_before_{};  // per dash form, as in has_dash_form_token
  size_t jwt_dominated_before_ = 0;
};

void Screener::word_at(size_t at) {
  const auto c0 = static_cast<unsigned char>(fold(static_cast<unsigned char>(text_[at])) - 'a');
  const auto c1 = at + 1 < text_.size() ? fold(static_cast<unsigned char>(text_[at + 1])) : 0;
  if (c1 >= 128) return;
  uint64_t bits = literal_index().by_pair[c0 * 128 + c1];
  while (bits) {
    const auto& lit = kLiterals[static_cast<size_t>(std::countr_zero(bits))];
    bits &= bits - 1;
    if (!literal_at(text_, at, lit)) continue;
    const unsigned found = screen_.found;
    switch (lit.kind) {
      case LiteralKind::header:
        if (match_after_boundary(credential_header_regex(), text_, at)) screen_.found |= kHeader;
        break;
      case LiteralKind::plain_token:
        if (!(found & (kUrl | kKnownToken)) && match_after_boundary(plain_token_regex(), text_, at))
          screen_.found |= kKnownToken;
        break;
      case LiteralKind::dash_token: {
        if (found & (kUrl | kKnownToken) || at < dash_dominated_before_[lit.form] || !boundary_before(text_, at)) break;
        const DashForm& form = dash_forms()[lit.form];
        if (match_at(*form.token, text_, at))
          screen_.found |= kKnownToken;
        else if (!form.exact)
          dash_dominated_before_[lit.form] = body_run_end(text_, at, form.underscore);
        break;
      }
      case LiteralKind::jwt:
        // The first segment is the run of [A-Za-z0-9_-] from "eyJ" on, up to a
        // ".": a start inside it that fails has a shorter first segment and
        // the same rest, so it fails too.
        if (found & (kUrl | kKnownToken | kJwt) || at < jwt_dominated_before_) break;
        if (const size_t end = body_run_end(text_, at, true);
            end - at < 8 || end == text_.size() || text_[end] != '.') {
          // Not "eyJ", five or more segment characters and "."; nor at any start inside.
          if (boundary_before(text_, at)) jwt_dominated_before_ = end;
          break;
        }
        if (match_after_boundary(jwt_regex(), text_, at))
          screen_.found |= kJwt;
        else if (boundary_before(text_, at))
          jwt_dominated_before_ = body_run_end(text_, at, true);
        break;
    }
    if (done()) return;
  }
}

// A URL's scheme is a chain of "letter [a-z0-9+.-]* :" ending at the ":" of
// "://". Its possible starts lie in the run of scheme characters before it;
// the rightmost one (a letter at the run's start or after "+", ".", "-" or
// ":") has a valid chain whenever any start has, and all share what follows
// "//", so that one start decides.
void Screener::url_at(size_t colon) {
  if ((screen_.found & kUrl) || !may_hold_userinfo(text_, colon + 1)) return;
  size_t start = colon;
  size_t i = colon;
  while (i > 0 && is_scheme_char(static_cast<unsigned char>(text_[i - 1]))) {
    --i;
    if (start == colon && is_ascii_letter(static_cast<unsigned char>(text_[i])) && i > 0) {
      const char p = text_[i - 1];
      if (p == '+' || p == '.' || p == '-' || p == ':') start = i;
    }
  }
  if (start == colon) {
    if (i == colon || !is_ascii_letter(static_cast<unsigned char>(text_[i]))) return;
    start = i;
  }
  if (match_after_boundary(credential_url_regex(), text_, start)) screen_.found |= kUrl;
}

// The probe of the text without ASCII white space, made on the text itself.
// A match there starts, like one in the text, with a literal at a word start
// or with "://"; the compacted text's bytes are those of the text that are no
// white space, so each of its positions is one of the text's, read skipping
// white space. Its word starts are the text's word starts whose last byte
// before that is no white space is no ASCII word character either, so only the
// text's word starts are looked at; a literal with white space inside its
// first four bytes escapes the vector filter, so the vector pass hands over
// every word start that begins like a literal and has white space there.
// Whether some position passes is all that is kept: the compacted text is
// then made and screened in full.

/// The next byte at or after `at` that is no ASCII white space (or the end).
size_t skip_space(std::string_view text, size_t at) {
  while (at < text.size() && kAsciiSpace[static_cast<unsigned char>(text[at])]) ++at;
  return at;
}

/// literal_at on the text without white space, from `at` on.
bool literal_at_skipping_space(std::string_view text, size_t at, const Literal& lit) {
  for (size_t i = 0;; at = skip_space(text, at + 1)) {
    if (at >= text.size()) return false;
    const auto c = static_cast<unsigned char>(text[at]);
    if ((lit.exact_case ? c : fold(c)) != static_cast<unsigned char>(lit.text[i])) return false;
    if (++i == lit.text.size()) return true;
  }
}

/// `at` is a word start of the text with an ASCII letter: whether a literal
/// starts there in the compacted text, at a word start of that text.
void Screener::compacted_word_at(size_t at) {
  size_t before = at;
  while (before > 0 && kAsciiSpace[static_cast<unsigned char>(text_[before - 1])]) --before;
  if (before > 0 && is_ascii_word(static_cast<unsigned char>(text_[before - 1]))) return;
  const auto c0 = static_cast<unsigned char>(fold(static_cast<unsigned char>(text_[at])) - 'a');
  const size_t second = skip_space(text_, at + 1);
  const auto c1 = second < text_.size() ? fold(static_cast<unsigned char>(text_[second])) : 0;
  if (c1 >= 128) return;
  for (uint64_t bits = literal_index().by_pair[c0 * 128 + c1]; bits; bits &= bits - 1)
    if (literal_at_skipping_space(text_, at, kLiterals[static_cast<size_t>(std::countr_zero(bits))])) {
      screen_.compacted_may_match = true;
      return;
    }
}

/// `colon` holds ":": whether the compacted text has "://" there with room
/// for user information (may_hold_userinfo on the compacted text).
void Screener::compacted_url_at(size_t colon) {
  const size_t first = skip_space(text_, colon + 1);
  if (first >= text_.size() || text_[first] != '/') return;
  const size_t second = skip_space(text_, first + 1);
  if (second >= text_.size() || text_[second] != '/') return;
  constexpr size_t kMaxBytes = (128 + 1 + 256) * 4;  // as may_hold_userinfo, counted in compacted bytes
  size_t seen = 0;
  for (size_t i = second + 1; i < text_.size() && seen < kMaxBytes; ++i) {
    const char c = text_[i];
    if (kAsciiSpace[static_cast<unsigned char>(c)]) continue;
    if (c == '@') {
      screen_.compacted_may_match = true;
      return;
    }
    if (c == '/') return;
    ++seen;
  }
}

/// `b` holds "B": whether a private-key begin line has it as the B of "BEGIN".
void Screener::key_header_at(size_t b) {
  if (b >= 5 && private_key_header_at(text_, b - 5)) screen_.private_key = true;
}

void Screener::high_at(size_t at) {
  const auto c = static_cast<unsigned char>(text_[at]);
  const std::string_view rest = text_.substr(at);
  if ((c == 0xC5 && rest.starts_with("\xC5\xBF")) || (c == 0xE2 && rest.starts_with("\xE2\x84\xAA")))
    screen_.folded = true;
}

void Screener::position(size_t at) {
  const auto c = static_cast<unsigned char>(text_[at]);
  if (c >= 0x80) return high_at(at);
  if (c == 'B' && collect_seps_) key_header_at(at);
  if (is_ascii_letter(c)) {
    if (at == 0 || !is_ascii_word(static_cast<unsigned char>(text_[at - 1]))) {
      word_at(at);
      if (collect_seps_ && !screen_.compacted_may_match) compacted_word_at(at);
    }
  } else if (c == ':' || c == '=') {
    if (collect_seps_ && sensitive_key_before(text_, at, with_auth_)) screen_.seps.push_back(at);
    if (c == ':' && text_.substr(at + 1).starts_with("//")) url_at(at);
    if (c == ':' && collect_seps_ && !screen_.compacted_may_match) compacted_url_at(at);
  }
}

template <class Mask>
void Screener::block(size_t base, Mask words, Mask colons_slash, Mask seps, Mask high, Mask compacted_words,
                     Mask compacted_colons, Mask key_headers) {
  if (key_headers && collect_seps_) {
    for (Mask m = key_headers; m && !done(); m &= m - 1) key_header_at(base + static_cast<size_t>(std::countr_zero(m)));
    if (done()) return;
  }
  if (high) {
    for (Mask m = high; m && !done(); m &= m - 1) high_at(base + static_cast<size_t>(std::countr_zero(m)));
    if (done()) return;
  }
  if (!collect_seps_) seps = 0;
  if (!collect_seps_ || screen_.compacted_may_match) compacted_words = compacted_colons = 0;
  for (Mask all = words | colons_slash | seps | compacted_words | compacted_colons; all; all &= all - 1) {
    const int bit = std::countr_zero(all);
    const size_t at = base + static_cast<size_t>(bit);
    const Mask one = Mask{1} << bit;
    if ((words | compacted_words) & one) {
      if (words & one) word_at(at);
      if ((compacted_words & one) && !screen_.compacted_may_match) compacted_word_at(at);
    } else {
      if ((seps & one) && sensitive_key_before(text_, at, with_auth_)) screen_.seps.push_back(at);
      if ((colons_slash & one) && at + 2 < text_.size() && text_[at + 2] == '/') url_at(at);
      if ((compacted_colons & one) && !screen_.compacted_may_match) compacted_url_at(at);
    }
    if (done()) return;
  }
}

// Where the vector unit can look up bytes in tables (SSSE3), a Teddy-style
// filter narrows the word starts to those whose first four characters (ASCII
// case folded, "_" as 0x7F) may begin a literal: each literal family is a
// bucket, and a byte at offset j passes bucket b when both of its nibbles do.
// Only what passes is looked at one by one.
struct LiteralFilter {
  alignas(16) std::array<std::array<unsigned char, 16>, 4> lo{}, hi{};
  // The same for the last two letters of a key before a separator (folded),
  // a bucket per last letter: `last` holds the letters a key word, "pwd" or
  // "auth" ends with, `before` the letters before each.
  alignas(16) std::array<unsigned char, 16> last_lo{}, last_hi{}, before_lo{}, before_hi{};
  // What may stand between a key's last letter and its separator (blank,
  // quote, "_", ".", "-"), each byte at the place of its low nibble.
  alignas(16) std::array<unsigned char, 16> between{};
  // ASCII white space, each byte at the place of its low nibble (see space()).
  alignas(16) std::array<unsigned char, 16> space{};
};

const LiteralFilter& literal_filter() {
  static const LiteralFilter filter = [] {
    // Per bucket, the folded characters allowed at offsets 0 to 3; empty: any.
    constexpr std::array<std::array<std::string_view, 4>, 8> kBuckets = {{
        {"pw", "rh", "ois", "xve"},      // proxy-, private-, whsec_
        {"a", "upiksg", "tize", "h-a"},  // authorization, api-key, aiza, akia, asia, age-
        {"x", "-o", "ax", "pubaprs"},    // x-api-key, x-auth-token, xox?-
        {"g", "hil", "pousrt",
         "\x7f"
         "ha"},                                   // gh?_, github_pat_, glpat-
        {"s", "k", "0123456789abcdef-\x7f", ""},  // sk (hex), sk_, sk-
        {"s", "gbh", ".p", ""},                   // sg., sbp_, shp
        {"rhenp", "kfyp",
         "\x7f"
         "jmp",
         ""},                        // rk_, hf_, eyJ, npm_, pypi-
        {"dl", "oi", "pn", "\x7f"},  // dop_, lin_
    }};
    LiteralFilter out;
    for (unsigned char c : {' ', '\t', '\n', '\f', '\r'}) out.space[c & 15] = c;
    for (unsigned char c : {' ', '\t', '"', '\'', '_', '.', '-'}) out.between[c & 15] = c;
    std::string last_letters;
    auto add_ending = [&](std::string_view w) {
      const auto last = static_cast<unsigned char>(w.back()), before = static_cast<unsigned char>(w[w.size() - 2]);
      size_t b = last_letters.find(static_cast<char>(last));
      if (b == std::string::npos) {
        b = last_letters.size();
        last_letters += static_cast<char>(last);
      }
      if (b >= 8) broken_pattern("more than eight last letters of key words");
      const auto bit = static_cast<unsigned char>(1u << b);
      out.last_lo[last & 15] |= bit;
      out.last_hi[last >> 4] |= bit;
      out.before_lo[before & 15] |= bit;
      out.before_hi[before >> 4] |= bit;
    };
    for (auto w : detail::sensitive_key_words()) add_ending(w);
    add_ending("pwd");
    add_ending("auth");
    for (size_t b = 0; b < kBuckets.size(); ++b) {
      const auto bit = static_cast<unsigned char>(1u << b);
      for (size_t j = 0; j < 4; ++j) {
        std::string_view allowed = kBuckets[b][j];
        for (unsigned x = 0; x < 256; ++x) {
          if (!allowed.empty() && allowed.find(static_cast<char>(x)) == std::string_view::npos) continue;
          out.lo[j][x & 15] |= bit;
          out.hi[j][x >> 4] |= bit;
        }
      }
    }
    return out;
  }();
  return filter;
}

// A block of `width` positions from `at` reads the bytes from at - 3 to
// at + width + 2. Where those leave the text (the first block, and the last
// one or two), it reads zeros in place of the bytes outside the text: from a
// copy with zeros around the text's bytes, or (AVX-512) with loads that leave
// those bytes out. Only the bits of the text's own positions are kept, and
// they go to the exact checks as positions of the text, which those read.
// The masks then hold every position where an exact check can find
// something, as those of a block inside the text do:
// - a position's own bits (a byte of a non-ASCII character, ":", "=", a
//   letter) come from its own byte, which is the text's;
// - before the text, a zero is no ASCII word character, as the text start
//   counts as none: the word starts are the same. A separator's key end or
//   the "---" before a "B" read there may be missed, but a key of fewer than
//   three letters names no credential and a private-key begin line has five
//   bytes before its "B": the exact checks reject both;
// - after the text: every match of the expressions is four bytes or longer
//   and lies inside the text, so where one starts, the four bytes the
//   literal filter reads are the text's own (in the compacted text too: its
//   first four bytes, or its first byte and white space among the next
//   three); and the "/" after a URL's ":" and the white space after a
//   compacted ":" are the text's. A zero is neither "/" nor white space.
// A zero thus only decides about positions where nothing can be found, as
// "sk" or "gh" at the text's end: such a position may get a bit (an exact
// check that fails) or lose one (as "sk " loses it inside a text; the scalar
// classification hands it to a check that fails). No verdict changes.
const unsigned char* Screener::padded_block(unsigned char* copy, size_t at, size_t width) const {
  std::memset(copy, 0, 2 * width);
  const size_t from = at >= 3 ? at - 3 : 0;
  const size_t to = std::min(text_.size(), at + width + 3);
  std::memcpy(copy + 3 - (at - from), text_.data() + from, to - from);
  return copy + 3;
}

#if defined(__x86_64__) || defined(__i386__)
#define PALIX_SECRETS_SSSE3 1

#define PALIX_NS ssse3
#define PALIX_TARGET "ssse3"
#define PALIX_W 16
#define PALIX_MASK uint32_t
#define PALIX_SCAN scan_blocks_ssse3
#define V __m128i
#define V_LOADU(p) _mm_loadu_si128(reinterpret_cast<const __m128i*>(p))
#define V_TABLE(p) _mm_loadu_si128(reinterpret_cast<const __m128i*>(p))
#define V_SET1(x) _mm_set1_epi8(static_cast<char>(x))
#define V_ZERO() _mm_setzero_si128()
#define V_OR _mm_or_si128
#define V_AND _mm_and_si128
#define V_ANDNOT _mm_andnot_si128
#define V_CMPEQ _mm_cmpeq_epi8
#define V_CMPGT _mm_cmpgt_epi8
#define V_SUB _mm_sub_epi8
#define V_SHUFFLE _mm_shuffle_epi8
#define V_SRLI16 _mm_srli_epi16
#define V_MOVEMASK _mm_movemask_epi8
#include "security/secret_screen_vector.inc"

#define PALIX_NS avx2
#define PALIX_TARGET "avx2"
#define PALIX_W 32
#define PALIX_MASK uint32_t
#define PALIX_SCAN scan_blocks_avx2
#define V __m256i
#define V_LOADU(p) _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))
#define V_TABLE(p) _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)))
#define V_SET1(x) _mm256_set1_epi8(static_cast<char>(x))
#define V_ZERO() _mm256_setzero_si256()
#define V_OR _mm256_or_si256
#define V_AND _mm256_and_si256
#define V_ANDNOT _mm256_andnot_si256
#define V_CMPEQ _mm256_cmpeq_epi8
#define V_CMPGT _mm256_cmpgt_epi8
#define V_SUB _mm256_sub_epi8
#define V_SHUFFLE _mm256_shuffle_epi8
#define V_SRLI16 _mm256_srli_epi16
#define V_MOVEMASK _mm256_movemask_epi8
#include "security/secret_screen_vector.inc"

// AVX-512 compares give bit masks; turned back into byte masks, the same code serves.
// The table loads and the and-not are spelled with plain loads and bit
// operations: g++ 12's own forms of them read an undefined vector, which it
// then warns about at every inlined use.
__attribute__((target("avx512f,avx512bw"))) inline __m512i table_in_every_lane(const unsigned char* table) {
  unsigned char lanes[64];
  for (size_t lane = 0; lane < 4; ++lane) std::memcpy(lanes + 16 * lane, table, 16);
  return _mm512_loadu_si512(lanes);
}
#define PALIX_NS avx512
#define PALIX_TARGET "avx512f,avx512bw"
#define PALIX_W 64
#define PALIX_MASK uint64_t
#define PALIX_SCAN scan_blocks_avx512
#define V __m512i
#define V_LOADU(p) _mm512_loadu_si512(reinterpret_cast<const void*>(p))
#define V_TABLE(p) table_in_every_lane(p)
#define V_SET1(x) _mm512_set1_epi8(static_cast<char>(x))
#define V_ZERO() _mm512_setzero_si512()
#define V_OR _mm512_or_si512
#define V_AND _mm512_and_si512
#define V_ANDNOT(a, b) _mm512_and_si512(_mm512_xor_si512(a, _mm512_set1_epi32(-1)), b)
#define V_CMPEQ(a, b) _mm512_movm_epi8(_mm512_cmpeq_epi8_mask(a, b))
#define V_CMPGT(a, b) _mm512_movm_epi8(_mm512_cmpgt_epi8_mask(a, b))
#define V_SUB _mm512_sub_epi8
#define V_SHUFFLE _mm512_shuffle_epi8
#define V_SRLI16 _mm512_srli_epi16
#define V_MOVEMASK _mm512_movepi8_mask
#define V_MASKZ_LOADU _mm512_maskz_loadu_epi8
#define PALIX_COMPARE_MASKS 1
#define V_CMPEQ_MASK _mm512_cmpeq_epi8_mask
#define V_CMPLTU_MASK _mm512_cmplt_epu8_mask
#define V_TEST_MASK _mm512_test_epi8_mask
#include "security/secret_screen_vector.inc"

#endif

std::atomic<int> vector_level_cap{3};

/// Which vector unit the screen uses: 3 for AVX-512 (with byte operations),
/// 2 for AVX2, 1 for SSSE3, 0 for none.
int vector_level() {
#if defined(PALIX_SECRETS_SSSE3)
  static const int level = __builtin_cpu_supports("avx512bw") ? 3
                           : __builtin_cpu_supports("avx2")   ? 2
                           : __builtin_cpu_supports("ssse3")  ? 1
                                                              : 0;
#else
  constexpr int level = 0;
#endif
  return std::min(level, vector_level_cap.load(std::memory_order_relaxed));
}

Screen Screener::run() {
#if defined(PALIX_SECRETS_SSSE3)
  switch (vector_level()) {
    case 3:
      scan_blocks_avx512();
      return std::move(screen_);
    case 2:
      scan_blocks_avx2();
      return std::move(screen_);
    case 1:
      scan_blocks_ssse3();
      return std::move(screen_);
    default:
      break;
  }
#endif
  for (size_t i = 0; i < text_.size() && !done(); ++i) position(i);
  return std::move(screen_);
}

/// Copies `text` to `out` without ASCII white space (space, \t, \n, \f, \r;
/// not \v); returns the end of what it wrote. `out` has room for the text and
/// 16 bytes more.
char* copy_without_space_scalar(std::string_view text, size_t from, char* out) {
  for (size_t i = from; i < text.size(); ++i) {
    *out = text[i];
    out += 1 - kAsciiSpace[static_cast<unsigned char>(text[i])];
  }
  return out;
}

#if defined(PALIX_SECRETS_SSSE3)
/// For each 8-bit mask of white-space bytes, the byte shuffle that packs the
/// others to the front.
struct PackTable {
  alignas(16) std::array<std::array<unsigned char, 8>, 256> shuffle{};
  std::array<unsigned char, 256> kept{};  // how many bytes each mask keeps
};

const PackTable& pack_table() {
  static const PackTable table = [] {
    PackTable t;
    for (unsigned m = 0; m < 256; ++m) {
      size_t k = 0;
      for (unsigned b = 0; b < 8; ++b)
        if (!(m & (1u << b))) t.shuffle[m][k++] = static_cast<unsigned char>(b);
      t.kept[m] = static_cast<unsigned char>(k);
      while (k < 8) t.shuffle[m][k++] = 0x80;
    }
    return t;
  }();
  return table;
}

__attribute__((target("ssse3"))) char* copy_without_space_ssse3(std::string_view text, char* out) {
  const PackTable& table = pack_table();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t i = 0;
  for (; i + 16 <= text.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i space = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\t'))),
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\f'))),
                     _mm_cmpeq_epi8(v, _mm_set1_epi8('\r'))));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(space));
    if (mask == 0) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
      out += 16;
      continue;
    }
    const unsigned lo = mask & 0xFF, hi = mask >> 8;
    const __m128i lo_shuffle = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(table.shuffle[lo].data()));
    const __m128i hi_shuffle = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(table.shuffle[hi].data()));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(v, lo_shuffle));
    out += table.kept[lo];
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(_mm_srli_si128(v, 8), hi_shuffle));
    out += table.kept[hi];
  }
  return copy_without_space_scalar(text, i, out);
}
#endif

/// `text` without ASCII white space.
std::string without_ascii_space(std::string_view text) {
  std::string out;
  out.resize_and_overwrite(text.size() + 16, [&](char* buf, size_t) {
#if defined(PALIX_SECRETS_SSSE3)
    if (vector_level()) return static_cast<size_t>(copy_without_space_ssse3(text, buf) - buf);
#endif
    return static_cast<size_t>(copy_without_space_scalar(text, 0, buf) - buf);
  });
  return out;
}

Screen screen(std::string_view text, bool collect_seps, bool with_auth) {
  return Screener(text, collect_seps, with_auth).run();
}

/// Steps 2 to 5 on `text`, collecting the separators for step 7 when asked.
/// With `compacted_may`: whether the text without ASCII white space may hold
/// a match of them, when nothing was found. With `private_key` (and the
/// separators collected): step 1, whether the text holds a private-key begin
/// line; then nothing else is reported.
unsigned pattern_kinds(std::string_view text, bool collect_seps, bool with_auth, std::vector<size_t>* seps,
                       bool* compacted_may = nullptr, bool* private_key = nullptr) {
  Screen found = screen(text, collect_seps, with_auth);
  if (private_key) {
    // Step 1 comes first: where the pass stopped before the end, the rest is searched.
    *private_key = found.private_key || (((found.found & kHeader) || found.folded) && has_private_key_header(text));
    if (*private_key) return 0;
  }
  if (!found.folded) {
    if (seps) *seps = std::move(found.seps);
    if (compacted_may) *compacted_may = found.compacted_may_match;
    return found.found;
  }
  // A folding character: the compacted text holds it too.
  if (compacted_may) *compacted_may = true;
  const unsigned kinds = whole_text_kinds(text);
  if (!kinds && collect_seps && seps) {
    // The pass stopped at the folding character: collect the separators alone.
    for (size_t m = 0; m < text.size(); ++m)
      if ((text[m] == ':' || text[m] == '=') && sensitive_key_before(text, m, with_auth)) seps->push_back(m);
  }
  return kinds;
}

/// True when `pred` holds for some line of `text` (split at "\n"; a "\r" before
/// it goes with the trimming), trimmed of white space.
template <class Pred>
bool any_trimmed_line(std::string_view text, Pred pred) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = std::min(text.find('\n', start), text.size());
    if (pred(text::trim(text.substr(start, end - start)))) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

namespace detail {

void cap_vector_level(int level) { vector_level_cap.store(level, std::memory_order_relaxed); }

std::string_view assignment_candidate_pattern() {
  return R"((?P<key>["']?[A-Za-z_][A-Za-z0-9_.-]*["']?)[ \t]*(?P<sep>:=|=|:)[ \t]*)"
         R"((?P<value>"[^"\r\n]*"|'[^'\r\n]*'|`[^`\r\n]*`|[^,;\r\n}\]]+))";
}

namespace {

enum : unsigned char { kKeyStart = 1, kKeyChar = 2 };
constexpr std::array<unsigned char, 256> kKeyClass = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 256; ++c) {
    bool start = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    bool inner = start || (c >= '0' && c <= '9') || c == '.' || c == '-';
    t[c] = static_cast<unsigned char>((start ? kKeyStart : 0) | (inner ? kKeyChar : 0));
  }
  return t;
}();
bool is_key_start(char c) { return kKeyClass[static_cast<unsigned char>(c)] & kKeyStart; }
bool is_key_char(char c) { return kKeyClass[static_cast<unsigned char>(c)] & kKeyChar; }
bool is_key_quote(char c) { return c == '"' || c == '\''; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool ends_plain_value(char c) { return c == ',' || c == ';' || c == '\r' || c == '\n' || c == '}' || c == ']'; }

/// The end of the value alternatives tried at `x` in their order (a quoted
/// text closed on its line, else a run of characters that end no plain value),
/// or npos when none matches there.
size_t value_end_at(std::string_view text, size_t x) {
  if (x >= text.size()) return std::string_view::npos;
  const char c = text[x];
  if (c == '"' || c == '\'' || c == '`') {
    for (size_t i = x + 1; i < text.size() && text[i] != '\r' && text[i] != '\n'; ++i)
      if (text[i] == c) return i + 1;
  }
  if (ends_plain_value(c)) return std::string_view::npos;
  size_t end = x + 1;
  while (end < text.size() && !ends_plain_value(text[end])) ++end;
  return end;
}

}  // namespace

// Leftmost-first matching of the candidate expression, written out: the key is
// fixed by where it starts (its run of key characters is taken whole, and a
// shorter one never lets a separator follow), so a start that fails fails for
// every later start inside the same run, which is skipped. That keeps the scan
// linear. Among separators ":=" is tried before "=" and ":"; the blanks after
// the separator are taken greedily and given back one at a time, which only
// matters when no value starts after them (a blank then starts a plain value).
std::optional<AssignmentCandidate> next_assignment_candidate(std::string_view text, size_t from) {
  const size_t n = text.size();
  size_t s = from;
  while (s < n) {
    size_t run;
    if (is_key_quote(text[s]) && s + 1 < n && is_key_start(text[s + 1])) {
      run = s + 2;
    } else if (is_key_start(text[s])) {
      run = s + 1;
    } else {
      ++s;
      continue;
    }
    while (run < n && is_key_char(text[run])) ++run;
    size_t key_end = run < n && is_key_quote(text[run]) ? run + 1 : run;
    size_t m = key_end;
    while (m < n && is_blank(text[m])) ++m;
    if (m < n && (text[m] == ':' || text[m] == '=')) {
      size_t sep_ends[2];
      size_t count = 0;
      if (text[m] == ':' && m + 1 < n && text[m + 1] == '=') sep_ends[count++] = m + 2;
      sep_ends[count++] = m + 1;
      for (size_t k = 0; k < count; ++k) {
        size_t v0 = sep_ends[k];
        size_t v1 = v0;
        while (v1 < n && is_blank(text[v1])) ++v1;
        size_t value_start = v1;
        size_t value_end = value_end_at(text, v1);
        if (value_end == std::string_view::npos && v1 > v0) value_start = v1 - 1, value_end = v1;
        if (value_end != std::string_view::npos)
          return AssignmentCandidate{text.substr(s, key_end - s), text.substr(m, sep_ends[k] - m),
                                     text.substr(value_start, value_end - value_start)};
      }
    }
    s = run;
  }
  return std::nullopt;
}

}  // namespace detail

std::string_view secret_kind_name(SecretKind kind) {
  switch (kind) {
    case SecretKind::private_key:
      return "private_key";
    case SecretKind::credential_header:
      return "credential_header";
    case SecretKind::credential_url:
      return "credential_url";
    case SecretKind::known_token:
      return "known_token";
    case SecretKind::jwt:
      return "jwt";
    case SecretKind::credential_file:
      return "credential_file";
    case SecretKind::credential_assignment:
      return "credential_assignment";
  }
  return "credential_assignment";
}

bool path_specific_secret(std::string_view text, std::string_view path) {
  const std::string p = detail::path_text(path);
  if (p.ends_with("/.vault-token")) {
    return any_trimmed_line(
        text, [](std::string_view t) { return !t.empty() && !t.starts_with('#') && !is_safe_placeholder(t); });
  }
  if (p.ends_with("/.pgpass")) {
    return any_trimmed_line(text, [](std::string_view t) {
      if (t.empty() || t.starts_with('#')) return false;
      size_t fields = 1 + static_cast<size_t>(std::count(t.begin(), t.end(), ':'));
      std::string_view last = t.substr(t.rfind(':') + 1);  // npos + 1 == 0
      return fields >= 5 && !last.empty() && !is_safe_placeholder(last);
    });
  }
  if (p.ends_with("/.netrc")) {
    const RE2& re = netrc_password_regex();
    re2::StringPiece whole(text.data(), text.size());
    std::array<re2::StringPiece, 2> groups;
    size_t pos = 0;
    while (pos < text.size() && re.Match(whole, pos, text.size(), RE2::UNANCHORED, groups.data(), 2)) {
      if (!is_safe_placeholder(view(groups[1]))) return true;
      pos = groups[0].data() + groups[0].size() - text.data();
    }
    return false;
  }
  return false;
}

void prepare() {
  // Each step of the detector on a text that reaches every expression without
  // holding a secret: a near miss of each literal, a literal after a non-ASCII
  // character, and a text with a character that case-folds onto ASCII.
  const std::string near_misses =
      "\xC3\xA9sk-x Authorization: x api-key: x https://u@h ghp_x github_pat_x npm_x SK0 AKIAx hf_x "
      "SG.x eyJx. xoxb-x AIzax glpat-x pypi-x age-x password=x\npassword x\n";
  (void)scan_authentication_secret(near_misses, std::string_view("/prepare/.netrc"));
  (void)scan_authentication_secret(near_misses + "\xC5\xBF", std::string_view("/prepare/main.cpp"));
}

namespace {

// What scan_authentication_secret finds, as a number, and each answer made
// once: g++ builds an optional enumeration in memory a piece at a time and
// reads it back whole, which stalls every clean scan of a short text; one
// taken from a table comes back in a register.
constexpr int kNothing = -1;
constexpr std::array<std::optional<SecretKind>, 8> kAnswers = {
    std::nullopt,
    SecretKind::private_key,
    SecretKind::credential_header,
    SecretKind::credential_url,
    SecretKind::known_token,
    SecretKind::jwt,
    SecretKind::credential_file,
    SecretKind::credential_assignment,
};
// Each kind sits one past its own number.
static_assert([] {
  for (int k = 0; k <= static_cast<int>(SecretKind::credential_assignment); ++k)
    if (kAnswers[static_cast<size_t>(k + 1)] != static_cast<SecretKind>(k)) return false;
  return !kAnswers[0].has_value();
}());

int first_secret_kind(std::string_view text, std::optional<std::string_view> path) {
  const PathContext context = path ? path_context(path) : PathContext{};
  std::vector<size_t> seps;
  bool compacted_may = false;
  bool private_key = false;
  const unsigned kinds = pattern_kinds(text, true, context.with_auth, &seps, &compacted_may, &private_key);
  if (private_key) return static_cast<int>(SecretKind::private_key);
  if (kinds) return static_cast<int>(first_pattern_kind(kinds));

  if (path && path_specific_secret(text, *path)) return static_cast<int>(SecretKind::credential_file);

  if (!seps.empty() && has_secret_assignment(text, seps, context))
    return static_cast<int>(SecretKind::credential_assignment);

  // A token broken by white space (wrapped lines, pasted with spaces) is looked
  // for again with the white space taken out.
  if (!compacted_may) return kNothing;
  const std::string compacted = without_ascii_space(text);
  if (compacted.size() == text.size()) return kNothing;
  const unsigned compacted_kinds = pattern_kinds(compacted, false, false, nullptr);
  return compacted_kinds ? static_cast<int>(first_pattern_kind(compacted_kinds)) : kNothing;
}

}  // namespace

std::optional<SecretKind> scan_authentication_secret(std::string_view text, std::optional<std::string_view> path) {
  return kAnswers[static_cast<size_t>(first_secret_kind(text, path) + 1)];
}

}  // namespace palix::secrets
