// Tool calls from MCP clients through an in-process core to the fake extension and back: over
// HTTP with Server-Sent Events (100 sessions at once, each within the message rate limit) and over
// the stdio loop (one call at a time), next to a plain WebSocket echo and a bare link round trip
// measured in the same run; and the same for a 5 MiB screenshot reply.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <istream>
#include <map>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "base/stop.hpp"
#include "bridge/server.hpp"
#include "bridge/server_impl.hpp"
#include "bridge/websocket.hpp"
#include "nativehost/mcp_stdio.hpp"
#include "support/echo_server.hpp"
// The benchmarks do not link the e2e support library, so the shared clients are compiled in here.
#include "e2e/support/fake_extension.cpp"
#include "e2e/support/http_poster.cpp"
#include "e2e/support/mcp_client.cpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace corvane;
using bench_support::DiscardLine;
using bench_support::EchoServer;
using bench_support::FreePort;
using bench_support::Micros;
using bench_support::PercentilesOf;

constexpr std::string_view kSecret = "bench-secret";
constexpr int kSessions = 100;
constexpr int kCallsPerSession = 50;  // under the 60 messages per minute of one session
constexpr int kSequential = 2000;
constexpr int kLarge = 10;
constexpr std::size_t kScreenshotBytes = 5u << 20;

struct Stats {
  double p50us = 0, p99us = 0, perSecond = 0;
  std::size_t n = 0;
};
std::map<std::string, Stats> gResults;
std::vector<std::string> gOrder;

Stats Summarise(std::vector<Clock::duration> lat, Clock::duration total) {
  const auto p = PercentilesOf(lat);
  Stats s;
  s.n = lat.size();
  s.p50us = p.p50us;
  s.p99us = p.p99us;
  s.perSecond = static_cast<double>(lat.size()) / (Micros(total) / 1e6);
  return s;
}

void Report(benchmark::State& state, const std::string& name, const Stats& s) {
  state.counters["p50_us"] = s.p50us;
  state.counters["p99_us"] = s.p99us;
  state.counters["calls_per_s"] = s.perSecond;
  if (!gResults.contains(name)) gOrder.push_back(name);
  gResults[name] = s;
}

// A blocking in-memory byte pipe: the stdio loop reads and writes it like standard streams.
class PipeBuf : public std::streambuf {
 public:
  void write(std::string_view bytes) {
    std::lock_guard lock(mu_);
    data_.append(bytes);
    cv_.notify_all();
  }
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  // The next line without its line feed; none once closed and drained.
  std::optional<std::string> readLine() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (auto nl = data_.find('\n', pos_); nl != std::string::npos) {
        std::string line = data_.substr(pos_, nl - pos_);
        pos_ = nl + 1;
        compact();
        return line;
      }
      if (closed_) return std::nullopt;
      cv_.wait(lock);
    }
  }

 protected:
  int_type underflow() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return pos_ < data_.size() || closed_; });
    if (pos_ >= data_.size()) return traits_type::eof();
    current_ = data_.substr(pos_);
    pos_ = data_.size();
    compact();
    setg(current_.data(), current_.data(), current_.data() + current_.size());
    return traits_type::to_int_type(current_[0]);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    write({s, static_cast<std::size_t>(n)});
    return n;
  }
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) {
      char ch = traits_type::to_char_type(c);
      write({&ch, 1});
    }
    return c;
  }

 private:
  void compact() {
    if (pos_ > (1u << 20)) {
      data_.erase(0, pos_);
      pos_ = 0;
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::string data_;
  std::size_t pos_ = 0;
  bool closed_ = false;
  std::string current_;  // the reader's side
};

const std::string kTabsResult =
    R"({"success":true,"tabs":[{"id":1,"title":"Example","url":"https://example.com/"}]})";

std::string ScreenshotResult() {
  return R"({"success":true,"dataUrl":"data:image/png;base64,)" + std::string(kScreenshotBytes, 'A') +
         R"(","tabTitle":"Example","tabUrl":"https://example.com/"})";
}

// One core with its HTTP and WebSocket listeners, the fake extension on the link, the stdio loop
// on a pipe, and an echo pair between the core's pool and a second fake.
struct Rig {
  base::Logger logger{&DiscardLine, nullptr};
  std::shared_ptr<bridge::Server> server;
  base::StopContext stop;
  std::thread runner;
  int httpPort = 0;
  e2e::FakeExtension ext{std::string(kSecret)};
  e2e::FakeExtension echoPeer{std::string(kSecret)};
  std::unique_ptr<EchoServer> echo;
  PipeBuf stdinBuf, stdoutBuf;
  std::istream stdinStream{&stdinBuf};
  std::ostream stdoutStream{&stdoutBuf};
  std::thread stdioLoop;
  int stdioID = 0;
  std::string requestFrame;

  Rig() {
    std::uint16_t wsPort = FreePort();
    httpPort = FreePort();
    server = bridge::Server::New(wsPort, httpPort, std::string(kSecret), logger);
    runner = std::thread([this] { (void)server->Start(stop); });
    ext.onAction("listTabs", e2e::FakeReply::Result(kTabsResult));
    ext.onAction("screenshot", e2e::FakeReply::Result(ScreenshotResult()));
    if (!ext.connectWithHello(wsPort)) std::abort();
    for (int i = 0; i < 500 && !server->impl().link.extensionConnected(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!server->impl().link.extensionConnected()) std::abort();
    for (int i = 0; i < 500; ++i) {
      auto r = e2e::HttpCall(httpPort, "GET", "/", {});
      if (r && r->status == 200) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    echo = std::make_unique<EchoServer>(server->impl().ioc);
    echo->acceptOne();
    echoPeer.setEcho(true);
    if (!echoPeer.connect(echo->port())) std::abort();
    echo->waitAccepted();
    requestFrame = *bridge::ExtensionRequestFrameText(
        kSecret, 2, "listTabs", {{"sessionId", "0123456789abcdef0123456789abcdef"}}, 1700000000000);

    stdioLoop = std::thread([this] {
      base::StopContext never;
      (void)nativehost::RunMCPStdioWithBridge(never, stdinStream, stdoutStream, *server, logger);
    });
  }
  ~Rig() {
    stdinBuf.close();
    stdioLoop.join();
    echo.reset();
    echoPeer.close();
    ext.close();
    stop.cancel();
    runner.join();
  }
  bridge::ServerImpl& impl() { return server->impl(); }

  // One stdio tool call; the answer's size in bytes.
  std::size_t stdioCall(std::string_view tool) {
    std::string msg = R"({"jsonrpc":"2.0","id":)" + std::to_string(++stdioID) +
                      R"(,"method":"tools/call","params":{"name":")" + std::string(tool) +
                      R"(","arguments":{}}})" + "\n";
    stdinBuf.write(msg);
    auto line = stdoutBuf.readLine();
    if (!line || line->find("\"result\"") == std::string::npos) std::abort();
    return line->size();
  }
};

Rig& TheRig() {
  static Rig rig;
  return rig;
}

e2e::HeaderList Auth() { return {{"Authorization", "Bearer " + std::string(kSecret)}}; }

// One session's calls, one after another on one kept-alive connection: the POST is answered 202 and the
// result arrives on the stream; the latency runs from the POST to the event.
std::vector<Clock::duration> SseSessionCalls(int port, std::string_view tool, int n) {
  auto stream = e2e::SseStream::Open(port, Auth());
  if (!stream) std::abort();
  e2e::HttpPoster poster(port);
  std::vector<Clock::duration> lat;
  lat.reserve(n);
  for (int i = 1; i <= n; ++i) {
    std::string msg = R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
                      R"(,"method":"tools/call","params":{"name":")" + std::string(tool) +
                      R"(","arguments":{}}})";
    auto t = Clock::now();
    auto posted = poster.post((*stream)->messagesPath(), Auth(), msg);
    if (!posted || posted->status != 202) std::abort();
    auto ev = (*stream)->nextEvent(std::chrono::seconds(30));
    if (!ev || ev->data.find("\"result\"") == std::string::npos) std::abort();
    lat.push_back(Clock::now() - t);
  }
  return lat;
}

void BM_EchoSequential(benchmark::State& state) {
  Rig& rig = TheRig();
  for (auto _ : state) {
    auto t = Clock::now();
    auto lat = rig.echo->sequential(rig.requestFrame, kSequential);
    Report(state, "ws echo, request-sized frame", Summarise(std::move(lat), Clock::now() - t));
  }
}

// Bare link round trips: signing, the fake's checks and reply, the reply's verification.
std::vector<Clock::duration> LinkCalls(bridge::ServerImpl& impl, std::string action, int n) {
  return asio::co_spawn(
             impl.ioc,
             [](bridge::ServerImpl& impl, std::string action,
                int n) -> asio::awaitable<std::vector<Clock::duration>> {
               std::vector<Clock::duration> lat;
               const base::Json params = base::Json::object({{"sessionId", "bench"}});
               for (int i = 0; i < n; ++i) {
                 auto t = Clock::now();
                 auto r = co_await impl.link.sendToExtension(action, params);
                 if (!r) std::abort();
                 lat.push_back(Clock::now() - t);
               }
               co_return lat;
             }(impl, std::move(action), n),
             asio::use_future)
      .get();
}

void BM_LinkSequential(benchmark::State& state) {
  Rig& rig = TheRig();
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto lat = LinkCalls(rig.impl(), "listTabs", kSequential);
    Report(state, "link round trip (signed, fake verifies)", Summarise(std::move(lat), Clock::now() - t0));
  }
}

void BM_LargeLink(benchmark::State& state) {
  Rig& rig = TheRig();
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto lat = LinkCalls(rig.impl(), "screenshot", kLarge);
    Report(state, "link round trip, 5 MiB reply", Summarise(std::move(lat), Clock::now() - t0));
  }
}

void BM_StdioSequential(benchmark::State& state) {
  Rig& rig = TheRig();
  for (auto _ : state) {
    std::vector<Clock::duration> lat;
    auto t0 = Clock::now();
    for (int i = 0; i < kSequential; ++i) {
      auto t = Clock::now();
      rig.stdioCall("corvane_list_tabs");
      lat.push_back(Clock::now() - t);
    }
    Report(state, "stdio tool call, sequential", Summarise(std::move(lat), Clock::now() - t0));
  }
}

// Fresh sessions one after another, so the sequential figure stays within the rate limit.
void BM_SseSequential(benchmark::State& state) {
  Rig& rig = TheRig();
  for (auto _ : state) {
    std::vector<Clock::duration> lat;
    auto t0 = Clock::now();
    for (int s = 0; s < kSequential / kCallsPerSession; ++s) {
      auto one = SseSessionCalls(rig.httpPort, "corvane_list_tabs", kCallsPerSession);
      lat.insert(lat.end(), one.begin(), one.end());
    }
    Report(state, "sse tool call, 1 session at a time", Summarise(std::move(lat), Clock::now() - t0));
  }
}

void BM_SseConcurrent(benchmark::State& state) {
  Rig& rig = TheRig();
  for (auto _ : state) {
    std::vector<std::future<std::vector<Clock::duration>>> sessions;
    auto t0 = Clock::now();
    for (int s = 0; s < kSessions; ++s) {
      sessions.push_back(std::async(std::launch::async, SseSessionCalls, rig.httpPort, "corvane_list_tabs",
                                    kCallsPerSession));
    }
    std::vector<Clock::duration> lat;
    for (auto& f : sessions) {
      auto one = f.get();
      lat.insert(lat.end(), one.begin(), one.end());
    }
    Report(state, "sse tool call, 100 sessions at once", Summarise(std::move(lat), Clock::now() - t0));
  }
}

void BM_LargeEcho(benchmark::State& state) {
  Rig& rig = TheRig();
  std::string frame = R"({"id":2,"result":)" + ScreenshotResult() + "}";
  for (auto _ : state) {
    auto t = Clock::now();
    auto lat = rig.echo->sequential(frame, kLarge);
    Report(state, "ws echo, 5 MiB frame", Summarise(std::move(lat), Clock::now() - t));
  }
}

void BM_LargeStdio(benchmark::State& state) {
  Rig& rig = TheRig();
  for (auto _ : state) {
    std::vector<Clock::duration> lat;
    auto t0 = Clock::now();
    for (int i = 0; i < kLarge; ++i) {
      auto t = Clock::now();
      rig.stdioCall("corvane_screenshot");
      lat.push_back(Clock::now() - t);
    }
    Report(state, "stdio screenshot, 5 MiB", Summarise(std::move(lat), Clock::now() - t0));
  }
}

void BM_LargeSse(benchmark::State& state) {
  Rig& rig = TheRig();
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto lat = SseSessionCalls(rig.httpPort, "corvane_screenshot", kLarge);
    Report(state, "sse screenshot, 5 MiB", Summarise(std::move(lat), Clock::now() - t0));
  }
}

BENCHMARK(BM_EchoSequential)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LinkSequential)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdioSequential)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SseSequential)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SseConcurrent)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LargeEcho)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LargeLink)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LargeStdio)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LargeSse)->Iterations(1)->Unit(benchmark::kMillisecond);

void PrintTable() {
  std::printf("\n%-42s %8s %10s %10s %10s\n", "", "calls", "p50 us", "p99 us", "calls/s");
  for (const auto& name : gOrder) {
    const Stats& s = gResults[name];
    std::printf("%-42s %8zu %10.1f %10.1f %10.0f\n", name.c_str(), s.n, s.p50us, s.p99us, s.perSecond);
  }
  auto ratio = [](const char* a, const char* b) {
    auto x = gResults.find(a), y = gResults.find(b);
    if (x == gResults.end() || y == gResults.end()) return;
    std::printf("%s / %s: p50 %.2f (+%.1f us)\n", a, b, x->second.p50us / y->second.p50us,
                x->second.p50us - y->second.p50us);
  };
  std::printf("\n");
  ratio("stdio tool call, sequential", "link round trip (signed, fake verifies)");
  ratio("stdio tool call, sequential", "ws echo, request-sized frame");
  ratio("sse tool call, 1 session at a time", "ws echo, request-sized frame");
  ratio("link round trip, 5 MiB reply", "ws echo, 5 MiB frame");
  ratio("stdio screenshot, 5 MiB", "link round trip, 5 MiB reply");
  ratio("sse screenshot, 5 MiB", "link round trip, 5 MiB reply");
  ratio("stdio screenshot, 5 MiB", "ws echo, 5 MiB frame");
  ratio("sse screenshot, 5 MiB", "ws echo, 5 MiB frame");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  PrintTable();
  benchmark::Shutdown();
  return 0;
}
