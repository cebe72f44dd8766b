// The secret detector over 1 MiB of ordinary source code and of log-like text,
// neither holding a secret, next to two references over the same bytes: one
// RE2 rule without a literal start (the credential-URL rule), searched once,
// and one memchr pass (what merely reading the bytes costs). Then the result
// guard's work on a listing of 1,000 entries: each entry's path and name
// scanned on its own, next to that one rule over the same 2,000 texts.

#include <benchmark/benchmark.h>
#include <re2/re2.h>
#include <string.h>

#include <cstdint>
#include <string>
#include <vector>

#include "security/secrets.h"

namespace {

constexpr size_t kSize = 1 << 20;

// A small deterministic generator, so that every run scans the same text.
struct Rng {
  uint64_t state = 0x9E3779B97F4A7C15ull;
  uint64_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
  template <class T>
  const T& pick(const std::vector<T>& v) {
    return v[next() % v.size()];
  }
};

const std::vector<std::string> kWords = {
    "session", "buffer",  "request", "result", "config", "token",  "path",   "entry",  "count", "offset",
    "limit",   "reader",  "writer",  "status", "handle", "cursor", "window", "output", "input", "policy",
    "secret",  "manager", "process", "batch",  "search", "match",  "root",   "query",  "page",  "key",
};

std::string ident(Rng& rng) { return rng.pick(kWords) + "_" + rng.pick(kWords); }

/// C++ in the style of this project: declarations, calls, conditions, comments,
/// namespaces, string literals, and assignments from code (not literals).
std::string source_code() {
  Rng rng;
  std::string out;
  out.reserve(kSize + 256);
  while (out.size() < kSize) {
    std::string a = ident(rng), b = ident(rng), c = ident(rng);
    switch (rng.next() % 14) {
      case 0:
        out += "  auto " + a + " = " + b + "(" + c + ", options);\n";
        break;
      case 1:
        out += "  if (!" + a + ") return std::unexpected(" + b + ".error());\n";
        break;
      case 2:
        out += "  // Keeps the " + a + " until the " + b + " is released; see " + c + ".\n";
        break;
      case 3:
        out += "  std::vector<std::string> " + a + ";\n";
        break;
      case 4:
        out += "  for (size_t i = 0; i < " + a + ".size(); ++i) " + b + " += " + a + "[i];\n";
        break;
      case 5:
        out += "  const auto token = load_token(" + a + ", " + b + ");\n";
        break;
      case 6:
        out += "  static constexpr std::string_view k" + std::to_string(rng.next() % 1000) + " = \"" + a +
               " failed: {}\";\n";
        break;
      case 7:
        out += "  " + a + ".secret = config." + b + ";\n";
        break;
      case 8:
        out += "}\n\nnamespace palix::" + rng.pick(kWords) + " {\n\n";
        break;
      case 9:
        out += "  fmt::print(\"{}: {}\\n\", " + a + ", " + b + ".value_or(0));\n";
        break;
      case 10:
        out += "  EXPECT_EQ(" + a + "(\"" + b + "\"), " + std::to_string(rng.next() % 100000) + "u);\n";
        break;
      case 11:
        out += "  // See https://example.com/docs/" + a + " for the format.\n";
        break;
      case 12:
        out += "  case Kind::" + a + ": return \"" + b + "\";\n";
        break;
      default:
        out += "  std::string " + a + "(" + b + ".data(), " + c + ".size());\n";
        break;
    }
  }
  return out;
}

/// Agent-style log lines with key=value fields, request lines and durations.
std::string log_text() {
  Rng rng;
  std::string out;
  out.reserve(kSize + 256);
  const std::vector<std::string> levels = {"INFO", "DEBUG", "WARN", "INFO", "INFO"};
  const std::vector<std::string> targets = {"corvane_agent", "corvane_agent::terminals", "corvane_agent::processes",
                                            "corvane_agent::managed_processes"};
  uint64_t ms = 1765695168123;
  while (out.size() < kSize) {
    ms += rng.next() % 2000;
    std::string stamp = "2026-12-14T06:" + std::to_string(10 + rng.next() % 50) + ":" +
                        std::to_string(10 + rng.next() % 50) + "." + std::to_string(100 + rng.next() % 900) + "Z";
    switch (rng.next() % 5) {
      case 0:
        out += stamp + " " + rng.pick(levels) + " " + rng.pick(targets) +
               ": agent job execution completed correlation_id=" + std::to_string(rng.next()) +
               " execution_class=Shared elapsed_ms=" + std::to_string(rng.next() % 500) + "\n";
        break;
      case 1:
        out += stamp + " GET https://api.example.com/v1/" + rng.pick(kWords) +
               "s?page=" + std::to_string(rng.next() % 40) + " 200 " + std::to_string(rng.next() % 900) + "ms\n";
        break;
      case 2:
        out += stamp + " " + rng.pick(levels) + " worker[" + std::to_string(rng.next() % 64) + "]: " + ident(rng) +
               " took " + std::to_string(rng.next() % 1000) + " ms (queue=" + std::to_string(rng.next() % 16) +
               ", retries=0)\n";
        break;
      case 3:
        out += stamp + " WARN " + rng.pick(targets) +
               ": process-group cleanup command timed out root_pid=" + std::to_string(rng.next() % 60000) +
               " executable=/bin/kill\n";
        break;
      default:
        out += "    at " + ident(rng) + " (/home/dev/project/src/" + rng.pick(kWords) +
               ".ts:" + std::to_string(rng.next() % 900) + ":" + std::to_string(rng.next() % 80) + ")\n";
        break;
    }
  }
  return out;
}

/// Plain prose lines, as a 1 MiB file write carries them.
std::string prose() {
  const std::string line = "The quick brown fox jumps over the lazy dog; 0123456789 abcdefghij.\n";
  std::string out;
  out.reserve(kSize + line.size());
  while (out.size() < kSize) out += line;
  return out;
}

/// The detector over `text` with the vector unit capped at the benchmark's
/// argument (3: AVX-512, 2: AVX2, 1: SSSE3, 0: none).
void scan(benchmark::State& state, const std::string& text, std::optional<std::string_view> path) {
  palix::secrets::detail::cap_vector_level(static_cast<int>(state.range(0)));
  if (palix::secrets::scan_authentication_secret(text, path)) {
    state.SkipWithError("the benchmark text holds a secret: the detector would stop early");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(palix::secrets::scan_authentication_secret(text, path));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  palix::secrets::detail::cap_vector_level(3);
}

void memchr_pass(benchmark::State& state, const std::string& text) {
  for (auto _ : state) benchmark::DoNotOptimize(memchr(text.data(), '\x01', text.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

// One rule as the detector writes them: a Unicode word boundary, then a URL
// with user information. No literal start, so RE2 runs its DFA over every byte.
const RE2& one_rule() {
  static const RE2 rule(
      R"((?i)(?:^|[^\p{L}\p{M}\p{Nd}\p{Pc}\p{Nl}])(?:[a-z][a-z0-9+.-]*:)+//[^\t-\r \x{85}\x{A0}/:@]{1,128}:)"
      R"([^\t-\r \x{85}\x{A0}/@]{1,256}@[^\t-\r \x{85}\x{A0}/]+)");
  return rule;
}

void one_rule_pass(benchmark::State& state, const std::string& text) {
  const RE2& rule = one_rule();
  if (RE2::PartialMatch(text, rule)) {
    state.SkipWithError("the benchmark text matches the rule: the search would stop early");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(RE2::PartialMatch(text, rule));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

/// The path and the name of each entry of a listing of 1,000 files, as the
/// result guard scans them: 2,000 texts of 10 to 50 bytes.
const std::vector<std::string>& listing_texts() {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> out;
    for (int n = 0; n < 1000; ++n) {
      const std::string name = "entry-" + std::to_string(n) + ".txt";
      out.push_back("/tmp/palix-bench-Ab12Cd/thousand/" + name);
      out.push_back(name);
    }
    return out;
  }();
  return texts;
}

/// The argument caps the vector unit the detector uses (3: AVX-512, 2: AVX2, 1: SSSE3, 0: none).
void BM_DetectorListing(benchmark::State& state) {
  palix::secrets::detail::cap_vector_level(static_cast<int>(state.range(0)));
  const auto& texts = listing_texts();
  for (const auto& t : texts)
    if (palix::secrets::scan_authentication_secret(t)) {
      state.SkipWithError("a listing text holds a secret: the guard would stop early");
      return;
    }
  for (auto _ : state)
    for (const auto& t : texts) benchmark::DoNotOptimize(palix::secrets::scan_authentication_secret(t));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(texts.size()));
  palix::secrets::detail::cap_vector_level(3);
}

void BM_OneRuleListing(benchmark::State& state) {
  const auto& texts = listing_texts();
  const RE2& rule = one_rule();
  for (auto _ : state)
    for (const auto& t : texts) benchmark::DoNotOptimize(RE2::PartialMatch(t, rule));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(texts.size()));
}

void BM_DetectorSourceCode(benchmark::State& state) {
  static const std::string text = source_code();
  scan(state, text, std::string_view("/home/dev/project/src/server.cpp"));
}
void BM_DetectorLogText(benchmark::State& state) {
  static const std::string text = log_text();
  scan(state, text, std::nullopt);
}
void BM_DetectorProse(benchmark::State& state) {
  static const std::string text = prose();
  scan(state, text, std::string_view("/home/dev/project/notes.txt"));
}
void BM_OneRuleSourceCode(benchmark::State& state) {
  static const std::string text = source_code();
  one_rule_pass(state, text);
}
void BM_OneRuleLogText(benchmark::State& state) {
  static const std::string text = log_text();
  one_rule_pass(state, text);
}
void BM_MemchrSourceCode(benchmark::State& state) {
  static const std::string text = source_code();
  memchr_pass(state, text);
}
void BM_MemchrLogText(benchmark::State& state) {
  static const std::string text = log_text();
  memchr_pass(state, text);
}

BENCHMARK(BM_DetectorSourceCode)->Unit(benchmark::kMillisecond)->Arg(3)->Arg(2)->Arg(1);
BENCHMARK(BM_OneRuleSourceCode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemchrSourceCode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DetectorLogText)->Unit(benchmark::kMillisecond)->Arg(3)->Arg(2)->Arg(1);
BENCHMARK(BM_DetectorProse)->Unit(benchmark::kMillisecond)->Arg(3)->Arg(2)->Arg(1);
BENCHMARK(BM_OneRuleLogText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemchrLogText)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DetectorListing)->Unit(benchmark::kMicrosecond)->Arg(3)->Arg(2)->Arg(1)->Arg(0);
BENCHMARK(BM_OneRuleListing)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
