// Keys and values of credential assignments: which keys name a credential,
// which values are placeholders, and the rule that judges one candidate.

#include <algorithm>
#include <array>
#include <vector>

#include "common/text.h"
#include "security/secrets.h"

namespace palix::secrets {

namespace {

using namespace std::string_view_literals;

constexpr std::array kSensitiveKeyWords = {
    "password"sv,         "passwd"sv,      "passphrase"sv, "apikey"sv,       "secret"sv,        "secretkey"sv,
    "secretaccesskey"sv,  "privatekey"sv,  "signingkey"sv, "clientsecret"sv, "webhooksecret"sv, "clientkeydata"sv,
    "privatekeydata"sv,   "authident"sv,   "token"sv,      "authtoken"sv,    "accesstoken"sv,   "bearertoken"sv,
    "refreshtoken"sv,     "jwt"sv,         "otp"sv,        "otpcode"sv,      "mfacode"sv,       "onetimecode"sv,
    "verificationcode"sv, "pairingcode"sv,
};

constexpr std::array kOneTimeCodeEndings = {"otp"sv, "otpcode"sv, "mfacode"sv, "onetimecode"sv, "verificationcode"sv};

constexpr std::array kDependencyTableKeys = {
    "git"sv,     "tag"sv,      "rev"sv,      "path"sv,     "branch"sv,    "version"sv,
    "package"sv, "features"sv, "optional"sv, "registry"sv, "workspace"sv, "defaultfeatures"sv,
};

constexpr std::array kEnvironmentAccessMarkers = {"process.env"sv, "std::env"sv, "env::"sv, "getenv"sv};

constexpr std::array kSourceExtensions = {
    "c"sv,  "cc"sv,  "cs"sv,  "go"sv,  "js"sv,  "kt"sv,  "py"sv,  "rb"sv,   "rs"sv,
    "ts"sv, "cpp"sv, "jsx"sv, "kts"sv, "php"sv, "tsx"sv, "vue"sv, "java"sv, "swift"sv,
};

constexpr std::array kTypeAndNullWords = {"str"sv,    "none"sv,     "null"sv,     "string"sv,
                                          "masked"sv, "redacted"sv, "undefined"sv};

constexpr std::array kSampleValues = {
    "xxxx"sv,
    "****"sv,
    "your-token"sv,
    "replace-me"sv,
    "replace_me"sv,
    "your-secret"sv,
    "your-api-key"sv,
    "fake-password"sv,
    "test-password"sv,
    "your-password"sv,
    "your-key-here"sv,
    "dummy-password"sv,
    "wrong-password"sv,
    "sample-password"sv,
    "example-password"sv,
    "not-a-real-secret"sv,
    "your-access-token"sv,
    "incorrect-password"sv,
    "your-client-secret"sv,
    "your-refresh-token"sv,
};

constexpr std::array kStringLiteralOpeners = {"r\""sv,  "b\""sv,  "f\""sv,  "u\""sv,  "@\""sv,  "rb\""sv,
                                              "br\""sv, "fr\""sv, "rf\""sv, "r#\""sv, "br#\""sv};

constexpr std::array kSensitiveToolVariables = {
    "netrc"sv,
    "gitaskpass"sv,
    "sshaskpass"sv,
    "kubeconfig"sv,
    "sshauthsock"sv,
    "sshagentpid"sv,
    "ghconfigdir"sv,
    "gpgagentinfo"sv,
    "dockerconfig"sv,
    "azureconfigdir"sv,
    "npmconfiguserconfig"sv,
    "awswebidentitytokenfile"sv,
    "azurefederatedtokenfile"sv,
    "awssharedcredentialsfile"sv,
    "googleapplicationcredentials"sv,
    "awscontainercredentialsfulluri"sv,
    "awscontainercredentialsrelativeuri"sv,
};

template <size_t N>
bool is_one_of(std::string_view s, const std::array<std::string_view, N>& words) {
  return std::find(words.begin(), words.end(), s) != words.end();
}

// Runs for every key that may name a credential: compared byte by byte from
// the end, as most words differ from the key in their last character.
template <size_t N>
bool ends_with_one_of(std::string_view s, const std::array<std::string_view, N>& words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) {
    if (w.size() > s.size()) return false;
    for (size_t i = 1; i <= w.size(); ++i)
      if (s[s.size() - i] != w[w.size() - i]) return false;
    return true;
  });
}

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_quote(char c) { return c == '"' || c == '\'' || c == '`'; }

std::string_view strip_chars(std::string_view s, std::string_view chars) {
  size_t b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(chars);
  return s.substr(b, e - b + 1);
}

std::string_view strip_trailing(std::string_view s, std::string_view chars) {
  size_t e = s.find_last_not_of(chars);
  return e == std::string_view::npos ? std::string_view{} : s.substr(0, e + 1);
}

/// The last run of non-white-space characters of `s` (Unicode white space), or
/// `s` itself when it has none.
std::string_view last_word(std::string_view s) {
  // Keys are mostly ASCII without white space: one word, the whole text.
  if (std::all_of(s.begin(), s.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x80 && u != ' ' && (u < 0x09 || u > 0x0D);
      }))
    return s;
  std::string_view last;
  bool found = false;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t start = pos;
    size_t next = pos;
    if (text::is_unicode_whitespace(text::decode_at(s, next))) {
      pos = next;
      continue;
    }
    size_t end = next;
    while (end < s.size()) {
      size_t probe = end;
      if (text::is_unicode_whitespace(text::decode_at(s, probe))) break;
      end = probe;
    }
    last = s.substr(start, end - start);
    found = true;
    pos = end;
  }
  return found ? last : s;
}

/// The first run of non-white-space characters of `s` (which has no leading
/// white space once trimmed).
std::string_view first_word(std::string_view s) {
  size_t end = 0;
  while (end < s.size()) {
    const auto c = static_cast<unsigned char>(s[end]);
    if (c < 0x80) {
      if (c == ' ' || (c >= 0x09 && c <= 0x0D)) break;
      ++end;
      continue;
    }
    size_t probe = end;
    if (text::is_unicode_whitespace(text::decode_at(s, probe))) break;
    end = probe;
  }
  return s.substr(0, end);
}

/// Whether `s` holds `lower` (ASCII lower case) in any ASCII case.
bool contains_ignoring_ascii_case(std::string_view s, std::string_view lower) {
  auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  if (lower.size() > s.size()) return false;
  for (size_t i = 0; i + lower.size() <= s.size(); ++i) {
    if (fold(s[i]) != lower[0]) continue;
    size_t k = 1;
    while (k < lower.size() && fold(s[i + k]) == lower[k]) ++k;
    if (k == lower.size()) return true;
  }
  return false;
}

bool all_chars(std::string_view s, bool (*pred)(char)) { return std::all_of(s.begin(), s.end(), pred); }

/// The extension of the path's file name: after its last ".", where that dot is
/// not the name's first character; none when it is not valid UTF-8.
std::optional<std::string_view> path_extension(std::string_view path) {
  std::string_view trimmed = strip_trailing(path, "/");
  std::string_view name = trimmed.substr(trimmed.rfind('/') + 1);  // npos + 1 == 0
  if (name.empty() || name == "..") return std::nullopt;
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string_view ext = name.substr(dot + 1);
  if (!text::is_valid_utf8(ext)) return std::nullopt;
  return ext;
}

}  // namespace

namespace detail {
std::span<const std::string_view> sensitive_key_words() { return kSensitiveKeyWords; }

std::string path_text(std::string_view path) {
  std::string out = text::lossy_utf8(path);
  for (char& c : out) {
    if (c == '\\')
      c = '/';
    else if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}
}  // namespace detail

namespace {
/// The part of a key that normalize_key transforms: its last word without
/// quotes, "{", "," or trailing "?". Its letters and digits are those of the
/// normalised key.
std::string_view key_word(std::string_view key) {
  std::string_view s = text::trim(key);
  s = strip_chars(s, "\"',{");
  s = last_word(s);
  s = strip_trailing(s, "?");
  return strip_chars(s, "\"'");
}

/// The last 16 ASCII letters and digits of a text, lower-cased (the longest
/// key word has 16), and how many it has in all.
struct AlnumTail {
  char buf[16];
  size_t kept = 0, total = 0;
  std::string_view view() const { return {buf + sizeof buf - kept, kept}; }
};

AlnumTail alnum_tail(std::string_view s) {
  AlnumTail t;
  constexpr size_t kTail = sizeof t.buf;
  for (size_t i = s.size(); i-- > 0;) {
    char c = s[i];
    if (!is_ascii_alnum(c)) continue;
    if (t.kept < kTail) t.buf[kTail - 1 - t.kept++] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    ++t.total;
  }
  return t;
}

bool is_sensitive_tail(const AlnumTail& t) {
  // The key words by their last letter: most keys end in a letter no key word
  // ends with, the others are compared with a few words.
  static const std::array<std::vector<std::string_view>, 128> by_last = [] {
    std::array<std::vector<std::string_view>, 128> out;
    for (auto w : kSensitiveKeyWords) out[static_cast<unsigned char>(w.back())].push_back(w);
    return out;
  }();
  const std::string_view tail = t.view();
  if (tail.empty()) return false;
  if (t.total == 3 && tail == "pwd") return true;
  const auto& words = by_last[static_cast<unsigned char>(tail.back()) & 127];
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return tail.ends_with(w); });
}
}  // namespace

std::string normalize_key(std::string_view key) {
  std::string_view s = key_word(key);
  std::string out;
  out.resize_and_overwrite(s.size(), [&](char* buf, size_t) {
    size_t n = 0;
    bool leading = true;
    for (char c : s) {
      if (c == '-') c = '_';
      if (leading && c == '_') continue;
      leading = false;
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      buf[n++] = c;
    }
    return n;
  });
  return out;
}

std::string compact_key(std::string_view text) {
  std::string out;
  out.resize_and_overwrite(text.size(), [&](char* buf, size_t) {
    size_t n = 0;
    for (char c : text) {
      if (!is_ascii_alnum(c)) continue;
      buf[n++] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return n;
  });
  return out;
}

// Runs for every assignment candidate of a scanned text, so it looks only at
// the last 16 letters and digits and allocates nothing.
bool is_sensitive_key(std::string_view normalized_key) { return is_sensitive_tail(alnum_tail(normalized_key)); }

bool is_safe_placeholder(std::string_view value) {
  std::string_view trimmed = text::trim(value);
  if (trimmed.empty()) return true;
  // Templates start with one of these; every word below is at most 18 bytes.
  if (trimmed.size() > 18 && std::string_view("${<").find(trimmed.front()) == std::string_view::npos) return false;
  std::string lowered = text::ascii_lower(trimmed);
  std::string_view s = lowered;
  if (is_one_of(s, kTypeAndNullWords)) return true;

  auto inner_is_plain = [](std::string_view inner) {
    inner = text::trim(inner);
    return !inner.empty() && inner.find_first_of("{}") == std::string_view::npos;
  };
  if (s.starts_with("${{") && s.size() >= 5 && s.ends_with("}}") && inner_is_plain(s.substr(3, s.size() - 5)))
    return true;
  if (s.starts_with("${") && s.size() > 3 && s.ends_with("}") && all_chars(s.substr(2, s.size() - 3), [](char c) {
        return is_ascii_alnum(c) || c == '_' || c == '-' || c == '.' || c == ':';
      }))
    return true;
  if (s.starts_with("{{") && s.size() > 3 && s.ends_with("}}") && inner_is_plain(s.substr(2, s.size() - 4)))
    return true;
  if (s.starts_with("$") && s.size() >= 2 &&
      all_chars(s.substr(1), [](char c) { return is_ascii_alnum(c) || c == '_'; }))
    return true;
  if (s.starts_with("<") && s.ends_with(">") && s.size() > 2) return true;
  return is_one_of(s, kSampleValues);
}

bool looks_like_prefixed_string_literal(std::string_view value) {
  std::string_view start = text::trim_start(value);
  if (start.size() < 2) return false;
  std::string lowered = text::ascii_lower(start.substr(0, 4));  // the longest opener is 4 bytes
  std::string_view s = lowered;
  return std::any_of(kStringLiteralOpeners.begin(), kStringLiteralOpeners.end(),
                     [&](std::string_view opener) { return s.starts_with(opener); });
}

bool is_sensitive_environment_name(std::string_view name) {
  std::string normalized = normalize_key(name);
  if (is_sensitive_key(normalized)) return true;
  std::string compact = compact_key(normalized);
  return compact.find("credential") != std::string::npos || compact.ends_with("cookie") ||
         is_one_of(std::string_view(compact), kSensitiveToolVariables);
}

bool is_source_path(std::string_view path) {
  auto ext = path_extension(path);
  return ext && is_one_of(std::string_view(text::ascii_lower(*ext)), kSourceExtensions);
}

PathContext path_context(std::optional<std::string_view> path) {
  PathContext out;
  if (!path) return out;
  out.present = true;
  const std::string p = detail::path_text(*path);
  out.credential_file = p.ends_with("/.vault-token") ? 1 : p.ends_with("/.pgpass") ? 2 : p.ends_with("/.netrc") ? 3 : 0;
  out.with_auth = p.ends_with("/.npmrc") || p.ends_with("/.docker/config.json");
  out.source_file = is_source_path(*path);
  return out;
}

bool looks_like_code_reference(std::string_view value, std::string_view path) {
  if (!is_source_path(path)) return false;
  bool digits_only = !value.empty() && all_chars(value, is_ascii_digit);
  return !digits_only && !looks_like_prefixed_string_literal(value);
}

namespace {

/// The assignment rule once the key's letters and digits are known (`tail`,
/// those of the normalised key) and the path's context.
bool judge_assignment(const AlnumTail& tail, std::string_view key, std::string_view sep, std::string_view value,
                      const PathContext& path) {
  const char separator = sep.empty() ? '=' : sep.back();
  // The normalised key's letters and digits, compacted, are "auth".
  const bool auth = tail.total == 4 && tail.view() == "auth";
  if (!is_sensitive_tail(tail) && !(auth && path.with_auth)) return false;

  std::string_view raw = text::trim(value);
  const bool has_lower = std::any_of(key.begin(), key.end(), [](char c) { return c >= 'a' && c <= 'z'; });
  const bool one_time_code = ends_with_one_of(tail.view(), kOneTimeCodeEndings);
  // In a source file an unquoted value that starts neither like a number nor
  // like a prefixed string literal (r"..", @"..") is code, whatever the checks
  // below find first: most candidates in source code end here.
  if (path.source_file && !raw.empty() && !is_quote(raw.front()) && !one_time_code && (separator != '=' || has_lower)) {
    const char c = raw.front();
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (!is_ascii_digit(c) && c != '@' && lower != 'r' && lower != 'b' && lower != 'f' && lower != 'u') return false;
  }
  // A dependency table such as `{ version = "1" }` under a package named after a token library.
  if (raw.starts_with("{")) {
    size_t eq = raw.find('=', 1);
    if (eq != std::string_view::npos) {
      std::string inner = compact_key(strip_chars(text::trim(raw.substr(1, eq - 1)), "\"'"));
      if (is_one_of(std::string_view(inner), kDependencyTableKeys)) return false;
    }
  }

  std::string_view stripped = text::trim(strip_trailing(raw, ",;"));
  if (stripped.empty()) return false;

  std::string_view extracted;
  if (is_quote(stripped.front())) {
    size_t close = stripped.find(stripped.front(), 1);
    if (close == std::string_view::npos) return false;
    extracted = stripped.substr(1, close - 1);
  } else {
    extracted = strip_trailing(first_word(stripped), ",;");
  }

  if (is_safe_placeholder(extracted)) return false;

  // The longest ending has 16 characters: the tail holds what it is compared with.
  if (one_time_code) return extracted.size() >= 6 && extracted.size() <= 8 && all_chars(extracted, is_ascii_digit);

  const bool quoted = is_quote(raw.front());
  if (separator == '=') {
    if (quoted || !has_lower) return true;
  } else if (quoted) {
    return true;
  }

  // Every marker holds "env": most values stop at that look.
  if (contains_ignoring_ascii_case(extracted, "env") &&
      std::any_of(kEnvironmentAccessMarkers.begin(), kEnvironmentAccessMarkers.end(),
                  [&](std::string_view m) { return contains_ignoring_ascii_case(extracted, m); }))
    return false;

  if (!path.present) return true;
  // looks_like_code_reference, with the path's part known.
  const bool digits_only = !extracted.empty() && all_chars(extracted, is_ascii_digit);
  return !(path.source_file && !digits_only && !looks_like_prefixed_string_literal(extracted));
}

}  // namespace

bool assignment_is_secret(std::string_view key, std::string_view sep, std::string_view value,
                          std::optional<std::string_view> path) {
  return judge_assignment(alnum_tail(key_word(key)), key, sep, value, path_context(path));
}

namespace detail {
bool candidate_is_secret(const AssignmentCandidate& c, const PathContext& path) {
  // A candidate's key is ASCII without white space: the characters key_word
  // takes off are no letters or digits, so its own are the normalised key's.
  const AlnumTail tail = alnum_tail(c.key);
  if (!is_sensitive_tail(tail) && !(path.with_auth && tail.total == 4 && tail.view() == "auth")) return false;
  return judge_assignment(tail, c.key, c.sep, c.value, path);
}
}  // namespace detail

}  // namespace palix::secrets
