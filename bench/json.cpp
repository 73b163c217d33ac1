// Reading and writing the documents the core handles most: a 5 MiB screenshot reply and a
// catalogue-sized document of many small objects.
#include <benchmark/benchmark.h>

#include <string>

#include "base/json.hpp"

namespace {

using corvane::base::Json;

// The payload is 5u << 20 = 5,242,880 bytes of 'A'. Every seventh byte is replaced by the string's
// character at i % 64, so i = 70 takes index 6. It is wrapped in the same envelope that Reply
// decodes.
std::string ScreenshotReply() {
  std::string data(5u << 20, 'A');
  for (std::size_t i = 0; i < data.size(); i += 7)
    data[i] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[i % 64];
  return R"({"id":42,"result":{"success":true,"dataUrl":"data:image/png;base64,)" + data +
         R"(","tabTitle":"Example <page>","tabUrl":"https://example.test/"},"signature":"00","timestamp":1})";
}

// The document has 29 tools with 8 properties each. It is built as Json and serialised once by
// Write, and its text includes characters such as & and <.
std::string RegistryDoc() {
  Json tools = Json::array();
  for (int i = 0; i < 29; ++i) {
    Json props = Json::object();
    for (int p = 0; p < 8; ++p) {
      props["property" + std::to_string(p)] = {
          {"type", "string"},
          {"description", "A description of the property, long enough to be realistic & <escaped>."}};
    }
    tools.push_back(
        {{"name", "corvane_tool_" + std::to_string(i)},
         {"description", "Does one thing in the browser; a sentence or two of text."},
         {"inputSchema", {{"type", "object"}, {"properties", props}, {"required", {"property0"}}}}});
  }
  return *corvane::base::Write(Json{{"tools", tools}});
}

// Bytes per run times the iteration count gives the throughput figure: 100 iterations over a 5 MiB
// document count as 500 MiB.
void Report(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

struct Reply {
  std::int64_t id = 0;
  // Declaring result as RawJSON, not Json, is what sets the record decode apart from the generic
  // parse of the same document.
  corvane::base::RawJSON result;
  std::string signature;
  std::int64_t timestamp = 0;
  // Decode uses these name-to-member pairs to fill a Reply.
  static constexpr auto jsonFields() {
    using corvane::base::Field;
    return std::tuple{Field("id", &Reply::id), Field("result", &Reply::result),
                      Field("signature", &Reply::signature), Field("timestamp", &Reply::timestamp)};
  }
};

void BM_DecodeScreenshotRecord(benchmark::State& state) {
  std::string doc = ScreenshotReply();
  for (auto _ : state) benchmark::DoNotOptimize(corvane::base::Decode<Reply>(doc));
  Report(state, doc.size());
}
void BM_ParseScreenshotGeneric(benchmark::State& state) {
  std::string doc = ScreenshotReply();
  for (auto _ : state) benchmark::DoNotOptimize(corvane::base::ParseJSON(doc));
  Report(state, doc.size());
}
// The document is parsed once, outside the loop, so only Write is timed; the registry write does
// the same.
void BM_WriteScreenshot(benchmark::State& state) {
  std::string doc = ScreenshotReply();
  Json v = *corvane::base::ParseJSON(doc);
  for (auto _ : state) benchmark::DoNotOptimize(corvane::base::Write(v));
  Report(state, doc.size());
}
void BM_CompactRawScreenshot(benchmark::State& state) {
  std::string doc = ScreenshotReply();
  for (auto _ : state) benchmark::DoNotOptimize(corvane::base::CompactJSON(doc, true));
  Report(state, doc.size());
}
void BM_ParseRegistry(benchmark::State& state) {
  std::string doc = RegistryDoc();
  for (auto _ : state) benchmark::DoNotOptimize(corvane::base::ParseJSON(doc));
  Report(state, doc.size());
}
void BM_WriteRegistry(benchmark::State& state) {
  std::string doc = RegistryDoc();
  Json v = *corvane::base::ParseJSON(doc);
  for (auto _ : state) benchmark::DoNotOptimize(corvane::base::Write(v));
  Report(state, doc.size());
}

// The screenshot benchmarks report in milliseconds and the registry ones in microseconds, matching
// their document sizes.
BENCHMARK(BM_DecodeScreenshotRecord)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseScreenshotGeneric)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteScreenshot)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompactRawScreenshot)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseRegistry)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriteRegistry)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
