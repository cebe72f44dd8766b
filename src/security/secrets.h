#pragma once
// The secret detector: finds authentication secrets (private keys, credentials
// in headers and URLs, tokens of known issuers, JSON Web Tokens, secrets in
// credential files, credential assignments) in a text. Pure and thread-safe:
// its only state is the set of regular expressions compiled on first use.
//
//   if (secrets::scan_authentication_secret(content, path)) return blocked();
//
// Callers only test whether a kind came back; the kind is never shown or logged.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace palix::secrets {

/// What the detector found first.
enum class SecretKind {
  private_key,
  credential_header,
  credential_url,
  known_token,
  jwt,
  credential_file,
  credential_assignment,
};

/// The constant name of a kind ("private_key", "credential_header", ...).
std::string_view secret_kind_name(SecretKind kind);

/// Builds the detector's expressions and tables now instead of on first use
/// (tens of milliseconds): run it on a thread of its own at start-up so that
/// the first scan does not wait. Scans may run meanwhile; they wait only for
/// what they use and is not built yet.
void prepare();

/// The first kind of authentication secret found in `text` (valid UTF-8; callers
/// decode bytes lossily first), or nothing. `path`, the file the text belongs to
/// (any bytes), enables the credential-file rules and tunes the assignment rule.
std::optional<SecretKind> scan_authentication_secret(std::string_view text,
                                                     std::optional<std::string_view> path = std::nullopt);

/// What of a path the detector's verdict depends on: which credential-file
/// rules apply, whether "auth" names a credential, and whether the file is
/// source code. Two paths with equal contexts give every text the same verdict.
struct PathContext {
  bool present = false;
  unsigned char credential_file = 0;  // 1: .vault-token, 2: .pgpass, 3: .netrc
  bool with_auth = false;             // .npmrc, .docker/config.json
  bool source_file = false;           // a source-file extension
  bool operator==(const PathContext&) const = default;
};
PathContext path_context(std::optional<std::string_view> path);

/// True when the rules for ".vault-token", ".pgpass" and ".netrc" files find a
/// secret in `text` for a file at `path`.
bool path_specific_secret(std::string_view text, std::string_view path);

// ---- Keys and values of credential assignments ----

/// A key as written ("\"DB-Password\"", "export API_KEY") reduced to its last
/// word, without quotes, "?" or leading "_", with "-" as "_", ASCII lower-cased.
std::string normalize_key(std::string_view key);

/// The ASCII letters and digits of `text`, lower-cased, in order.
std::string compact_key(std::string_view text);

/// True when a normalised key names a credential ("db_password", "github_token",
/// "x_api_key"; not "pwd_file" or "tokens").
bool is_sensitive_key(std::string_view normalized_key);

/// True when a value is empty, a type or null word, a template ("${NAME}",
/// "{{ name }}", "$NAME", "<token>") or a well-known sample value.
bool is_safe_placeholder(std::string_view value);

/// True when a value opens a prefixed string literal such as r"..", b"..", @"..".
bool looks_like_prefixed_string_literal(std::string_view value);

/// True when an environment variable of this name may carry a credential.
bool is_sensitive_environment_name(std::string_view name);

/// True when `value` in a source file at `path` is more likely code (a variable,
/// a call) than a literal secret: the path has a source-file extension and the
/// value is neither all digits nor a prefixed string literal.
bool looks_like_code_reference(std::string_view value, std::string_view path);

/// The assignment rule: whether one assignment candidate (its key as written,
/// its separator ":=", "=" or ":", and its raw value) holds a secret, with the
/// optional path of the file it came from.
bool assignment_is_secret(std::string_view key, std::string_view sep, std::string_view value,
                          std::optional<std::string_view> path);

namespace detail {
/// A path as the credential-file rules compare it: decoded lossily, "\" as "/",
/// ASCII lower-cased.
std::string path_text(std::string_view path);

/// The words a sensitive key's letters and digits end with ("password", "token", ...).
std::span<const std::string_view> sensitive_key_words();

/// The credential-assignment candidate expression (RE2 syntax): named groups
/// `key`, `sep` and `value`, matched leftmost-first without overlap.
std::string_view assignment_candidate_pattern();

struct AssignmentCandidate {
  std::string_view key, sep, value;  // views into the scanned text; the match ends with `value`
};

/// assignment_is_secret for a candidate of the scanner, with the context of
/// the path computed once per text.
bool candidate_is_secret(const AssignmentCandidate& c, const PathContext& path);

/// Limits the vector instructions the literal screen uses (3: AVX-512, 2: AVX2,
/// 1: SSSE3, 0: none), so that tests can check each path on one machine.
void cap_vector_level(int level);

/// The first match of the candidate expression at or after `from`, exactly as
/// RE2 would find it, in one linear pass (the detector's hottest loop).
std::optional<AssignmentCandidate> next_assignment_candidate(std::string_view text, size_t from);
}  // namespace detail

}  // namespace palix::secrets
