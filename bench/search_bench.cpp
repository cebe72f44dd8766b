// Search sessions over a real tree, side by side with ripgrep. A content
// search and a name search over /usr/include (or the directory given) run
// through the search worker next to `rg` with the same query and the same
// ignore rules (.gitignore, .ignore, hidden entries left out), all of them
// interleaved round by round, each timed several times; the median wall times,
// their ratios and the tree's size are printed.
//
//   content: the worker on its default threads beside `rg` on its default
//            threads, and the worker on one thread beside `rg -j1`; the
//            content matches (path and line) of the worker and of `rg` are
//            compared and must be the same
//   names:   the worker (one thread, as always) beside `rg -j1 --files`
//   memory:  a content search whose matches far outgrow the window read
//            ahead of the report (24 files of 1,001 lines of 4,190 bytes,
//            each line a match; 1,000 results with 10 lines of context, all
//            from the first file): the peak growth of resident memory (VmHWM)
//            on one thread and on the default threads, each measured in a
//            fresh process of this program that runs that search alone, with
//            the agent's allocator settings
//
//   cmake -B build -DPALIX_BUILD_BENCH=ON && cmake --build build --target search_bench
//   build/bench/search_bench [ROOT] [CONTENT_QUERY] [NAME_QUERY]

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/platform_memory.h"
#include "search/content_search.h"
#include "search/session.h"
#include "search/walker.h"
#include "search/worker.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using palix::search::SearchShared;
using palix::search::SearchSpec;

constexpr int kRounds = 9;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs `program` with `args`, its output into a scratch file; the wall time
// in ms, or a negative value when it could not be started.
double time_program(const char* program, const std::vector<std::string>& args, const std::string& out_path) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const auto start = Clock::now();
  pid_t pid;
  const bool spawned = posix_spawnp(&pid, program, &actions, nullptr, argv.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  if (!spawned) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Runs rg with `args`, its output into a scratch file; the wall time in ms.
double time_rg(const std::vector<std::string>& args, const std::string& out_path) {
  const double ms = time_program("rg", args, out_path);
  if (ms < 0) {
    std::fprintf(stderr, "rg is not installed (scripts/install-deps.sh)\n");
    std::exit(1);
  }
  return ms;
}

std::vector<std::string> lines_of(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

struct WorkerRun {
  double ms = 0;
  uint64_t scanned = 0;
  uint64_t matched = 0;
  bool truncated = false;
  std::vector<palix::protocol::SearchMatch> matches;
};

WorkerRun time_worker(const SearchSpec& spec) {
  SearchShared shared(palix::protocol::SearchInfo{.status = palix::protocol::SearchStatus::running});
  const auto start = Clock::now();
  palix::search::run_search(spec, shared);
  const auto end = Clock::now();
  auto read = *palix::search::snapshot(shared, 0, UINT64_MAX);
  return {std::chrono::duration<double, std::milli>(end - start).count(), read.search.scanned, read.search.matched,
          read.search.truncated, std::move(read.matches)};
}

// One contender: a label and a way to run it once, giving its wall time.
struct Contender {
  std::string label;
  std::function<double()> run;
  std::vector<double> times;
};

// Runs every contender once per round, in turn, after one warm-up round.
void race(std::vector<Contender>& contenders) {
  for (auto& c : contenders) c.run();  // warm the page cache and the allocator
  for (int round = 0; round < kRounds; ++round) {
    for (auto& c : contenders) c.times.push_back(c.run());
  }
}

void print_pair(const char* what, const Contender& ours, const Contender& theirs) {
  const double a = median(ours.times), b = median(theirs.times);
  std::printf("%-8s %-26s %8.1f ms   %-24s %8.1f ms   ratio %.2f\n", what, ours.label.c_str(), a, theirs.label.c_str(),
              b, a / b);
}

// "path:line" of every content match, as the worker and `rg -n` report them.
std::set<std::string> worker_hits(const WorkerRun& run) {
  std::set<std::string> out;
  for (const auto& m : run.matches) out.insert(m.path + ":" + std::to_string(m.line_number.value_or(0)));
  return out;
}

std::set<std::string> rg_hits(const std::string& out_path) {
  std::set<std::string> out;
  for (const auto& line : lines_of(out_path)) {
    // "path:line:text": the path holds no ":" in the trees this runs on.
    const size_t first = line.find(':');
    const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second != std::string::npos) out.insert(line.substr(0, second));
  }
  return out;
}

// The memory reproduction: its tree and its search.
constexpr int kPeakFiles = 24;
constexpr size_t kPeakLines = 1001;
constexpr size_t kPeakLineBytes = 4190;  // with its "\n"
const char* const kPeakChildFlag = "--peak-growth-child";

void write_peak_tree(const std::string& dir) {
  std::string line = "needle";
  while (line.size() < kPeakLineBytes - 1) line += " hay and straw";
  line.resize(kPeakLineBytes - 1);
  line += '\n';
  std::string content;
  for (size_t i = 0; i < kPeakLines; ++i) content += line;
  std::filesystem::create_directories(dir);
  for (int f = 0; f < kPeakFiles; ++f) {
    std::ofstream(dir + "/hay" + std::to_string(f) + ".txt", std::ios::binary) << content;
  }
}

// A "Vm...:" line of this process's status, in KiB.
size_t own_status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  const size_t length = std::strlen(field);
  for (std::string line; std::getline(status, line);) {
    if (line.compare(0, length, field) == 0) return std::strtoull(line.c_str() + length, nullptr, 10);
  }
  return 0;
}

// In the fresh process: the reproduction's search over `dir` on `threads`
// (0: the default), alone, under the agent's allocator settings; prints the
// growth of the peak resident memory in KiB and what the report holds.
int peak_growth_child(const std::string& dir, unsigned threads) {
  palix::platform_memory::keep_freed_memory();
  SearchSpec spec{.root = dir, .query = "needle", .max_results = 1000, .max_depth = 32, .context_lines = 10};
  spec.search_type = palix::protocol::SearchType::content;
  spec.literal = true;
  spec.job.profile = palix::protocol::SecurityProfile::standard;
  spec.content_threads = threads;
  SearchShared shared(palix::protocol::SearchInfo{.status = palix::protocol::SearchStatus::running});
  const size_t before = own_status_kib("VmHWM:");
  palix::search::run_search(spec, shared);
  const size_t after = own_status_kib("VmHWM:");
  size_t report = 0;
  uint64_t matched = 0;
  shared.with_state([&](palix::search::SearchState& state) {
    matched = state.info.matched;
    for (const auto& m : state.matches) report += m.path.size() + m.preview.value_or("").size();
  });
  std::printf("%zu %zu %llu\n", after - before, report / 1024, static_cast<unsigned long long>(matched));
  return 0;
}

struct PeakGrowth {
  size_t growth_kib = 0;
  size_t report_kib = 0;
  uint64_t matched = 0;
};

PeakGrowth measure_peak_growth(const std::string& dir, unsigned threads, const std::string& out_path) {
  const double ms = time_program("/proc/self/exe", {kPeakChildFlag, dir, std::to_string(threads)}, out_path);
  PeakGrowth out;
  std::ifstream in(out_path);
  unsigned long long matched = 0;
  if (ms < 0 || !(in >> out.growth_kib >> out.report_kib >> matched)) {
    std::fprintf(stderr, "the memory measurement did not run\n");
    std::exit(1);
  }
  out.matched = matched;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], kPeakChildFlag) == 0) {
    return peak_growth_child(argv[2], static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)));
  }
  const std::string root = std::filesystem::canonical(argc > 1 ? argv[1] : "/usr/include").string();
  const std::string content_query = argc > 2 ? argv[2] : "PTHREAD_MUTEX_ROBUST";
  const std::string name_query = argc > 3 ? argv[3] : "thread";
  const std::string out_path = (std::filesystem::temp_directory_path() / "palix-search-bench-rg.out").string();

  // The tree as the worker sees it (same ignore and hidden rules).
  uint64_t files = 0, dirs = 0, bytes = 0;
  palix::search::DepthFirstWalker walk(root, {.max_depth = 32});
  while (auto item = walk.next()) {
    if (!*item) continue;
    if ((*item)->kind == palix::protocol::FileKind::directory) ++dirs;
    if ((*item)->kind == palix::protocol::FileKind::file) {
      ++files;
      struct stat st;
      if (::lstat(std::string((*item)->path).c_str(), &st) == 0) bytes += static_cast<uint64_t>(st.st_size);
    }
  }
  cpu_set_t cores;
  const int usable = ::sched_getaffinity(0, sizeof cores, &cores) == 0 ? CPU_COUNT(&cores) : -1;
  std::printf("tree %s: %llu files, %llu directories, %.1f MiB of file content; %d cores usable\n", root.c_str(),
              static_cast<unsigned long long>(files), static_cast<unsigned long long>(dirs),
              static_cast<double>(bytes) / (1024.0 * 1024.0), usable);

  SearchSpec content{.root = root, .query = content_query, .max_results = 1000, .max_depth = 32};
  content.search_type = palix::protocol::SearchType::content;
  content.literal = true;
  content.job.profile = palix::protocol::SecurityProfile::standard;
  content.max_scanned = UINT64_MAX;
  SearchSpec content_one = content;
  content_one.content_threads = 1;

  const std::vector<std::string> rg_content = {"-n", "--max-depth", "32", "-F", content_query, root};
  std::vector<std::string> rg_content_one = rg_content;
  rg_content_one.insert(rg_content_one.begin(), "-j1");

  WorkerRun last;
  std::vector<Contender> contents = {
      {"worker (default threads)",
       [&] {
         last = time_worker(content);
         return last.ms;
       }},
      {"rg (default threads)", [&] { return time_rg(rg_content, out_path); }},
      {"worker (one thread)", [&] { return time_worker(content_one).ms; }},
      {"rg -j1", [&] { return time_rg(rg_content_one, out_path); }},
  };
  race(contents);
  print_pair("content", contents[0], contents[1]);
  print_pair("content", contents[2], contents[3]);
  print_pair("content", contents[0], contents[3]);
  const auto ours = worker_hits(last);
  const auto theirs = rg_hits(out_path);
  std::printf("content  matches: worker %zu, rg %zu, %s (%llu entries counted%s)\n", ours.size(), theirs.size(),
              ours == theirs ? "identical" : "DIFFERENT", static_cast<unsigned long long>(last.scanned),
              last.truncated ? ", truncated" : "");
  if (ours != theirs) {
    for (const auto& h : ours) {
      if (!theirs.contains(h)) std::printf("  only the worker: %s\n", h.c_str());
    }
    for (const auto& h : theirs) {
      if (!ours.contains(h)) std::printf("  only rg: %s\n", h.c_str());
    }
  }

  SearchSpec names = content;
  names.search_type = palix::protocol::SearchType::files;
  names.query = name_query;
  WorkerRun last_names;
  std::vector<Contender> name_race = {
      {"worker",
       [&] {
         last_names = time_worker(names);
         return last_names.ms;
       }},
      {"rg -j1 --files",
       [&] {
         return time_rg({"-j1", "--max-depth", "32", "--files", "-g", "*" + name_query + "*", root}, out_path);
       }},
  };
  race(name_race);
  print_pair("names", name_race[0], name_race[1]);
  std::printf("names    matches: worker %llu (files and directories), rg %zu (files)\n",
              static_cast<unsigned long long>(last_names.matched), lines_of(out_path).size());

  // Peak memory of a search whose matches outgrow the window.
  const std::string peak_dir = (std::filesystem::temp_directory_path() / "palix-search-bench-peak").string();
  write_peak_tree(peak_dir);
  for (unsigned threads : {1u, 0u}) {
    std::vector<size_t> growths;
    PeakGrowth last;
    for (int run = 0; run < 3; ++run) {
      last = measure_peak_growth(peak_dir, threads, out_path);
      growths.push_back(last.growth_kib);
    }
    std::sort(growths.begin(), growths.end());
    const unsigned used =
        threads != 0 ? threads : std::clamp(static_cast<unsigned>(usable), 1u, palix::search::kMaxContentThreads);
    std::printf(
        "memory   %u thread%s: peak growth %6.1f MiB (of 3 runs: %.1f to %.1f), report %.1f MiB (%llu matches), "
        "window %zu MiB\n",
        used, used == 1 ? " " : "s", static_cast<double>(growths[1]) / 1024.0,
        static_cast<double>(growths.front()) / 1024.0, static_cast<double>(growths.back()) / 1024.0,
        static_cast<double>(last.report_kib) / 1024.0, static_cast<unsigned long long>(last.matched),
        palix::search::kContentWindowBytes >> 20);
  }
  std::filesystem::remove_all(peak_dir);

  std::remove(out_path.c_str());
  return 0;
}
