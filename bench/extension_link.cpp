// Round trips over the extension link: requests through sendToExtension against the fake extension,
// next to a plain WebSocket echo between the same two ends (the server's thread pool and the fake's
// thread), measured in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <future>
#include <map>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "base/stop.hpp"
#include "bridge/server.hpp"
#include "bridge/server_impl.hpp"
#include "bridge/websocket.hpp"
#include "support/echo_server.hpp"
// The benchmarks do not link the e2e support library, so the shared fake is compiled in here.
#include "e2e/support/fake_extension.cpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace boost::asio::experimental::awaitable_operators;
using namespace corvane;
using bench_support::DiscardLine;
using bench_support::EchoServer;
using bench_support::FreePort;
using bench_support::Micros;
using bench_support::PercentilesOf;

// The same secret is handed to the server and to both fake extensions.
constexpr std::string_view kSecret = "bench-secret";
// Each sequential run makes this many round trips one after another, and each concurrent run puts
// kConcurrent requests in flight at once; link and echo use the same counts, so their figures
// compare like with like.
constexpr int kSequential = 10000;
constexpr int kConcurrent = 1000;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Percentiles are in microseconds and the run's wall time is in milliseconds.
struct Stats {
  double p50us = 0, p99us = 0, totalMs = 0;
};
std::map<std::string, Stats> gResults;

// totalMs divides the Micros value by 1000, so a run of 2,500,000 us is reported as 2500 ms.
Stats Summarise(std::vector<Clock::duration> lat, Clock::duration total) {
  const auto p = PercentilesOf(lat);
  Stats s;
  s.p50us = p.p50us;
  s.p99us = p.p99us;
  s.totalMs = Micros(total) / 1000;
  return s;
}

// The results are stored under a name such as "link sequential", so PrintRatios can pair each link
// run with the echo run of the same mode. A later run with the same name overwrites the earlier
// one.
void Report(benchmark::State& state, const std::string& name, const Stats& s) {
  state.counters["p50_us"] = s.p50us;
  state.counters["p99_us"] = s.p99us;
  state.counters["total_ms"] = s.totalMs;
  gResults[name] = s;
}

// One running core, one fake extension on the link, one echo pair between the same two ends.
struct Rig {
  // Log lines go to DiscardLine, so logging output stays out of the benchmark output.
  base::Logger logger{&DiscardLine, nullptr};
  std::shared_ptr<bridge::Server> server;
  base::StopContext stop;
  // This thread runs Start with stop; the destructor cancels stop before joining it.
  std::thread runner;
  // This fake answers getTabs over the link. echoPeer is put in echo mode and talks to the plain
  // echo server instead.
  e2e::FakeExtension ext{std::string(kSecret)};
  e2e::FakeExtension echoPeer{std::string(kSecret)};
  std::unique_ptr<EchoServer> echo;
  std::string sampleFrame;

  // The getTabs reply is registered before connecting, so no request can arrive unanswered. The
  // constructor aborts if the hello fails, or if the link has not reported the extension within
  // 500 polls of 10 ms, which is about 5 s.
  Rig() {
    std::uint16_t wsPort = FreePort();
    server = bridge::Server::New(wsPort, FreePort(), std::string(kSecret), logger);
    runner = std::thread([this] { (void)server->Start(stop); });
    ext.onAction("getTabs", e2e::FakeReply::Result(
                                R"({"success":true,"tabs":[{"id":1,"url":"https://example.com/"}]})"));
    if (!ext.connectWithHello(wsPort)) std::abort();
    for (int i = 0; i < 500 && !server->impl().link.extensionConnected(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!server->impl().link.extensionConnected()) std::abort();

    // The echo server runs on the server's own io_context, so echo and link traffic share the same
    // threads.
    echo = std::make_unique<EchoServer>(server->impl().ioc);
    // The accept is armed before the peer connects, and waitAccepted blocks until the echo socket
    // exists.
    echo->acceptOne();
    echoPeer.setEcho(true);
    if (!echoPeer.connect(echo->port())) std::abort();
    echo->waitAccepted();
    // The echo carries a frame of the link's own size.
    sampleFrame = *bridge::ExtensionRequestFrameText(kSecret, 2, "getTabs", params(), 1700000000000);
  }
  // The fakes close while the server still runs; only then is stop cancelled and the runner
  // joined.
  ~Rig() {
    echo.reset();  // drops the echo socket, so the peer's close needs no answer
    echoPeer.close();
    ext.close();
    stop.cancel();
    runner.join();
  }
  // The link calls and the sample echo frame use the same params, so both carry frames of the same
  // size.
  static base::Json params() { return {{"sessionId", "0123456789abcdef0123456789abcdef"}, {"windowId", 1}}; }
  bridge::ServerImpl& impl() { return server->impl(); }
};

// The rig is a function-local static: it is built once, on the first benchmark that calls this,
// and all four benchmarks share it. It is destroyed during static destruction after main returns.
Rig& TheRig() {
  static Rig rig;
  return rig;
}

// Each request is awaited before the next one starts, so each entry is one full round trip. A
// failed request aborts the program rather than being counted as a latency.
asio::awaitable<std::vector<Clock::duration>> LinkSequential(bridge::ServerImpl& impl, int n) {
  std::vector<Clock::duration> lat;
  lat.reserve(n);
  for (int i = 0; i < n; ++i) {
    auto t = Clock::now();
    auto r = co_await impl.link.sendToExtension("getTabs", Rig::params());
    if (!r) std::abort();
    lat.push_back(Clock::now() - t);
  }
  co_return lat;
}

void BM_LinkSequential(benchmark::State& state) {
  Rig& rig = TheRig();
  for (auto _ : state) {
    auto t = Clock::now();
    // The coroutine runs on the server's threads, and get blocks this benchmark thread until all
    // kSequential calls finish.
    auto lat =
        asio::co_spawn(rig.impl().ioc, LinkSequential(rig.impl(), kSequential), asio::use_future).get();
    Report(state, "link sequential", Summarise(std::move(lat), Clock::now() - t));
  }
}

// All calls are spawned before any future is waited on. Every latency is measured from the shared
// t0, not from the call's own start, so it includes queueing: a reply that lands 80 ms after t0
// records 80 ms.
void BM_LinkConcurrent(benchmark::State& state) {
  Rig& rig = TheRig();
  for (auto _ : state) {
    std::vector<std::future<Clock::duration>> calls;
    calls.reserve(kConcurrent);
    auto t0 = Clock::now();
    for (int i = 0; i < kConcurrent; ++i) {
      calls.push_back(asio::co_spawn(
          rig.impl().ioc,
          [](bridge::ServerImpl* impl, Clock::time_point t0) -> asio::awaitable<Clock::duration> {
            auto r = co_await impl->link.sendToExtension("getTabs", Rig::params());
            if (!r) std::abort();
            co_return Clock::now() - t0;
          }(&rig.impl(), t0),
          asio::use_future));
    }
    std::vector<Clock::duration> lat;
    // get waits in spawn order and rethrows anything a coroutine threw.
    for (auto& c : calls) lat.push_back(c.get());
    Report(state, "link concurrent", Summarise(std::move(lat), Clock::now() - t0));
  }
}

void BM_EchoSequential(benchmark::State& state) {
  Rig& rig = TheRig();
  for (auto _ : state) {
    auto t = Clock::now();
    auto lat = rig.echo->sequential(rig.sampleFrame, kSequential);
    Report(state, "echo sequential", Summarise(std::move(lat), Clock::now() - t));
  }
}

void BM_EchoConcurrent(benchmark::State& state) {
  Rig& rig = TheRig();
  for (auto _ : state) {
    auto t = Clock::now();
    auto lat = rig.echo->concurrent(rig.sampleFrame, kConcurrent);
    Report(state, "echo concurrent", Summarise(std::move(lat), Clock::now() - t));
  }
}

// Each benchmark runs exactly one iteration, since a single iteration already holds thousands of
// round trips.
BENCHMARK(BM_EchoSequential)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LinkSequential)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EchoConcurrent)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LinkConcurrent)->Iterations(1)->Unit(benchmark::kMillisecond);

// Each ratio divides link by echo: a link p50 of 120 us against an echo p50 of 40 us prints 3.00.
// A mode is skipped when either of its runs is missing, for example when a filter excluded it.
void PrintRatios() {
  for (std::string mode : {"sequential", "concurrent"}) {
    auto l = gResults.find("link " + mode), e = gResults.find("echo " + mode);
    if (l == gResults.end() || e == gResults.end()) continue;
    std::printf(
        "%-10s link p50 %.1f us p99 %.1f us | echo p50 %.1f us p99 %.1f us | ratio p50 %.2f p99 %.2f\n",
        mode.c_str(), l->second.p50us, l->second.p99us, e->second.p50us, e->second.p99us,
        l->second.p50us / e->second.p50us, l->second.p99us / e->second.p99us);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  // The ratios are printed after all benchmarks have run, once gResults holds every entry.
  PrintRatios();
  benchmark::Shutdown();
  return 0;
}
