// Frozen reference copy of the secret detector as it stood before its literal
// screen, in namespace palix::secrets_reference. Compiled only into the
// equivalence test, which checks that the detector gives the same verdicts.
// Do not change it to follow the detector.

// The secret detector. Every expression is RE2 (linear time on any input) and
// compiled once per process on first use. One RE2::Set pass over the text tells
// which of the header, URL and JWT expressions match, whether a known token may
// be there (then confirmed form by form), and whether the text can hold a
// credential assignment at all; only then are assignment candidates taken
// apart, by a linear scanner equivalent to their expression.

#include "reference_secrets.h"

#include <re2/re2.h>
#include <re2/set.h>
#include <string.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "common/text.h"

namespace palix::secrets_reference {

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

/// A necessary condition for any known token, cheap for a DFA: the plain forms
/// as they are, the overlapping ones cut to their prefix and one body character.
std::string token_screen_pattern() {
  std::string out = plain_token_pattern() + "|" + lead() + "(?:";
  bool first = true;
  for (const auto& f : kTokenForms) {
    if (!f.dash) continue;
    out += cat({first ? "" : "|", f.prefix, "[", f.word_class, "-]"});
    first = false;
  }
  return out + ")";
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

/// A necessary condition for an assignment candidate with a sensitive key: the
/// key's letters and digits end with a key word (any case, "_", "." and "-"
/// allowed between them), then the rest of a key and a separator. Where it does
/// not match, the assignment step has nothing to look at. `with_auth` adds the
/// key "auth" of registry config files.
std::string assignment_trigger_pattern(bool with_auth) {
  std::string out = "(?i)(?:";
  auto add = [&](std::string_view word) {
    if (out.back() != ':') out += '|';
    for (size_t i = 0; i < word.size(); ++i) {
      if (i) out += "[_.-]*";
      out += word[i];
    }
  };
  add("pwd");
  for (auto w : detail::sensitive_key_words()) add(w);
  if (with_auth) add("auth");
  out += R"()[_.-]*["']?[ \t]*[:=])";
  return out;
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
const RE2& token_screen_regex() {
  static const auto re = compile(token_screen_pattern());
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
const RE2& assignment_trigger_regex(bool with_auth) {
  static const auto plain = compile(assignment_trigger_pattern(false));
  static const auto auth = compile(assignment_trigger_pattern(true));
  return with_auth ? *auth : *plain;
}

// What one screening pass found: bit i for pattern i of the sets below.
enum ScreenBit : unsigned {
  kHeader = 1u << 0,
  kUrl = 1u << 1,
  kKnownToken = 1u << 2,
  kJwt = 1u << 3,
  kAssignmentKey = 1u << 4,
  kAssignmentKeyOrAuth = 1u << 5,
};
constexpr size_t kTokenPatterns = 4;  // header, URL, known token, JWT
constexpr size_t kAllPatterns = 6;    // and the two assignment triggers

const RE2& screen_regex(size_t index) {
  switch (index) {
    case 0:
      return credential_header_regex();
    case 1:
      return credential_url_regex();
    case 2:
      return token_screen_regex();
    case 3:
      return jwt_regex();
    case 4:
      return assignment_trigger_regex(false);
    default:
      return assignment_trigger_regex(true);
  }
}

std::string screen_pattern(size_t index) {
  switch (index) {
    case 0:
      return credential_header_pattern();
    case 1:
      return credential_url_pattern();
    case 2:
      return token_screen_pattern();
    case 3:
      return jwt_pattern();
    case 4:
      return assignment_trigger_pattern(false);
    default:
      return assignment_trigger_pattern(true);
  }
}

// The set is built from the pattern texts: compiling each expression on its own
// as well would only cost memory, as they are needed only should the set's DFA
// run out of memory.
std::unique_ptr<const RE2::Set> build_set(size_t patterns) {
  RE2::Options options = regex_options();
  options.set_max_mem(32 << 20);
  auto set = std::make_unique<RE2::Set>(options, RE2::UNANCHORED);
  for (size_t i = 0; i < patterns; ++i) {
    std::string error;
    if (set->Add(screen_pattern(i), &error) != static_cast<int>(i)) broken_pattern(error);
  }
  if (!set->Compile()) broken_pattern("set does not compile");
  release_compile_scratch();
  return set;
}

/// The set for the text as given, and the smaller one for its compacted form
/// (the assignment rule is not repeated there; fewer patterns, fewer DFA states).
/// Each is built on its first use: text without white space never needs the second.
const RE2::Set& screen_set(size_t patterns) {
  if (patterns == kAllPatterns) {
    static const auto all = build_set(kAllPatterns);
    return *all;
  }
  static const auto tokens = build_set(kTokenPatterns);
  return *tokens;
}

/// Which of the first `patterns` screening expressions match somewhere in
/// `text`, in one DFA pass (none of them makes the DFA count overlapping
/// starts). Should the set's DFA run out of memory, each expression is asked on
/// its own instead; a lone RE2 falls back to its NFA, so the answer is the same.
unsigned screen(std::string_view text, size_t patterns) {
  std::vector<int> matched;
  RE2::Set::ErrorInfo info{RE2::Set::kNoError};
  unsigned bits = 0;
  if (screen_set(patterns).Match(text, &matched, &info)) {
    for (int i : matched) bits |= 1u << i;
  } else if (info.kind != RE2::Set::kNoError) {
    for (size_t i = 0; i < patterns; ++i)
      if (RE2::PartialMatch(text, screen_regex(i))) bits |= 1u << i;
  }
  return bits;
}

/// Whether a form with an overlapping body matches. Its starts are found left
/// to right; each is confirmed by the form's own expression anchored there, so
/// the DFA follows one start at a time. A form of open length that fails at a
/// start fails at every later start inside the same run of body characters
/// (it would have fewer of them and the same places to end), so those are
/// skipped; an exact-length form reads a bounded stretch per start. Linear.
bool has_dash_form_token(std::string_view text) {
  struct Form {
    std::unique_ptr<const RE2> token;  // the form, from its prefix on
    std::unique_ptr<const RE2> run;    // its body characters (the prefix is made of them too)
    bool exact;
  };
  static const auto start = compile(dash_form_start_pattern());
  static const auto forms = [] {
    std::vector<Form> out;
    for (const auto& f : kTokenForms)
      if (f.dash)
        out.push_back({compile("(?i)" + token_form_pattern(f)), compile(cat({"(?i)[", f.word_class, "-]*"})), f.exact});
    return out;
  }();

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
    const Form& form = forms[k];
    if (form.token->Match(whole, at, text.size(), RE2::ANCHOR_START, nullptr, 0)) return true;
    if (!form.exact) {
      re2::StringPiece run;
      form.run->Match(whole, at, text.size(), RE2::ANCHOR_START, &run, 1);
      dominated_before[k] = at + run.size();
    }
  }
  return false;
}

/// Turns the screening bits into answers: every bit is exact but the token
/// bit, which is confirmed here when no earlier step has answered already.
unsigned confirm(std::string_view text, unsigned bits) {
  if ((bits & kKnownToken) && !(bits & (kHeader | kUrl)) && !RE2::PartialMatch(text, plain_token_regex()) &&
      !has_dash_form_token(text))
    bits &= ~kKnownToken;
  return bits;
}

/// Steps 2 to 5 of the detector, in order.
std::optional<SecretKind> first_pattern_kind(unsigned bits) {
  if (bits & kHeader) return SecretKind::credential_header;
  if (bits & kUrl) return SecretKind::credential_url;
  if (bits & kKnownToken) return SecretKind::known_token;
  if (bits & kJwt) return SecretKind::jwt;
  return std::nullopt;
}

/// The seven private-key begin lines, put together here so that no whole one
/// stands in the source.
bool has_private_key_header(std::string_view text) {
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
  static constexpr std::string_view begin = "-----BEGIN ";
  const char* p = text.data();
  const char* end = text.data() + text.size();
  while (p < end) {
    auto hit = static_cast<const char*>(memmem(p, end - p, begin.data(), begin.size()));
    if (!hit) return false;
    std::string_view rest(hit, end - hit);
    for (const auto& h : headers)
      if (rest.starts_with(h)) return true;
    p = hit + 1;
  }
  return false;
}

std::string_view view(const re2::StringPiece& piece) { return {piece.data(), piece.size()}; }

/// Step 7: the assignment candidates of the whole text, left to right, until
/// one is judged a secret. Only candidates whose key names a credential are
/// judged; the others cost one look at the key.
bool has_secret_assignment(std::string_view text, std::optional<std::string_view> path, bool with_auth) {
  size_t pos = 0;
  while (auto c = detail::next_assignment_candidate(text, pos)) {
    // The key's letters and digits are those of its normalised form.
    if ((is_sensitive_key(c->key) || (with_auth && compact_key(c->key) == "auth")) &&
        assignment_is_secret(c->key, c->sep, c->value, path))
      return true;
    pos = static_cast<size_t>(c->value.data() + c->value.size() - text.data());
  }
  return false;
}

// Space, \t, \n, \f, \r; not \v. A table: the compaction loop is hot.
constexpr std::array<unsigned char, 256> kAsciiSpace = [] {
  std::array<unsigned char, 256> t{};
  for (unsigned char c : {' ', '\t', '\n', '\f', '\r'}) t[c] = 1;
  return t;
}();
bool is_ascii_space(char c) { return kAsciiSpace[static_cast<unsigned char>(c)]; }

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

std::optional<SecretKind> scan_authentication_secret(std::string_view text, std::optional<std::string_view> path) {
  if (has_private_key_header(text)) return SecretKind::private_key;

  const unsigned bits = screen(text, kAllPatterns);
  if (auto kind = first_pattern_kind(confirm(text, bits))) return kind;

  if (path && path_specific_secret(text, *path)) return SecretKind::credential_file;

  bool with_auth = false;
  if (path) {
    std::string p = detail::path_text(*path);
    with_auth = p.ends_with("/.npmrc") || p.ends_with("/.docker/config.json");
  }
  if ((bits & (with_auth ? kAssignmentKeyOrAuth : kAssignmentKey)) && has_secret_assignment(text, path, with_auth))
    return SecretKind::credential_assignment;

  // A token broken by white space (wrapped lines, pasted with spaces) is looked
  // for again with the white space taken out.
  if (std::none_of(text.begin(), text.end(), is_ascii_space)) return std::nullopt;
  std::string compacted;
  compacted.resize_and_overwrite(text.size(), [&](char* out, size_t) {
    char* const begin = out;
    for (char c : text) {
      *out = c;
      out += 1 - kAsciiSpace[static_cast<unsigned char>(c)];
    }
    return static_cast<size_t>(out - begin);
  });
  return first_pattern_kind(confirm(compacted, screen(compacted, kTokenPatterns)));
}

}  // namespace palix::secrets_reference
