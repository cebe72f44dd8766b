// Search sessions over a real tree, side by side with ripgrep on one thread.
// A content search and a name search over /usr/include (or the directory
// given) run through the search worker, each next to `rg -j1` with the same
// query and the same ignore rules (.gitignore, .ignore, hidden entries left
// out), interleaved, each timed several times; the median wall times and the
// tree's size are printed.
//
//   cmake -B build -DPALIX_BUILD_BENCH=ON && cmake --build build --target search_bench
//   build/bench/search_bench [ROOT] [CONTENT_QUERY] [NAME_QUERY]

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "search/session.h"
#include "search/walker.h"
#include "search/worker.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using palix::search::SearchShared;
using palix::search::SearchSpec;

constexpr int kRounds = 7;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs rg with `args`, its output into a scratch file; the wall time in ms.
double time_rg(const std::vector<std::string>& args, const std::string& out_path) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>("rg"));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const auto start = Clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, "rg", &actions, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "rg is not installed (scripts/install-deps.sh)\n");
    std::exit(1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  const auto end = Clock::now();
  posix_spawn_file_actions_destroy(&actions);
  return std::chrono::duration<double, std::milli>(end - start).count();
}

size_t count_lines(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return 0;
  size_t n = 0;
  for (int c; (c = std::fgetc(f)) != EOF;) n += c == '\n';
  std::fclose(f);
  return n;
}

struct WorkerRun {
  double ms;
  uint64_t scanned;
  uint64_t matched;
  bool truncated;
};

WorkerRun time_worker(const SearchSpec& spec) {
  SearchShared shared(palix::protocol::SearchInfo{.status = palix::protocol::SearchStatus::running});
  const auto start = Clock::now();
  palix::search::run_search(spec, shared);
  const auto end = Clock::now();
  auto info = *palix::search::info_of(shared);
  return {std::chrono::duration<double, std::milli>(end - start).count(), info.scanned, info.matched, info.truncated};
}

void compare(const char* label, const SearchSpec& spec, const std::vector<std::string>& rg_args,
             const std::string& out_path) {
  time_worker(spec);  // warm the page cache and the allocator
  time_rg(rg_args, out_path);
  std::vector<double> ours, theirs;
  WorkerRun last{};
  for (int i = 0; i < kRounds; ++i) {
    last = time_worker(spec);
    ours.push_back(last.ms);
    theirs.push_back(time_rg(rg_args, out_path));
  }
  const double a = median(ours), b = median(theirs);
  std::printf(
      "%-15s worker %8.1f ms   rg -j1 %8.1f ms   ratio %.2f   (worker: %llu entries counted, %llu matches%s; "
      "rg: %zu lines)\n",
      label, a, b, a / b, static_cast<unsigned long long>(last.scanned), static_cast<unsigned long long>(last.matched),
      last.truncated ? ", truncated" : "", count_lines(out_path));
}

}  // namespace

int main(int argc, char** argv) {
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
  std::printf("tree %s: %llu files, %llu directories, %.1f MiB of file content\n", root.c_str(),
              static_cast<unsigned long long>(files), static_cast<unsigned long long>(dirs),
              static_cast<double>(bytes) / (1024.0 * 1024.0));

  SearchSpec content{.root = root, .query = content_query, .max_results = 1000, .max_depth = 32};
  content.search_type = palix::protocol::SearchType::content;
  content.literal = true;
  content.job.profile = palix::protocol::SecurityProfile::standard;
  content.max_scanned = UINT64_MAX;
  compare("content", content, {"-j1", "--max-depth", "32", "-F", content_query, root}, out_path);

  SearchSpec names = content;
  names.search_type = palix::protocol::SearchType::files;
  names.query = name_query;
  compare("names", names, {"-j1", "--max-depth", "32", "--files", "-g", "*" + name_query + "*", root}, out_path);

  std::remove(out_path.c_str());
  return 0;
}
