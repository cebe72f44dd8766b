/*
 * Implements ProcessTable by reading /proc. Each numeric directory's stat file gives pid, parent,
 * name, state, memory and start ticks, and on request the exe and cwd links give the paths. A
 * Clock read once per call supplies boot time, tick rate and page size to every entry of that
 * call. snapshot walks the /proc listing, while find first checks the status file's Tgid. An entry
 * whose files cannot be read or parsed is skipped, so a process that exits mid-read drops out.
 */
#include "platform/process_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string_view>

#include "common/fd_io.h"
#include "common/unique_fd.h"

namespace palix::platform {
namespace {

// Reads a small /proc file whole; nothing when it cannot be opened or read.
std::optional<std::string> read_small(const char* path) {
  UniqueFd fd(open_retrying(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // The read stops once the text passes 1 MiB, so an unexpectedly large file gives a truncated
    // text instead of unbounded growth.
    if (out.size() > (1U << 20)) break;
  }
  return out;
}

std::optional<std::string> read_link(const std::string& path) {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    // readlink does not report truncation; only a result shorter than the buffer proves the whole
    // target fit, so a full buffer is doubled, from 256 up to 65536 bytes, after which the link is
    // given up.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    if (buf.size() >= (1U << 16)) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

template <class T>
bool parse_number(std::string_view text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // Both the error code and the end pointer are checked, so "12x" or an empty text is rejected
  // rather than read as 12.
  return ec == std::errc() && end == text.data() + text.size();
}

ProcessState state_of(char letter) {
  switch (letter) {
    case 'R':
      return ProcessState::runnable;
    case 'S':
    case 'D':  // uninterruptible sleep is a sleep too
      return ProcessState::sleeping;
    case 'I':
      return ProcessState::idle;
    case 'T':
    case 't':
      return ProcessState::stopped;
    case 'Z':
      return ProcessState::zombie;
    default:
      return ProcessState::unknown;
  }
}

// The fields of /proc/PID/stat that the table uses.
struct StatFields {
  std::string name;
  char state = '?';
  uint64_t ppid = 0;
  uint64_t start_ticks = 0;
  uint64_t vsize = 0;
  uint64_t rss_pages = 0;
};

// The name sits in parentheses and may itself hold ")" or spaces: it ends at
// the last ")". The fields after it are separated by single spaces.
std::optional<StatFields> parse_stat(std::string_view text) {
  const size_t open = text.find('(');
  const size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  StatFields f;
  f.name = std::string(text.substr(open + 1, close - open - 1));
  std::string_view rest = text.substr(close + 1);
  // Field 3 (state) is the first after the name; we need up to field 24.
  std::string_view fields[22];
  size_t count = 0;
  while (count < 22) {
    const size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const size_t end = rest.find_first_of(" \n");
    fields[count++] = rest.substr(0, end);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  if (count < 22 || fields[0].size() != 1) return std::nullopt;
  f.state = fields[0][0];
  // fields[i] is stat field i + 3: fields[1] is the ppid (field 4), fields[19] the start time
  // (22), fields[20] the virtual size (23).
  if (!parse_number(fields[1], f.ppid) || !parse_number(fields[19], f.start_ticks) ||
      !parse_number(fields[20], f.vsize)) {
    return std::nullopt;
  }
  // The rss field is printed as a signed number, so it is parsed as int64_t and a negative value
  // is taken as 0.
  int64_t rss = 0;
  if (!parse_number(fields[21], rss)) return std::nullopt;
  f.rss_pages = rss > 0 ? static_cast<uint64_t>(rss) : 0;
  return f;
}

std::optional<StatFields> read_stat(uint32_t pid) {
  char path[32];
  // Twenty characters hold any uint32_t, which has at most 10 digits, so the conversion cannot
  // fail and its error is ignored.
  auto [end, ec] = std::to_chars(path, path + 20, pid);
  (void)ec;
  std::string full = "/proc/" + std::string(path, end) + "/stat";
  auto text = read_small(full.c_str());
  if (!text) return std::nullopt;
  return parse_stat(*text);
}

// What every entry of one read shares.
struct Clock {
  uint64_t boot_time_unix = 0;
  uint64_t ticks_per_second = 100;
  uint64_t page_size = 4096;

  static Clock now() {
    Clock c;
    if (long t = ::sysconf(_SC_CLK_TCK); t > 0) c.ticks_per_second = static_cast<uint64_t>(t);
    if (long p = ::sysconf(_SC_PAGESIZE); p > 0) c.page_size = static_cast<uint64_t>(p);
    if (auto stat = read_small("/proc/stat")) {
      // Boot time comes from the "btime" line in Unix seconds; when the line is missing it stays
      // 0, and start times are then seconds since boot.
      const size_t at = stat->find("\nbtime ");
      if (at != std::string::npos) {
        std::string_view line = std::string_view(*stat).substr(at + 7);
        line = line.substr(0, line.find('\n'));
        (void)parse_number(line, c.boot_time_unix);
      }
    }
    return c;
  }
};

std::string_view base_name(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::optional<ProcessEntry> read_entry(uint32_t pid, Load load, const Clock& clock) {
  auto stat = read_stat(pid);
  if (!stat) return std::nullopt;
  ProcessEntry e;
  e.pid = pid;
  // A ppid of 0 leaves the parent absent, and a value beyond uint32_t is dropped rather than
  // truncated.
  if (stat->ppid != 0 && stat->ppid <= UINT32_MAX) e.parent_pid = static_cast<uint32_t>(stat->ppid);
  e.name = std::move(stat->name);
  e.state = state_of(stat->state);
  // For example 250 resident pages of 4096 bytes give 1,024,000 bytes.
  e.memory_bytes = stat->rss_pages * clock.page_size;
  e.virtual_memory_bytes = stat->vsize;
  e.start_ticks = stat->start_ticks;
  // Whole seconds only: 12345 ticks at 100 per second add 123 seconds to the boot time.
  e.start_time_unix_seconds = clock.boot_time_unix + stat->start_ticks / clock.ticks_per_second;
  if (load.paths) {
    const std::string dir = "/proc/" + std::to_string(pid);
    e.executable = read_link(dir + "/exe");
    e.working_directory = read_link(dir + "/cwd");
    // The kernel keeps 15 bytes of a name; the executable's file name is the
    // whole of it when it starts with those bytes.
    if (e.name.size() == 15 && e.executable) {
      std::string_view file = base_name(*e.executable);
      if (file.size() > e.name.size() && file.starts_with(e.name)) e.name = std::string(file);
    }
  }
  return e;
}

// /proc also answers for thread ids that it does not list; a thread is not a
// process of its own.
bool is_process(uint32_t pid) {
  auto status = read_small(("/proc/" + std::to_string(pid) + "/status").c_str());
  if (!status) return false;
  const size_t at = status->find("\nTgid:");
  if (at == std::string::npos) return false;
  std::string_view line = std::string_view(*status).substr(at + 6);
  line = line.substr(0, line.find('\n'));
  const size_t start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos) return false;
  uint32_t tgid = 0;
  return parse_number(line.substr(start), tgid) && tgid == pid;
}

class ProcTable final : public ProcessTable {
 public:
  std::vector<ProcessEntry> snapshot(Load load) const override {
    std::vector<ProcessEntry> out;
    const Clock clock = Clock::now();
    DIR* dir = ::opendir("/proc");  // glibc opens it close-on-exec
    if (dir == nullptr) return out;
    while (dirent* entry = ::readdir(dir)) {
      uint32_t pid = 0;
      // Non-numeric entries such as "self" fail to parse and are skipped, as is a pid of 0.
      if (!parse_number(std::string_view(entry->d_name), pid) || pid == 0) continue;
      if (auto e = read_entry(pid, load, clock)) out.push_back(std::move(*e));
    }
    ::closedir(dir);
    return out;
  }

  std::optional<ProcessEntry> find(uint32_t pid, Load load) const override {
    // Unlike snapshot, find takes its pid from the caller, so it must rule out a thread id first.
    if (pid == 0 || !is_process(pid)) return std::nullopt;
    return read_entry(pid, load, Clock::now());
  }
};

}  // namespace

std::unique_ptr<ProcessTable> system_process_table() { return std::make_unique<ProcTable>(); }

std::optional<uint64_t> process_start_ticks(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  // Reads only the stat file: no Tgid check, no paths, no Clock.
  auto stat = read_stat(static_cast<uint32_t>(pid));
  if (!stat) return std::nullopt;
  return stat->start_ticks;
}

}  // namespace palix::platform
