/*
 * Confines filesystem paths to a set of canonical allowed roots. Every input must be absolute and
 * contain no NUL byte and no ".." component. It is then resolved with realpath and compared
 * component by component against the roots, which from_existing_roots canonicalises, sorts and
 * deduplicates once. A write target that does not exist yet is authorised by resolving its nearest
 * existing ancestor and appending the remaining components. The entry variant resolves only the
 * parent, so a final symlink is judged as itself. The `_for` variants apply a PathProtection check
 * after root confinement.
 */
#include "security/security_policy.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "common/build_target.h"
#include "common/text.h"

namespace palix::security {

namespace {

using Kind = SecurityError::Kind;

// Walks the components of a path: a leading "/" is the root (not returned
// here); repeated and trailing separators and "." components produce nothing.
// `pos` starts at 0 and is advanced past each returned component.
bool next_component(std::string_view path, size_t& pos, std::string_view& component) {
  // Trace for "/a//b/": the empty parts at 0 and 3 are skipped, "a" and then "b" are returned, and
  // the third call returns false with pos at 6.
  while (pos < path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(pos, end - pos);
    pos = end;
    // Step past the separator so the next search starts after it; at the end of the text pos stays
    // at size and the loop stops.
    if (pos < path.size()) ++pos;
    if (part.empty() || part == ".") continue;
    component = part;
    return true;
  }
  return false;
}

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  std::string_view component;
  while (next_component(path, pos, component)) out.push_back(component);
  return out;
}

// "/" followed by the first `count` components.
std::string join_components(std::span<const std::string_view> parts) {
  // An empty span yields "/", so the ancestor walk in authorize_write_path ends by testing the
  // root itself.
  if (parts.empty()) return "/";
  std::string out;
  for (auto part : parts) {
    out += '/';
    out += part;
  }
  return out;
}

void append_component(std::string& base, std::string_view component) {
  // realpath returns "/" for the root, and this check keeps the join from producing "//x".
  if (!base.ends_with('/')) base += '/';
  base += component;
}

// Paths reaching a system call here have passed the input check: no NUL byte.
bool exists_following_links(const std::string& path) {
  struct stat st;
  // stat follows symlinks, so a dangling link or a permission failure both read as absent.
  return ::stat(path.c_str(), &st) == 0;
}

std::optional<std::string> real_path(const std::string& path) {
  // With a null buffer, realpath allocates the result with malloc, so it is copied and then freed.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return std::nullopt;
  std::string out(resolved);
  std::free(resolved);
  return out;
}

}  // namespace

std::string SecurityError::message() const {
  // Paths are arbitrary bytes, so the text shown to users is decoded lossily.
  std::string shown = text::lossy_utf8(path_);
  switch (kind_) {
    case Kind::AbsolutePathRequired:
      return "path must be absolute: " + shown;
    case Kind::UnsafePath:
      return "path contains an unsafe component: " + shown;
    case Kind::UnresolvablePath:
      return "path does not exist or cannot be resolved: " + shown;
    case Kind::OutsideAllowedRoots:
      return "path is outside every allowed root: " + shown;
    case Kind::ProtectedPath:
      // Only this kind leaves the path out of the message.
      return fmt::format("path is protected by the {} security policy", build::kProductName);
  }
  // Reached only for a value outside the enumeration.
  return {};
}

std::string SecurityError::debug_string() const {
  switch (kind_) {
    case Kind::AbsolutePathRequired:
      return "AbsolutePathRequired(" + text::debug_quote(path_) + ")";
    case Kind::UnsafePath:
      return "UnsafePath(" + text::debug_quote(path_) + ")";
    case Kind::UnresolvablePath:
      return "UnresolvablePath(" + text::debug_quote(path_) + ")";
    case Kind::OutsideAllowedRoots:
      return "OutsideAllowedRoots(" + text::debug_quote(path_) + ")";
    case Kind::ProtectedPath:
      return "ProtectedPath";
  }
  return {};
}

SecurityResult<void> validate_input(std::string_view path) {
  // This test runs first, so a relative path containing NUL reports AbsolutePathRequired.
  if (!path.starts_with('/')) return std::unexpected(SecurityError(Kind::AbsolutePathRequired, std::string(path)));
  // A NUL would cut the path short at the system call: refuse it before any.
  if (path.find('\0') != std::string_view::npos) {
    return std::unexpected(SecurityError(Kind::UnsafePath, std::string(path)));
  }
  size_t pos = 0;
  std::string_view component;
  while (next_component(path, pos, component)) {
    // ".." is refused by text before any resolution; "." and empty parts never reach this test
    // because next_component skips them.
    if (component == "..") return std::unexpected(SecurityError(Kind::UnsafePath, std::string(path)));
  }
  return {};
}

SecurityResult<std::string> canonicalize(std::string_view path) {
  // Checked again because canonicalize can be called without validate_input.
  if (path.find('\0') != std::string_view::npos) {
    return std::unexpected(SecurityError(Kind::UnsafePath, std::string(path)));
  }
  auto resolved = real_path(std::string(path));
  if (!resolved) return std::unexpected(SecurityError(Kind::UnresolvablePath, std::string(path)));
  return std::move(*resolved);
}

bool path_less(std::string_view a, std::string_view b) {
  bool a_abs = a.starts_with('/'), b_abs = b.starts_with('/');
  if (a_abs != b_abs) return b_abs;  // a relative path sorts before an absolute one
  size_t pa = 0, pb = 0;
  std::string_view ca, cb;
  for (;;) {
    bool has_a = next_component(a, pa, ca);
    bool has_b = next_component(b, pb, cb);
    // A proper prefix sorts first and equal paths are not less. Because the order is per
    // component, "/a/b" sorts before "/a-b", although a raw byte comparison would reverse them
    // ('/' is 0x2F, '-' is 0x2D).
    if (!has_a || !has_b) return !has_a && has_b;
    // char_traits<char> compares as unsigned bytes.
    if (int order = ca.compare(cb); order != 0) return order < 0;
  }
}

bool path_is_within(std::string_view path, std::string_view root) {
  // Comparison is by component, so "/ab" is not within "/a". A root of "/" has no components and
  // contains every absolute path.
  if (path.starts_with('/') != root.starts_with('/')) return false;
  size_t pp = 0, pr = 0;
  std::string_view cp, cr;
  for (;;) {
    if (!next_component(root, pr, cr)) return true;
    if (!next_component(path, pp, cp) || cp != cr) return false;
  }
}

SecurityResult<SecurityPolicy> SecurityPolicy::from_existing_roots(std::span<const std::string> roots) {
  SecurityPolicy policy;
  for (const auto& root : roots) {
    if (auto valid = validate_input(root); !valid) return std::unexpected(std::move(valid.error()));
    auto canonical = canonicalize(root);
    if (!canonical) return std::unexpected(std::move(canonical.error()));
    policy.roots_.push_back(std::move(*canonical));
  }
  // Equal strings are adjacent after the sort, so unique drops roots that resolve to the same
  // directory. An empty list gives a policy that rejects every path.
  std::stable_sort(policy.roots_.begin(), policy.roots_.end(),
                   [](const std::string& a, const std::string& b) { return path_less(a, b); });
  policy.roots_.erase(std::unique(policy.roots_.begin(), policy.roots_.end()), policy.roots_.end());
  return policy;
}

SecurityResult<std::string> SecurityPolicy::ensure_allowed(std::string path) const {
  // The first containing root wins; nested roots cannot change the verdict.
  for (const auto& root : roots_) {
    if (path_is_within(path, root)) return path;
  }
  return std::unexpected(SecurityError(Kind::OutsideAllowedRoots, std::move(path)));
}

SecurityResult<std::string> SecurityPolicy::authorize_existing_path(std::string_view path) const {
  if (auto valid = validate_input(path); !valid) return std::unexpected(std::move(valid.error()));
  auto canonical = canonicalize(path);
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  return ensure_allowed(std::move(*canonical));
}

SecurityResult<std::string> SecurityPolicy::authorize_write_path(std::string_view path) const {
  if (auto valid = validate_input(path); !valid) return std::unexpected(std::move(valid.error()));
  std::string given(path);
  // An existing path, including one reached through links, is judged by its full realpath.
  if (exists_following_links(given)) return authorize_existing_path(path);

  // Walk up to the nearest ancestor that exists; any failure to query one
  // (missing, no permission, a dangling link) counts as absence.
  auto parts = components(path);
  size_t kept = parts.size();
  std::string ancestor;
  for (;;) {
    // kept reaches 0 only after "/" itself failed the existence test.
    if (kept == 0) return std::unexpected(SecurityError(Kind::UnresolvablePath, std::move(given)));
    --kept;
    // Example: for "/srv/data/new/f.txt" with only "/srv/data" existing, kept goes 3
    // ("/srv/data/new", missing) then 2 ("/srv/data", exists), and "new" and "f.txt" are appended
    // afterwards.
    ancestor = join_components(std::span(parts).first(kept));
    if (exists_following_links(ancestor)) break;
  }
  auto canonical = real_path(ancestor);
  if (!canonical) return std::unexpected(SecurityError(Kind::UnresolvablePath, std::move(ancestor)));
  auto allowed = ensure_allowed(std::move(*canonical));
  // An ancestor outside the roots fails with its canonical path, not the given one.
  if (!allowed) return allowed;

  std::string joined = std::move(*allowed);
  for (size_t i = kept; i < parts.size(); ++i) append_component(joined, parts[i]);
  // The given text may fail to resolve where the joined one does ("link/" to a
  // file fails with ENOTDIR): an existing path is authorised as one, so a link
  // is judged by its target and never handed back as a place to write.
  if (exists_following_links(joined)) return authorize_existing_path(joined);
  // The appended components passed validate_input, so none is "..".
  return ensure_allowed(std::move(joined));
}

SecurityResult<std::string> SecurityPolicy::authorize_existing_path_for(std::string_view path,
                                                                        const PathProtection& protection) const {
  auto authorised = authorize_existing_path(path);
  // Protection is checked against the canonical path only, and only after root confinement
  // succeeds.
  if (authorised && protection.is_blocked(*authorised)) return std::unexpected(SecurityError::protected_path());
  return authorised;
}

SecurityResult<std::string> SecurityPolicy::authorize_write_path_for(std::string_view path,
                                                                     const PathProtection& protection) const {
  auto authorised = authorize_write_path(path);
  if (authorised && protection.is_blocked(*authorised)) return std::unexpected(SecurityError::protected_path());
  return authorised;
}

SecurityResult<std::string> SecurityPolicy::authorize_existing_path_entry_for(std::string_view path,
                                                                              const PathProtection& protection) const {
  if (auto valid = validate_input(path); !valid) return std::unexpected(std::move(valid.error()));
  std::string given(path);
  struct stat st;
  // lstat does not follow a final symlink, so a dangling link still counts as an existing entry
  // here.
  if (::lstat(given.c_str(), &st) != 0) {
    return std::unexpected(SecurityError(Kind::UnresolvablePath, std::move(given)));
  }
  auto parts = components(path);
  // "/" has no components and therefore no entry name to authorise.
  if (parts.empty()) return std::unexpected(SecurityError(Kind::UnsafePath, std::move(given)));
  // Only the parent is resolved; the last name is appended as given, so a symlink is authorised as
  // the link itself, not its target.
  std::string parent = join_components(std::span(parts).first(parts.size() - 1));
  auto canonical_parent = real_path(parent);
  if (!canonical_parent) return std::unexpected(SecurityError(Kind::UnresolvablePath, std::move(parent)));
  auto allowed_parent = ensure_allowed(std::move(*canonical_parent));
  if (!allowed_parent) return allowed_parent;
  std::string joined = std::move(*allowed_parent);
  append_component(joined, parts.back());
  auto allowed = ensure_allowed(std::move(joined));
  if (allowed && protection.is_blocked(*allowed)) return std::unexpected(SecurityError::protected_path());
  return allowed;
}

SecurityResult<std::string> SecurityPolicy::authorize_existing_path_for(std::string_view path,
                                                                        const protocol::JobSecurityPolicy& job) const {
  auto authorised = authorize_existing_path(path);
  if (!authorised) return authorised;
  // A PathProtection is built from the job on every call.
  if (PathProtection(job).is_blocked(*authorised)) return std::unexpected(SecurityError::protected_path());
  return authorised;
}

SecurityResult<std::string> SecurityPolicy::authorize_write_path_for(std::string_view path,
                                                                     const protocol::JobSecurityPolicy& job) const {
  auto authorised = authorize_write_path(path);
  if (!authorised) return authorised;
  if (PathProtection(job).is_blocked(*authorised)) return std::unexpected(SecurityError::protected_path());
  return authorised;
}

SecurityResult<std::string> SecurityPolicy::authorize_existing_path_entry_for(
    std::string_view path, const protocol::JobSecurityPolicy& job) const {
  // Delegates, so both entry overloads share one set of rules.
  return authorize_existing_path_entry_for(path, PathProtection(job));
}

}  // namespace palix::security
