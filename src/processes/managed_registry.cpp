/*
 * Implements the registry helpers: display labels, SHA-256 request fingerprints and the refresh,
 * prune and eviction passes over the process map. Every fingerprint field goes through one helper
 * that writes an 8-byte little-endian length before the bytes. The map passes never destroy a
 * record: prune moves expired records into the caller's dropped list, and eviction returns the
 * record it chose.
 */
#include "processes/managed_registry.h"

#include <algorithm>
#include <limits>

#include "common/crypto.h"
#include "common/text.h"

namespace palix::processes {

namespace {

// The length prefix keeps parts apart: "ab" then "c" hashes differently from "a" then "bc".
void hash_fingerprint_part(crypto::Sha256& hasher, std::string_view bytes) {
  uint64_t length = bytes.size();
  char prefix[8];
  for (int i = 0; i < 8; ++i) prefix[i] = static_cast<char>((length >> (8 * i)) & 0xFF);
  hasher.update(std::string_view(prefix, 8));
  hasher.update(bytes);
}

// Both path lists are hashed from sorted copies, so the same paths given in another order yield
// the same fingerprint.
void hash_policy(crypto::Sha256& hasher, const protocol::JobSecurityPolicy& job) {
  hash_fingerprint_part(hasher, profile_name(job.profile));
  for (const auto* list : {&job.custom_blocked_paths, &job.builtin_path_exceptions}) {
    std::vector<std::string> sorted = *list;
    std::sort(sorted.begin(), sorted.end());
    for (const auto& entry : sorted) hash_fingerprint_part(hasher, entry);
  }
}

}  // namespace

std::string program_label(std::string_view program) {
  const std::string_view trimmed = text::trim(program);
  std::string_view piece;
  size_t end = trimmed.size();
  // Walks back past trailing separators. For "/usr/bin/", the first pass finds an empty piece
  // after index 8, so end becomes 8 and the next pass yields "bin".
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
  // With only separators left (for example "///"), the untrimmed program is used instead.
  if (piece.empty()) piece = program;
  std::string label;
  size_t kept = 0;
  size_t pos = 0;
  const std::string valid = text::lossy_utf8(piece);
  // The cap counts code points, not bytes, after invalid UTF-8 has been replaced; C0 controls, DEL
  // and C1 controls are skipped.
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
  // Reached only for a value outside the three named profiles.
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
  // The concurrency becomes its own 8-byte part, so 4 is hashed as bytes 04 00 00 00 00 00 00 00.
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

Result<void> refresh(ManagedProcess& record) {
  // A record that no longer runs keeps its first exit code and completion time.
  if (record.info.status != protocol::ManagedProcessStatus::running) return {};
  // Seen without reaping: the group id stays the child's until the stop or
  // the drop has killed the group.
  auto status = record.child.peek_exit();
  if (!status) return fail(std::move(status.error()));
  // An empty inner value means no exit has been seen yet, so the record stays running.
  if (!*status) return {};
  record.info.status = protocol::ManagedProcessStatus::exited;
  record.info.exit_code = (*status)->code;
  // An existing stamp is kept. A clock behind creation still stamps the creation time, so the
  // record never looks finished before it started.
  if (!record.info.completed_unix_ms) record.info.completed_unix_ms = std::max(unix_ms(), record.info.created_unix_ms);
  record.notify->notify();
  return {};
}

Result<void> refresh_and_prune(ProcessMap& processes, DroppedProcesses& dropped) {
  for (auto& [id, record] : processes) {
    if (auto refreshed = refresh(*record); !refreshed) return refreshed;
  }
  prune_completed_processes(processes, dropped);
  return {};
}

void prune_completed_processes(ProcessMap& processes, DroppedProcesses& dropped) {
  const uint64_t now = unix_ms();
  // A clock before the epoch reads 0, so pruning is skipped rather than measuring against it.
  if (now == 0) return;
  for (auto it = processes.begin(); it != processes.end();) {
    const auto& info = it->second->info;
    const bool expired = info.status != protocol::ManagedProcessStatus::running && info.completed_unix_ms &&
                         (now > *info.completed_unix_ms ? now - *info.completed_unix_ms : 0) > kPruneAfterMs;
    if (!expired) {
      ++it;
      continue;
    }
    // The record is moved out instead of being destroyed here, so the group kill and pump joins
    // happen outside the caller's lock.
    dropped.push_back(std::move(it->second));
    it = processes.erase(it);
  }
}

std::unique_ptr<ManagedProcess> evict_oldest_completed_process(ProcessMap& processes) {
  auto chosen = processes.end();
  std::pair<uint64_t, uint64_t> best{};
  for (auto it = processes.begin(); it != processes.end(); ++it) {
    const auto& info = it->second->info;
    if (info.status == protocol::ManagedProcessStatus::running) continue;
    // A finished record without a completion time sorts last: (max, 5) loses to (9000, 7).
    const std::pair<uint64_t, uint64_t> key{info.completed_unix_ms.value_or(std::numeric_limits<uint64_t>::max()),
                                            info.created_unix_ms};
    if (chosen == processes.end() || key < best) {
      chosen = it;
      best = key;
    }
  }
  // Returns nullptr when the map is empty or every record is still running.
  if (chosen == processes.end()) return nullptr;
  std::unique_ptr<ManagedProcess> evicted = std::move(chosen->second);
  processes.erase(chosen);
  return evicted;
}

}  // namespace palix::processes
