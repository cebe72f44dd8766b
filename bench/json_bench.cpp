// The wire reader and writer next to Boost.JSON's parser and serializer on the
// same documents: reading a `job` frame whose write_file content is 1 MiB,
// writing a `file` result whose content is 1 MiB, and writing a `directory`
// result of 1,000 entries (many short strings, keys and numbers).
//
// Both sides allocate a megabyte or more per iteration. How glibc hands that
// memory out (fresh mapped pages that fault on first touch, or pages already in
// the heap) would otherwise decide the ratio, so main() fixes it the same way
// for both: every allocation comes from a heap that is never trimmed, and that
// heap is touched once up front.
//
//   cmake -S . -B build-bench -G Ninja -DPALIX_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release
//   cmake --build build-bench --target json_bench && build-bench/bench/json_bench

#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <boost/json/src.hpp>
#include <cstring>
#include <string>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "protocol/messages.h"

using namespace palix::protocol;

namespace {

// 1 MiB of text shaped like source code: lines with indentation, quotes,
// back-slashes, the odd non-ASCII character and a line feed every ~70 bytes.
std::string sample_text() {
  const std::string lines[] = {
      "\tfn main() {\n",
      "        let path = \"/Users/dev/project/src/lib.rs\";\n",
      "        println!(\"caf\xC3\xA9 \\\\ {} items\", count); // r\xC3\xA9sum\xC3\xA9\n",
      "    }\n",
      "    # A comment line that is somewhat longer than the others, to vary the run lengths a bit.\n",
  };
  std::string out;
  out.reserve(1 << 20);
  for (size_t i = 0; out.size() < (1u << 20); ++i) out += lines[i % std::size(lines)];
  out.resize(1 << 20);
  // Do not end inside a multi-byte character.
  while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
  if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
  return out;
}

const std::string& content() {
  static const std::string text = sample_text();
  return text;
}

/// 1 MiB of prose lines: a line feed every 69 bytes and nothing else to escape.
const std::string& prose() {
  static const std::string text = [] {
    const std::string line = "The quick brown fox jumps over the lazy dog; 0123456789 abcdefghij.\n";
    std::string out;
    while (out.size() < (1u << 20)) out += line;
    return out;
  }();
  return text;
}

std::string job_frame_of(const std::string& text) {
  std::string escaped;
  append_json_string(escaped, text);
  return R"({"type":"job","payload":{"job_id":"0f8f6c1e-5c1b-4d0c-9a77-2d0f3b1c9e41","security":)"
         R"({"profile":"standard","custom_blocked_paths":[],"builtin_path_exceptions":[]},)"
         R"("request":{"kind":"write_file","path":"/Users/dev/project/src/lib.rs","content":)" +
         escaped + R"(,"mode":"rewrite"}}})";
}

const std::string& job_frame() {
  static const std::string frame = job_frame_of(content());
  return frame;
}

const std::string& prose_job_frame() {
  static const std::string frame = job_frame_of(prose());
  return frame;
}

JobResultEnvelope file_result() {
  FileRead read{.path = "/Users/dev/project/src/lib.rs",
                .content = content(),
                .truncated = false,
                .start_line = std::nullopt,
                .end_line = std::nullopt,
                .total_lines = 14979,
                .sha256 = std::string(64, 'a')};
  return JobResultEnvelope{"0f8f6c1e-5c1b-4d0c-9a77-2d0f3b1c9e41", JobResult(JobResult::File{std::move(read)})};
}

void BM_ReadJob_Palix(benchmark::State& state) {
  const std::string& frame = job_frame();
  for (auto _ : state) {
    auto message = GatewayToAgent::deserialize(frame);
    if (!message) state.SkipWithError(message.error().message().c_str());
    benchmark::DoNotOptimize(message);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_ReadJob_Palix);

void BM_ReadProseJob_Palix(benchmark::State& state) {
  const std::string& frame = prose_job_frame();
  for (auto _ : state) {
    auto message = GatewayToAgent::deserialize(frame);
    if (!message) state.SkipWithError(message.error().message().c_str());
    benchmark::DoNotOptimize(message);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_ReadProseJob_Palix);

void BM_ReadJob_BoostJson(benchmark::State& state) {
  const std::string& frame = job_frame();
  for (auto _ : state) {
    boost::json::value v = boost::json::parse(frame);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_ReadJob_BoostJson);

void BM_WriteResult_Palix(benchmark::State& state) {
  AgentToGateway message(file_result());
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = message.serialize();
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WriteResult_Palix);

void BM_WriteResult_BoostJson(benchmark::State& state) {
  JobResultEnvelope env = file_result();
  const FileRead& read = env.result.get_if<JobResult::File>()->read;
  boost::json::value doc = {{"type", "job_result"},
                            {"payload",
                             {{"job_id", env.job_id},
                              {"result",
                               {{"kind", "file"},
                                {"read",
                                 {{"path", read.path},
                                  {"content", read.content},
                                  {"truncated", read.truncated},
                                  {"start_line", nullptr},
                                  {"end_line", nullptr},
                                  {"total_lines", *read.total_lines},
                                  {"sha256", *read.sha256}}}}}}}};
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = boost::json::serialize(doc);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WriteResult_BoostJson);

// A listing of 1,000 files, each entry shaped like
// {"path":"/tmp/x/thousand/entry-12.txt","name":"entry-12.txt","kind":"file","size":3,"readonly":false,"modified_unix_ms":1765000000000}
JobResultEnvelope listing_result() {
  DirectoryListing listing{.path = "/tmp/x/thousand", .entries = {}, .truncated = false};
  for (int i = 0; i < 1000; ++i) {
    std::string name = "entry-" + std::to_string(i) + ".txt";
    listing.entries.push_back(FileMetadata{.path = listing.path + "/" + name,
                                           .name = name,
                                           .kind = FileKind::file,
                                           .size = 3,
                                           .readonly = false,
                                           .modified_unix_ms = 1765000000000 + static_cast<uint64_t>(i)});
  }
  return JobResultEnvelope{"0f8f6c1e-5c1b-4d0c-9a77-2d0f3b1c9e41", JobResult(JobResult::Directory{std::move(listing)})};
}

boost::json::value listing_document(const JobResultEnvelope& env) {
  const DirectoryListing& listing = env.result.get_if<JobResult::Directory>()->listing;
  boost::json::array entries;
  for (const FileMetadata& m : listing.entries) {
    entries.push_back({{"path", m.path},
                       {"name", m.name},
                       {"kind", "file"},
                       {"size", m.size},
                       {"readonly", m.readonly},
                       {"modified_unix_ms", *m.modified_unix_ms}});
  }
  return {
      {"type", "job_result"},
      {"payload",
       {{"job_id", env.job_id},
        {"result",
         {{"kind", "directory"},
          {"listing", {{"path", listing.path}, {"entries", std::move(entries)}, {"truncated", listing.truncated}}}}}}}};
}

// Both write into an output buffer kept from one iteration to the next, as the
// agent's session does.
void BM_WriteListing_Palix(benchmark::State& state) {
  AgentToGateway message(listing_result());
  std::string out;
  for (auto _ : state) {
    out.clear();
    message.serialize_into(out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_WriteListing_Palix);

void BM_WriteListing_BoostJson(benchmark::State& state) {
  const JobResultEnvelope env = listing_result();
  const boost::json::value doc = listing_document(env);
  std::string expected;
  AgentToGateway(env).serialize_into(expected);
  if (boost::json::serialize(doc) != expected) state.SkipWithError("the two writers disagree");
  std::string out(2 * expected.size(), '\0');
  boost::json::serializer writer;
  size_t bytes = 0;
  for (auto _ : state) {
    writer.reset(&doc);
    bytes = writer.read(out.data(), out.size()).size();
    benchmark::DoNotOptimize(out.data());
  }
  if (!writer.done()) state.SkipWithError("the output buffer is too small");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WriteListing_BoostJson);

/// Serves every allocation from the main heap, never trimmed, with 256 MiB of it
/// faulted in before the first benchmark.
void settle_allocator() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, 512 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_ARENA_MAX, 1);
  constexpr size_t kPrefault = 256u << 20;
  void* block = malloc(kPrefault);
  if (block) {
    memset(block, 1, kPrefault);
    benchmark::DoNotOptimize(block);
    free(block);
  }
#endif
}

}  // namespace

int main(int argc, char** argv) {
  settle_allocator();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
