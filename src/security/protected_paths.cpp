#include "security/protected_paths.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <stdexcept>

#include "common/text.h"

namespace palix::security {

namespace {

constexpr std::array<std::string_view, 47> kBuiltinPatterns = {
    "**/.env",
    "**/.env.*",
    "**/.envrc",
    "**/.direnv/**",
    "**/.git-credentials",
    "**/.netrc",
    "**/.npmrc",
    "**/.yarnrc.yml",
    "**/.pypirc",
    "**/.pgpass",
    "**/.gem/credentials",
    "**/.cargo/credentials",
    "**/.cargo/credentials.toml",
    "**/.config/pypoetry/auth.toml",
    "**/.aws/credentials",
    "**/.aws/cli/cache/**",
    "**/.aws/sso/cache/**",
    "**/.config/gcloud/application_default_credentials.json",
    "**/.config/gcloud/credentials.db",
    "**/.config/gcloud/access_tokens.db",
    "**/.config/gcloud/legacy_credentials/**",
    "**/.azure/msal_token_cache*",
    "**/.azure/accessTokens.json",
    "**/.config/gh/hosts.yml",
    "**/.config/doctl/config.yaml",
    "**/.config/stripe/config.toml",
    "**/.config/rclone/rclone.conf",
    "**/.config/heroku/credentials",
    "**/.docker/config.json",
    "**/.kube/config",
    "**/.terraform.d/credentials.tfrc.json",
    "**/.terraformrc",
    "**/.vault-token",
    "**/.config/sops/age/keys.txt",
    "**/.age/key.txt",
    "**/.gnupg/private-keys-v1.d/**",
    "**/.password-store/**",
    "**/.ssh/id_rsa",
    "**/.ssh/id_dsa",
    "**/.ssh/id_ecdsa",
    "**/.ssh/id_ed25519",
    "**/*.ppk",
    "**/*.pem",
    "**/*.key",
    "**/*.p12",
    "**/*.pfx",
    "**/*service-account*.json",
};

constexpr std::array<std::string_view, 3> kSafeExamples = {
    "**/.env*.example",
    "**/.env*.sample",
    "**/.env*.template",
};

constexpr size_t kMaxRuleBytes = 256;

// Compiled on first use (thread-safe static initialisation), then read-only.
const GlobSet& builtin_set() {
  static const GlobSet set = compile_known_patterns(kBuiltinPatterns);
  return set;
}

const GlobSet& safe_example_set() {
  static const GlobSet set = compile_known_patterns(kSafeExamples);
  return set;
}

std::string slashes(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

bool is_absolute_form(std::string_view text) { return text.starts_with('/') || (text.size() >= 2 && text[1] == ':'); }

// The trimmed pattern, or the reason it is refused before compiling.
Result<std::string_view> checked_pattern(std::string_view pattern) {
  // Trimming needs UTF-8; a rule that is not cannot be honoured exactly.
  if (!text::is_valid_utf8(pattern)) return fail("pattern is not valid UTF-8");
  std::string_view trimmed = text::trim(pattern);
  if (trimmed.empty()) return fail("pattern is empty");
  if (trimmed.size() > kMaxRuleBytes) return fail(fmt::format("pattern exceeds {} bytes", kMaxRuleBytes));
  if (trimmed.find('\0') != std::string_view::npos) return fail("pattern contains a NUL byte");
  return trimmed;
}

// The normalised exception, or the reason it is refused.
Result<std::string> checked_exception(std::string_view exception) {
  if (!text::is_valid_utf8(exception)) return fail("exception is not valid UTF-8");
  std::string_view trimmed = text::trim(exception);
  if (trimmed.empty() || trimmed.size() > kMaxRuleBytes) return fail("exception is empty or too long");
  if (trimmed.find('\0') != std::string_view::npos) return fail("exception contains a NUL byte");
  if (trimmed.find_first_of("*?[]{}") != std::string_view::npos) return fail("exception contains a glob character");
  std::string normalised = slashes(trimmed);
  if (!is_absolute_form(normalised)) return fail("exception is not absolute");
  while (normalised.size() > 1 && normalised.back() == '/') {
    if (normalised.size() == 3 && normalised[1] == ':') break;  // "C:/" stays
    normalised.pop_back();
  }
  return normalised;
}

// A UUID in its hyphenated form, hexadecimal digits in either case.
bool is_uuid_text(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool is_scratch_name(std::string_view path) {
  constexpr std::string_view kInfix = ".corvane-";
  constexpr size_t kUuid = 36;
  constexpr size_t kSuffix = 4;  // ".tmp" or ".bak"
  const size_t slash = path.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.size() < kInfix.size() + kUuid + kSuffix) return false;
  const std::string_view suffix = name.substr(name.size() - kSuffix);
  const std::string_view uuid = name.substr(name.size() - kSuffix - kUuid, kUuid);
  const std::string_view head = name.substr(0, name.size() - kSuffix - kUuid);
  if (!is_uuid_text(uuid) || !head.starts_with('.') ||
      !text::equals_ignore_ascii_case(head.substr(head.size() - kInfix.size()), kInfix)) {
    return false;
  }
  // ".corvane-{uuid}.bak", or ".{name}.corvane-{uuid}.tmp" with a name of at least one byte.
  if (text::equals_ignore_ascii_case(suffix, ".bak")) return head.size() == kInfix.size();
  return text::equals_ignore_ascii_case(suffix, ".tmp") && head.size() > kInfix.size() + 1;
}

std::span<const std::string_view> builtin_pattern_list() { return kBuiltinPatterns; }
std::span<const std::string_view> safe_example_list() { return kSafeExamples; }

GlobSet compile_known_patterns(std::span<const std::string_view> patterns) {
  auto set = GlobSet::compile(patterns, kProtectedPathGlobOptions);
  if (!set) throw std::logic_error("built-in protected patterns do not compile: " + set.error().message());
  return std::move(*set);
}

std::vector<std::string> pattern_variants(std::string_view pattern) {
  std::string p = slashes(pattern);
  if (is_absolute_form(p)) return {p};
  if (p.find('/') == std::string::npos) return {p, "**/" + p, "**/" + p + "/**"};
  std::vector<std::string> variants{p, "**/" + p};
  if (!(p.size() > 2 && p.ends_with("/**"))) variants.push_back("**/" + p + "/**");
  return variants;
}

Result<void> validate_path_pattern(std::string_view pattern) {
  auto trimmed = checked_pattern(pattern);
  if (!trimmed) return fail(std::move(trimmed.error()));
  for (const auto& variant : pattern_variants(*trimmed)) {
    std::string_view one[] = {variant};
    if (auto set = GlobSet::compile(one, kProtectedPathGlobOptions); !set) return fail(std::move(set.error()));
  }
  return {};
}

PathProtection::PathProtection(const protocol::JobSecurityPolicy& policy) {
  // Every variant is translated on its own (a rejected one sets `invalid_`),
  // then the whole custom set is compiled once.
  GlobSetBuilder builder(kProtectedPathGlobOptions);
  for (const auto& entry : policy.custom_blocked_paths) {
    auto trimmed = checked_pattern(entry);
    if (!trimmed) {
      invalid_ = true;
      continue;
    }
    for (const auto& variant : pattern_variants(*trimmed)) {
      if (!builder.add(variant)) invalid_ = true;
    }
  }
  // Once invalid, every path is blocked: the set would never be consulted.
  if (!invalid_) {
    if (auto set = builder.build()) {
      custom_ = std::move(*set);
    } else {
      invalid_ = true;
    }
  }

  for (const auto& entry : policy.builtin_path_exceptions) {
    auto normalised = checked_exception(entry);
    if (!normalised) {
      invalid_ = true;
      continue;
    }
    if (std::find(exceptions_.begin(), exceptions_.end(), *normalised) == exceptions_.end()) {
      exceptions_.push_back(std::move(*normalised));
    }
  }

  builtin_enabled_ = policy.profile != protocol::SecurityProfile::developer;
}

bool PathProtection::is_blocked(std::string_view path) const {
  if (invalid_) return true;

  // Normalised text: invalid UTF-8 becomes U+FFFD, "\" becomes "/". Most paths
  // need neither, so they are matched in place.
  std::string storage;
  std::string_view text = path;
  if (!text::is_valid_utf8(path) || path.find('\\') != std::string_view::npos) {
    storage = slashes(text::lossy_utf8(path));
    text = storage;
  }

  if (custom_.matches(text)) return true;
  if (!builtin_enabled_) return false;
  // The built-in set first: most paths miss it, and then nothing else is asked.
  // The agent's own scratch files join it: a temporary or backup file left by
  // a crash may hold a protected file's bytes under a name no pattern covers.
  // Their names are told from the path as the file system has it: the
  // normalised text would split a name holding "\" and lose its leading dot.
  if (!builtin_set().matches(text) && !is_scratch_name(path)) return false;
  if (safe_example_set().matches(text)) return false;
  return std::find(exceptions_.begin(), exceptions_.end(), text) == exceptions_.end();
}

}  // namespace palix::security
