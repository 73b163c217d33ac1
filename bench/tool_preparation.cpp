// The core's own work on a tool call before it goes to the extension: preparing the arguments and
// routing them to the session's current tab slot.
#include <benchmark/benchmark.h>

#include <string>

#include "base/json.hpp"
#include "bridge/route_params.hpp"
#include "bridge/slot_state.hpp"
#include "bridge/tool_execution_hooks.hpp"

namespace {

using corvane::base::Json;
namespace bridge = corvane::bridge;

void PrepareAndRoute(benchmark::State& state, const char* tool, const char* args) {
  bridge::BridgeManagedSlotState slots;
  slots.RememberSlot("0123456789abcdef0123456789abcdef", "work", 12, 3, 4, "");
  const Json arguments = *corvane::base::ParseJSON(args);
  const std::string session = "0123456789abcdef0123456789abcdef";
  for (auto _ : state) {
    auto prepared = bridge::prepareToolExecution({}, tool, arguments, session);
    const auto& params = std::get<bridge::PreparedParams>(*prepared).params;
    Json routed = bridge::buildRoutedParams(params, session, &slots, "");
    benchmark::DoNotOptimize(routed);
  }
}

BENCHMARK_CAPTURE(PrepareAndRoute, click, "corvane_click",
                  R"({"selector":"button.submit-order","dialogPolicy":"reject"})");
BENCHMARK_CAPTURE(PrepareAndRoute, navigate, "corvane_navigate",
                  R"({"url":"https://example.test/a/b?c=d#e"})");
BENCHMARK_CAPTURE(PrepareAndRoute, press_key, "corvane_press_key",
                  R"({"key":"Enter","modifiers":["Control","Shift"],"selector":"#q"})");
BENCHMARK_CAPTURE(PrepareAndRoute, file_upload, "corvane_file_upload",
                  R"({"selector":"#f","files":["/tmp/a.txt","C:\\data\\b.pdf"]})");

}  // namespace

BENCHMARK_MAIN();
