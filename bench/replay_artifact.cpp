// Replay artifact generation over a journal near the 5 MiB body cap: the whole endpoint (decode,
// generate, write) and generation alone, for entries with stored hints and entries that need the
// fallback hint.
#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>

#include "bridge/http.hpp"
#include "bridge/replay_artifact.hpp"

namespace {

using namespace corvane;

// Entries of about 400 bytes each; every third fails, every fifth carries a context lock.
std::string Journal(std::size_t bytes) {
  // Entries are appended while the output plus 1024 bytes is still under the target, leaving room
  // for the last entry and the closing "]}". At 65536 bytes, appending stops once the output
  // reaches 64512.
  std::string out = R"({"options":{"includeErrors":true},"entries":[)";
  for (int i = 0; out.size() + 1024 < bytes; ++i) {
    if (i) out += ',';
    // Only entries with i % 3 == 2 fail, so the navigate entries, and only they, have status
    // error.
    const std::string status = i % 3 == 2 ? "error" : "ok";
    const std::string lock = i % 5 == 0 ? R"(,"contextLock":{"assertWorkspace":" Team "})" : "";
    // Entries rotate by i % 3. Clicks carry replayHint as an object. Typing carries it as a
    // JSON-encoded string plus verification and checkpoints. Navigation carries no replayHint, has
    // an error, and has an unparsable timestamp.
    switch (i % 3) {
      case 0:
        // The timestamp fields come from i: minute (i/600)%60, second (i/10)%60 and millisecond
        // i%1000, so i = 1234 gives 02, 03 and 234.
        out += fmt::format(
            R"({{"_line":{},"action":"corvane_click","status":"{}","sessionId":"s1","durationMs":140,)"
            R"("timestamp":"2025-03-05T10:{:02}:{:02}.{:03}Z","screenshotId":"shot-{}",)"
            R"("replayHint":{{"version":1,"events":[{{"kind":"move","durationMs":180,"target":{{"selector":"#row-{} > td.actions button"}}}},)"
            R"({{"kind":"click","durationMs":120,"clicks":1,"target":{{"selector":"#row-{} > td.actions button"}}}}]}}{}}})",
            i, status, (i / 600) % 60, (i / 10) % 60, i % 1000, i, i, i, lock);
        break;
      case 1:
        out += fmt::format(
            R"({{"_line":{},"action":"corvane_type_text","status":"{}","sessionId":"s1","durationMs":300,)"
            R"("timestamp":"2025-03-05T10:{:02}:{:02}Z","replayHint":"{{\"events\":[],\"version\":1}}",)"
            R"("postActionVerification":{{"status":"verified"}},"checkpoints":[{{"id":"c{}","phase":"after_x"}}]{}}})",
            i, status, (i / 600) % 60, (i / 10) % 60, i, lock);
        break;
      default:
        out += fmt::format(
            R"({{"_line":{},"action":"corvane_navigate","status":"{}","error":"net::ERR_FAILED","sessionId":"s1",)"
            R"("tabUrl":"https://app.example/projects/{}/settings?tab=members#top","timestamp":"not a time"{}}})",
            i, status, i, lock);
    }
  }
  out += "]}";
  return out;
}

// The route is found by its path, and the program aborts if it is absent, so no other handler can
// be timed by mistake.
const corvane::bridge::ApiRoute& GenerateRoute() {
  for (const auto& r : bridge::ApiRoutes()) {
    if (r.path == "/api/replay/generate-artifact") return r;
  }
  std::abort();
}

// The request is built once, outside the loop, so only the handler call is timed, and the journal
// size comes from the benchmark argument.
void BM_GenerateArtifactEndpoint(benchmark::State& state) {
  bridge::Request req;
  req.method = "POST";
  req.path = req.target = "/api/replay/generate-artifact";
  req.body = Journal(static_cast<std::size_t>(state.range(0)));
  const auto& route = GenerateRoute();
  std::size_t answer = 0;
  for (auto _ : state) {
    bridge::Response r = route.handler(req);
    answer = r.body.size();
    benchmark::DoNotOptimize(r);
  }
  // Throughput counts the request body. answerBytes records the size of the last response.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * req.body.size()));
  state.counters["answerBytes"] = static_cast<double>(answer);
}
// The benchmark runs with a 64 KiB journal and with a 5 MiB one.
BENCHMARK(BM_GenerateArtifactEndpoint)->Arg(64 << 10)->Arg(5 << 20)->Unit(benchmark::kMillisecond);

void BM_GenerateArtifactOnly(benchmark::State& state) {
  // The journal is decoded once, before timing, so the loop times only GenerateReplayArtifact; a
  // journal that fails to decode aborts the program.
  auto req =
      base::Decode<bridge::ReplayGenerateArtifactRequest>(Journal(static_cast<std::size_t>(state.range(0))));
  if (!req) std::abort();
  for (auto _ : state) {
    auto artifact = bridge::GenerateReplayArtifact(req->entries, req->options.value);
    benchmark::DoNotOptimize(artifact);
  }
  // The entries counter shows how many entries the 5 MiB journal held.
  state.counters["entries"] = static_cast<double>(req->entries.size());
}
BENCHMARK(BM_GenerateArtifactOnly)->Arg(5 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
