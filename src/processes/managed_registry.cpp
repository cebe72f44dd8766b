#include "processes/managed_registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "common/crypto.h"
#include "common/text.h"
#include "security/protected_paths.h"

namespace palix::processes {

namespace {

bool is_identifier_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

void hash_fingerprint_part(crypto::Sha256& hasher, std::string_view bytes) {
  uint64_t length = bytes.size();
  char prefix[8];
  for (int i = 0; i < 8; ++i) prefix[i] = static_cast<char>((length >> (8 * i)) & 0xFF);
  hasher.update(std::string_view(prefix, 8));
  hasher.update(bytes);
}

void hash_policy(crypto::Sha256& hasher, const protocol::JobSecurityPolicy& job) {
  hash_fingerprint_part(hasher, profile_name(job.profile));
  for (const auto* list : {&job.custom_blocked_paths, &job.builtin_path_exceptions}) {
    std::vector<std::string> sorted = *list;
    std::sort(sorted.begin(), sorted.end());
    for (const auto& entry : sorted) hash_fingerprint_part(hasher, entry);
  }
}

}  // namespace

Result<std::string> validate_stable_identifier(std::string_view value, size_t maximum, std::string_view label) {
  const std::string_view trimmed = text::trim(value);
  if (trimmed.empty() || trimmed.size() > maximum) {
    return fail(fmt::format("{} must contain 1 to {} characters", label, maximum));
  }
  if (!std::all_of(trimmed.begin(), trimmed.end(), is_identifier_char)) {
    return fail(fmt::format("{} contains unsupported characters", label));
  }
  return std::string(trimmed);
}

std::string program_label(std::string_view program) {
  const std::string_view trimmed = text::trim(program);
  std::string_view piece;
  size_t end = trimmed.size();
  while (end > 0) {
    const size_t sep = trimmed.find_last_of("/\\", end - 1);
    const size_t begin = sep == std::string_view::npos ? 0 : sep + 1;
    if (begin < end) {
      piece = trimmed.substr(begin, end - begin);
      break;
    }
    if (sep == std::string_view::npos) break;
    end = sep;
  }
  if (piece.empty()) piece = program;
  std::string label;
  size_t kept = 0;
  size_t pos = 0;
  const std::string valid = text::lossy_utf8(piece);
  while (pos < valid.size() && kept < 64) {
    const char32_t c = text::decode_at(valid, pos);
    if (c <= 31 || (c >= 127 && c <= 159)) continue;
    text::append_utf8(label, c);
    ++kept;
  }
  return label;
}

std::string_view profile_name(protocol::SecurityProfile profile) {
  switch (profile) {
    case protocol::SecurityProfile::public_enforced:
      return "public_enforced";
    case protocol::SecurityProfile::standard:
      return "standard";
    case protocol::SecurityProfile::developer:
      return "developer";
  }
  return "public_enforced";
}

std::string command_fingerprint(std::string_view program, const std::vector<std::string>& args, std::string_view cwd,
                                const protocol::JobSecurityPolicy& job) {
  crypto::Sha256 hasher;
  hash_fingerprint_part(hasher, program);
  hash_fingerprint_part(hasher, text::lossy_utf8(cwd));
  hash_policy(hasher, job);
  for (const auto& arg : args) hash_fingerprint_part(hasher, arg);
  return hasher.hex();
}

std::string batch_fingerprint(const std::vector<protocol::ProcessBatchCommand>& commands, std::string_view cwd,
                              uint64_t concurrency, const protocol::JobSecurityPolicy& job) {
  crypto::Sha256 hasher;
  hash_fingerprint_part(hasher, text::lossy_utf8(cwd));
  char le[8];
  for (int i = 0; i < 8; ++i) le[i] = static_cast<char>((concurrency >> (8 * i)) & 0xFF);
  hash_fingerprint_part(hasher, std::string_view(le, 8));
  hash_policy(hasher, job);
  for (const auto& command : commands) {
    hash_fingerprint_part(hasher, command.program);
    for (const auto& arg : command.args) hash_fingerprint_part(hasher, arg);
  }
  return hasher.hex();
}

uint64_t unix_ms() { return text::unix_ms_now(); }

std::optional<protocol::SecurityBlockKind> visibility_block(protocol::SecurityProfile owner, std::string_view cwd,
                                                            const protocol::JobSecurityPolicy& job) {
  if (owner == protocol::SecurityProfile::developer && job.profile != protocol::SecurityProfile::developer) {
    return protocol::SecurityBlockKind::policy_isolation;
  }
  return visibility_block(owner, cwd, job, security::PathProtection(job));
}

std::optional<protocol::SecurityBlockKind> visibility_block(protocol::SecurityProfile owner, std::string_view cwd,
                                                            const protocol::JobSecurityPolicy& job,
                                                            const security::PathProtection& protection) {
  if (owner == protocol::SecurityProfile::developer && job.profile != protocol::SecurityProfile::developer) {
    return protocol::SecurityBlockKind::policy_isolation;
  }
  if (protection.is_blocked(cwd)) return protocol::SecurityBlockKind::protected_path;
  return std::nullopt;
}

bool Worker::wait_until(std::chrono::steady_clock::time_point deadline) const {
  if (!state_) return true;
  for (;;) {
    const uint64_t armed = state_->changed.arm();
    if (state_->done.load()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    state_->changed.wait_until(armed, deadline);
  }
}

void Worker::abort_and_join() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

void Worker::join() {
  if (thread_.joinable()) thread_.join();
}

Result<void> refresh(ManagedProcess& record) {
  if (record.info.status != protocol::ManagedProcessStatus::running) return {};
  auto status = record.child.try_reap();
  if (!status) return fail(std::move(status.error()));
  if (!*status) return {};
  record.info.status = protocol::ManagedProcessStatus::exited;
  record.info.exit_code = (*status)->code;
  if (!record.info.completed_unix_ms) record.info.completed_unix_ms = std::max(unix_ms(), record.info.created_unix_ms);
  record.notify->notify();
  return {};
}

Result<void> refresh_and_prune(ProcessMap& processes) {
  for (auto& [id, record] : processes) {
    if (auto refreshed = refresh(*record); !refreshed) return refreshed;
  }
  const uint64_t now = unix_ms();
  if (now == 0) return {};
  std::erase_if(processes, [now](const auto& entry) {
    const auto& info = entry.second->info;
    if (info.status == protocol::ManagedProcessStatus::running || !info.completed_unix_ms) return false;
    const uint64_t age = now > *info.completed_unix_ms ? now - *info.completed_unix_ms : 0;
    return age > kPruneAfterMs;
  });
  return {};
}

void evict_oldest_completed_process(ProcessMap& processes) {
  auto chosen = processes.end();
  std::pair<uint64_t, uint64_t> best{};
  for (auto it = processes.begin(); it != processes.end(); ++it) {
    const auto& info = it->second->info;
    if (info.status == protocol::ManagedProcessStatus::running) continue;
    const std::pair<uint64_t, uint64_t> key{info.completed_unix_ms.value_or(std::numeric_limits<uint64_t>::max()),
                                            info.created_unix_ms};
    if (chosen == processes.end() || key < best) {
      chosen = it;
      best = key;
    }
  }
  if (chosen != processes.end()) processes.erase(chosen);
}

}  // namespace palix::processes
