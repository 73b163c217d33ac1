// sse_driver: a compiled load driver for MCP servers over HTTP with Server-Sent Events, with a fake
// extension that signs its replies and a plain WebSocket echo server as the floor, so that one
// program drives every side of a measurement and the servers are what is compared.
// Boost.Asio coroutines for the HTTP side (one io_context per driver thread, sessions spread over them);
// the WebSocket ends (RFC 6455, blocking) and the HMAC-SHA256 signing (OpenSSL) are written here.
//
// Build: g++ -O2 -std=c++2b -o sse_driver sse_driver.cpp -lssl -lcrypto -pthread
//
// Modes (every result is one JSON line on stdout):
//   sse_driver calls BASE TOOL SESSIONS CALLS [--bearer B] [--threads T] [--serial] [--args JSON]
//                    [--min-bytes N] [--pid PID]
//       SESSIONS sessions (GET /sse, endpoint event, POST initialize + notifications/initialized), then
//       CALLS sequential tools/call per session, all sessions at once (--serial: one session after another).
//       A call's latency runs from the POST to the moment both its 202 and its stream event are in.
//       With --pid, the CPU time that process used during the calls is reported per call.
//   sse_driver hold BASE SESSIONS [--bearer B] [--pid PID] [--hold-ms MS]
//       Opens SESSIONS streams, waits for every endpoint event, reports VmRSS of PID, holds, closes.
//   sse_driver churn BASE SESSIONS CALL... [--bearer B] [--pid PID] [--threads T]
//       SESSIONS sessions, T at a time, each set up, then its CALLs one after another (TOOL or
//       TOOL=ARGS-JSON), then closed. Reports VmRSS of PID before and once the server counts no open session
//       any more.
//   sse_driver soak BASE SESSIONS TOTAL SECONDS CALL... --pid PID [--bearer B] [--threads T] [--pace-ms MS]
//                   [--sample-s S]
//       SESSIONS sessions open at once, TOTAL in all over SECONDS; each calls its CALLs in turn, one every
//       MS (2000 by default), and a call answered with an error is counted without ending it. VmRSS of PID
//       every S seconds (60 by default), one line each; gives up SECONDS + 300 s after the start.
//   sse_driver ext WSPORT SECRET [--shot-bytes N] [--echo-port P]
//       Fake extension: signed hello, then answers every request at once with a signed reply
//       ("screenshot": a PNG data URL of N base64 characters, 5 MiB by default; "snapshot": a small page;
//       "createSlot" and "selectSlot": the slot "bench"; anything else: {"success":true,"pong":true}).
//       With --echo-port it also serves a WebSocket echo on that port
//       (same process, for the floor). Prints "ready" on stdout once the hello is sent.
//   sse_driver echo PORT BYTES COUNT
//       WebSocket echo round trips of a BYTES-long text frame against that echo server (p50 etc.),
//       with the fake's own reply times since the last echo run.
//   Every mode but ext gives up after --timeout-ms (55000 by default; soak: see above).
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <boost/asio.hpp>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using asio::awaitable;
using asio::use_awaitable;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

namespace {

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "sse-driver: %s\n", why.c_str());
  std::exit(2);
}

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Summary {
  double p50 = 0, p90 = 0, p99 = 0, max = 0;
};
Summary Summarise(std::vector<double> v) {
  Summary s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<std::size_t>(q * v.size()))]; };
  s.p50 = at(0.5);
  s.p90 = at(0.9);
  s.p99 = at(0.99);
  s.max = v.back();
  return s;
}

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// CPU seconds (user + system) that a process has used so far; -1 when it cannot be read.
double ProcCpuSeconds(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = all.rfind(')');
  if (close == std::string::npos) return -1;
  std::vector<std::string> fields;
  std::size_t at = close + 2;
  while (at < all.size()) {
    std::size_t sp = all.find(' ', at);
    fields.push_back(all.substr(at, sp == std::string::npos ? std::string::npos : sp - at));
    if (sp == std::string::npos) break;
    at = sp + 1;
  }
  if (fields.size() < 13) return -1;  // utime and stime are fields 14 and 15 of the line
  return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long RssKiB(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// ---- Minimal JSON scanning: the top-level members that the driver and the fake need ----

std::size_t SkipString(std::string_view s,
                       std::size_t i) {  // s[i] == '"'; returns the index after the closing quote
  ++i;
  for (;;) {
    const void* q = std::memchr(s.data() + i, '"', s.size() - i);
    if (q == nullptr) return std::string_view::npos;
    std::size_t j = static_cast<const char*>(q) - s.data();
    std::size_t k = j;
    while (k > i && s[k - 1] == '\\') --k;
    if (((j - k) & 1) == 0) return j + 1;
    i = j + 1;
  }
}

std::size_t SkipWs(std::string_view s, std::size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

std::size_t SkipValue(std::string_view s, std::size_t i) {
  i = SkipWs(s, i);
  if (i >= s.size()) return std::string_view::npos;
  if (s[i] == '"') return SkipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        i = SkipString(s, i);
        if (i == std::string_view::npos) return i;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return std::string_view::npos;
  }
  while (i < s.size() && std::string_view(",}] \t\r\n").find(s[i]) == std::string_view::npos) ++i;
  return i;
}

// Calls f(key, value text) for each member of the top-level object; false when it is not one.
template <class F>
bool ForEachMember(std::string_view s, F&& f) {
  std::size_t i = SkipWs(s, 0);
  if (i >= s.size() || s[i] != '{') return false;
  ++i;
  for (;;) {
    i = SkipWs(s, i);
    if (i >= s.size()) return false;
    if (s[i] == '}') return true;
    if (s[i] != '"') return false;
    std::size_t ke = SkipString(s, i);
    if (ke == std::string_view::npos) return false;
    std::string_view key = s.substr(i + 1, ke - i - 2);
    i = SkipWs(s, ke);
    if (i >= s.size() || s[i] != ':') return false;
    std::size_t vs = SkipWs(s, i + 1);
    std::size_t ve = SkipValue(s, vs);
    if (ve == std::string_view::npos) return false;
    f(key, s.substr(vs, ve - vs));
    i = SkipWs(s, ve);
    if (i < s.size() && s[i] == ',') ++i;
  }
}

std::optional<std::int64_t> AsInt(std::string_view v) {
  std::int64_t out = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return out;
}

// ---- HTTP client pieces over a raw socket ----

struct Base {
  std::string host = "127.0.0.1";
  unsigned short port = 0;
};
Base ParseBase(std::string_view url) {
  if (url.starts_with("http://")) url.remove_prefix(7);
  if (auto slash = url.find('/'); slash != std::string_view::npos) url = url.substr(0, slash);
  Base b;
  auto colon = url.rfind(':');
  if (colon == std::string_view::npos) Die("base needs a port: " + std::string(url));
  b.host = std::string(url.substr(0, colon));
  b.port = static_cast<unsigned short>(std::stoi(std::string(url.substr(colon + 1))));
  return b;
}

struct ResponseHead {
  int status = 0;
  bool chunked = false;
  std::optional<std::size_t> contentLength;
};

// Bytes read from a socket and not yet consumed.
struct InBuf {
  std::string data;
  std::size_t pos = 0;
  std::string_view view() const { return std::string_view(data).substr(pos); }
  void consume(std::size_t n) {
    pos += n;
    if (pos == data.size()) {
      data.clear();
      pos = 0;
    }
  }
  awaitable<bool> fill(tcp::socket& s, std::size_t want = 64 * 1024) {
    if (pos > 0 && pos * 2 > data.size()) {
      data.erase(0, pos);
      pos = 0;
    }
    std::size_t old = data.size();
    data.resize(old + want);
    auto [ec, n] = co_await s.async_read_some(asio::buffer(data.data() + old, want), kTuple);
    data.resize(old + n);
    co_return !ec && n > 0;
  }
};

awaitable<std::optional<ResponseHead>> ReadHead(tcp::socket& s, InBuf& in) {
  for (;;) {
    auto v = in.view();
    if (auto end = v.find("\r\n\r\n"); end != std::string_view::npos) {
      ResponseHead h;
      std::string_view head = v.substr(0, end);
      if (head.size() < 12 || !head.starts_with("HTTP/1.")) co_return std::nullopt;
      h.status = std::atoi(std::string(head.substr(9, 3)).c_str());
      std::size_t ls = head.find("\r\n");
      while (ls != std::string_view::npos) {
        std::size_t le = head.find("\r\n", ls + 2);
        std::string_view line = head.substr(ls + 2, le == std::string_view::npos ? head.npos : le - ls - 2);
        auto colon = line.find(':');
        if (colon != std::string_view::npos) {
          std::string name(line.substr(0, colon));
          for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          std::string_view value = line.substr(colon + 1);
          while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
          if (name == "transfer-encoding" && value.find("chunked") != std::string_view::npos)
            h.chunked = true;
          if (name == "content-length") h.contentLength = std::stoul(std::string(value));
        }
        ls = le;
      }
      in.consume(end + 4);
      co_return h;
    }
    if (!co_await in.fill(s)) co_return std::nullopt;
  }
}

// One non-streamed response (the answer to a POST): the status, its body read and dropped.
awaitable<int> ReadResponse(tcp::socket& s, InBuf& in) {
  auto h = co_await ReadHead(s, in);
  if (!h) co_return -1;
  if (h->contentLength) {
    while (in.view().size() < *h->contentLength) {
      if (!co_await in.fill(s)) co_return -1;
    }
    in.consume(*h->contentLength);
  } else if (h->chunked) {
    for (;;) {
      auto v = in.view();
      auto le = v.find("\r\n");
      if (le == std::string_view::npos) {
        if (!co_await in.fill(s)) co_return -1;
        continue;
      }
      std::size_t size = std::strtoul(std::string(v.substr(0, le)).c_str(), nullptr, 16);
      while (in.view().size() < le + 2 + size + 2) {
        if (!co_await in.fill(s)) co_return -1;
      }
      in.consume(le + 2 + size + 2);
      if (size == 0) break;
    }
  }
  co_return h->status;
}

// The body of an SSE response, de-chunked, cut into events.
class SseStream {
 public:
  struct Event {
    std::string type;
    std::string_view data;  // valid until the next call of next()
  };

  tcp::socket sock;
  explicit SseStream(asio::any_io_executor ex) : sock(std::move(ex)) {}

  awaitable<bool> open(const Base& b, const std::string& bearer) {
    auto [ec] = co_await sock.async_connect({asio::ip::make_address(b.host), b.port}, kTuple);
    if (ec) co_return false;
    sock.set_option(tcp::no_delay(true));
    std::string req = "GET /sse HTTP/1.1\r\nHost: " + b.host + ":" + std::to_string(b.port) +
                      "\r\nAccept: text/event-stream\r\n";
    if (!bearer.empty()) req += "Authorization: Bearer " + bearer + "\r\n";
    req += "\r\n";
    auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(req), kTuple);
    if (wec) co_return false;
    auto h = co_await ReadHead(sock, raw_);
    if (!h || h->status != 200) co_return false;
    chunked_ = h->chunked;
    co_return true;
  }

  awaitable<std::optional<Event>> next() {
    if (consumed_ > 0) {
      body_.erase(0, consumed_);
      scan_ = scan_ > consumed_ ? scan_ - consumed_ : 0;
      consumed_ = 0;
    }
    for (;;) {
      std::size_t from = scan_ > 0 ? scan_ - 1 : 0;
      if (auto end = FindBlank(from); end != std::string::npos) {
        Event ev;
        std::string_view block = std::string_view(body_).substr(0, end);
        std::size_t at = 0;
        bool first = true;
        while (at <= block.size()) {
          std::size_t le = block.find('\n', at);
          std::string_view line = block.substr(at, le == std::string_view::npos ? block.npos : le - at);
          if (line.starts_with("event:")) {
            line.remove_prefix(6);
            if (line.starts_with(' ')) line.remove_prefix(1);
            ev.type = std::string(line);
          } else if (line.starts_with("data:")) {
            line.remove_prefix(5);
            if (line.starts_with(' ')) line.remove_prefix(1);
            if (first) ev.data = line;  // one data line per event on both servers
            first = false;
          }
          if (le == std::string_view::npos) break;
          at = le + 1;
        }
        scan_ = 0;
        if (first) {
          // A block without data (the core's keep-alive comment) dispatches no event.
          body_.erase(0, end + 2);
          continue;
        }
        consumed_ = end + 2;
        if (ev.type.empty()) ev.type = "message";
        co_return ev;
      }
      scan_ = body_.size();
      if (!co_await decodeMore()) co_return std::nullopt;
    }
  }

 private:
  std::size_t FindBlank(std::size_t from) const {
    for (;;) {
      const void* p =
          from < body_.size() ? std::memchr(body_.data() + from, '\n', body_.size() - from) : nullptr;
      if (p == nullptr) return std::string::npos;
      std::size_t i = static_cast<const char*>(p) - body_.data();
      if (i + 1 < body_.size() && body_[i + 1] == '\n') return i;
      from = i + 1;
    }
  }

  // Appends decoded body bytes; false when the stream ended.
  awaitable<bool> decodeMore() {
    if (!chunked_) {
      std::size_t old = body_.size();
      if (!raw_.view().empty()) {
        body_.append(raw_.view());
        raw_.consume(raw_.view().size());
        co_return true;
      }
      body_.resize(old + kRead);
      auto [ec, n] = co_await sock.async_read_some(asio::buffer(body_.data() + old, kRead), kTuple);
      body_.resize(old + n);
      co_return !ec && n > 0;
    }
    for (;;) {
      if (chunkLeft_ > 0) {
        auto v = raw_.view();
        if (!v.empty()) {
          std::size_t take = std::min(v.size(), chunkLeft_);
          body_.append(v.substr(0, take));
          raw_.consume(take);
          chunkLeft_ -= take;
        } else {
          // Straight from the socket into the body: no second copy of large events.
          std::size_t want = std::min<std::size_t>(chunkLeft_, kRead);
          std::size_t old = body_.size();
          body_.resize(old + want);
          auto [ec, n] = co_await sock.async_read_some(asio::buffer(body_.data() + old, want), kTuple);
          body_.resize(old + n);
          if (ec || n == 0) co_return false;
          chunkLeft_ -= n;
        }
        if (chunkLeft_ == 0) needCrlf_ = true;
        co_return true;
      }
      auto v = raw_.view();
      if (needCrlf_) {
        if (v.size() < 2) {
          if (!co_await raw_.fill(sock)) co_return false;
          continue;
        }
        raw_.consume(2);
        needCrlf_ = false;
        continue;
      }
      auto le = v.find("\r\n");
      if (le == std::string_view::npos) {
        if (!co_await raw_.fill(sock)) co_return false;
        continue;
      }
      chunkLeft_ = std::strtoul(std::string(v.substr(0, le)).c_str(), nullptr, 16);
      raw_.consume(le + 2);
      if (chunkLeft_ == 0) co_return false;  // the last chunk: the stream ended
    }
  }

  static constexpr std::size_t kRead = 1u << 20;
  InBuf raw_;
  bool chunked_ = false;
  std::size_t chunkLeft_ = 0;
  bool needCrlf_ = false;
  std::string body_;
  std::size_t scan_ = 0, consumed_ = 0;
};

// What a reply event holds at its top level.
struct Reply {
  std::optional<std::int64_t> id;
  bool result = false, error = false;
  std::size_t bytes = 0;
};
Reply ReadReply(std::string_view data) {
  Reply r;
  r.bytes = data.size();
  ForEachMember(data, [&](std::string_view k, std::string_view v) {
    if (k == "id") r.id = AsInt(v);
    if (k == "result") r.result = true;
    if (k == "error") r.error = true;
  });
  return r;
}

// ---- One MCP session ----

struct Options {
  Base base;
  std::string tool, bearer, args = "{}";
  int sessions = 1, calls = 1, threads = 2;
  bool serial = false;
  std::size_t minBytes = 0;
  int pid = 0, holdMs = 0;
};

using Calls = std::vector<std::pair<std::string, std::string>>;

std::string ToolCall(std::int64_t id, std::string_view tool, std::string_view args) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" +
         std::string(tool) + R"(","arguments":)" + std::string(args) + "}}";
}

struct Tally {
  std::vector<double> lat;
  std::size_t errors = 0, bytes = 0, calls = 0;
  std::string firstError;
  void fail(std::string why) {
    if (errors++ == 0) firstError = std::move(why);
  }
};

class Session {
 public:
  Session(asio::any_io_executor ex, const Options& o) : o_(o), sse_(ex), post_(ex) {}

  // Stream, endpoint event, POST connection, initialize and its notification.
  awaitable<bool> setup(Tally& t) {
    if (!co_await openOnly(t)) co_return false;
    auto [ec] = co_await post_.async_connect({asio::ip::make_address(o_.base.host), o_.base.port}, kTuple);
    if (ec) {
      t.fail("POST connect failed");
      co_return false;
    }
    post_.set_option(tcp::no_delay(true));
    std::string init =
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"sse-driver","version":"1"}}})";
    if (!co_await call(init, 0, t, nullptr)) co_return false;
    if (co_await postOnly(R"({"jsonrpc":"2.0","method":"notifications/initialized"})") != 202) {
      t.fail("notification not accepted");
      co_return false;
    }
    co_return true;
  }

  awaitable<void> run(Tally& t) {
    for (int i = 1; i <= o_.calls; ++i) {
      if (!co_await call(ToolCall(i, o_.tool, o_.args), i, t, &t.lat)) co_return;
    }
  }

  // The given calls (tool, arguments JSON), one after another; false at the first that failed.
  awaitable<bool> runCalls(const Calls& calls, Tally& t) {
    int id = 0;
    for (const auto& [tool, args] : calls) {
      std::size_t errors = t.errors;
      ++id;
      if (!co_await call(ToolCall(id, tool, args), id, t, nullptr) || t.errors != errors) co_return false;
    }
    co_return true;
  }

  // The calls in turn, one started every pace, until the deadline. A call answered with an error (the
  // extension away) is counted and the session goes on; false once a connection is gone.
  awaitable<bool> cycleCalls(const Calls& calls, std::size_t first, Clock::time_point until,
                             Clock::duration pace, Tally& t) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (std::int64_t id = 1; Clock::now() < until; ++id) {
      auto next = Clock::now() + pace;
      const auto& [tool, args] = calls[(first + static_cast<std::size_t>(id - 1)) % calls.size()];
      if (!co_await call(ToolCall(id, tool, args), id, t, nullptr)) co_return false;
      ++t.calls;
      timer.expires_at(std::min(next, until));
      co_await timer.async_wait(kTuple);
    }
    co_return true;
  }

  // Stream and endpoint event only.
  awaitable<bool> openOnly(Tally& t) {
    if (!co_await sse_.open(o_.base, o_.bearer)) {
      t.fail("GET /sse failed");
      co_return false;
    }
    auto ev = co_await sse_.next();
    if (!ev || ev->type != "endpoint") {
      t.fail("no endpoint event");
      co_return false;
    }
    path_ = std::string(ev->data);
    if (path_.starts_with("http://")) path_ = path_.substr(std::min(path_.size(), path_.find('/', 7)));
    co_return true;
  }

  void close() {
    boost::system::error_code ec;
    sse_.sock.close(ec);
    post_.close(ec);
  }

 private:
  awaitable<int> postOnly(std::string_view body) {
    std::string req =
        "POST " + path_ + " HTTP/1.1\r\nHost: " + o_.base.host + ":" + std::to_string(o_.base.port) +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    if (!o_.bearer.empty()) req += "Authorization: Bearer " + o_.bearer + "\r\n";
    req += "\r\n";
    req += body;
    auto [ec, n] = co_await asio::async_write(post_, asio::buffer(req), kTuple);
    if (ec) co_return -1;
    co_return co_await ReadResponse(post_, postIn_);
  }

  awaitable<bool> call(std::string_view body, std::int64_t id, Tally& t, std::vector<double>* lat) {
    auto t0 = Clock::now();
    int status = co_await postOnly(body);
    if (status != 202) {
      t.fail("POST answered " + std::to_string(status));
      co_return status > 0;  // a refused call (429) is an error, a dead connection ends the session
    }
    for (;;) {
      auto ev = co_await sse_.next();
      if (!ev) {
        t.fail("stream ended");
        co_return false;
      }
      if (ev->type != "message") continue;
      Reply r = ReadReply(ev->data);
      if (!r.id || *r.id != id) continue;  // not ours (never happens with one call in flight)
      if (lat) lat->push_back(Micros(Clock::now() - t0));
      t.bytes += r.bytes;
      if (r.error || !r.result) t.fail("JSON-RPC error: " + std::string(ev->data.substr(0, 300)));
      else if (lat && r.bytes < o_.minBytes)
        t.fail("reply of " + std::to_string(r.bytes) + " bytes: " + std::string(ev->data.substr(0, 300)));
      co_return true;
    }
  }

  const Options& o_;
  SseStream sse_;
  tcp::socket post_;
  InBuf postIn_;
  std::string path_;
};

std::string JsonStr(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) < 0x20) {
      out += ' ';
      continue;
    }
    out += c;
  }
  return out + "\"";
}

// A set of worker threads, each with an io_context of its own; sessions are spread over them.
struct Workers {
  std::vector<std::unique_ptr<asio::io_context>> ioc;
  explicit Workers(int n) {
    for (int i = 0; i < n; ++i) ioc.push_back(std::make_unique<asio::io_context>(1));
  }
  void runAll() {
    std::vector<std::thread> ts;
    for (auto& c : ioc) {
      c->restart();
      ts.emplace_back([&c] { c->run(); });
    }
    for (auto& t : ts) t.join();
  }
};

void Watchdog(int ms) {
  std::thread([ms] {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    std::printf("{\"error\":\"timeout after %d ms\"}\n", ms);
    std::fflush(stdout);
    std::_Exit(3);
  }).detach();
}

int RunCalls(const Options& o) {
  int threads = o.serial ? 1 : std::max(1, std::min(o.threads, o.sessions));
  Workers w(threads);
  std::vector<std::unique_ptr<Session>> sessions;
  std::vector<Tally> tallies(threads);
  double cpu = 0, serverCpu = 0;
  Clock::duration wall{};
  std::size_t setupFailures = 0;
  if (o.serial) {
    // One session at a time: set up (not timed), then its calls (timed).
    auto& ioc = *w.ioc[0];
    for (int s = 0; s < o.sessions; ++s) {
      auto session = std::make_unique<Session>(ioc.get_executor(), o);
      bool ok = false;
      asio::co_spawn(
          ioc, [&]() -> awaitable<void> { ok = co_await session->setup(tallies[0]); }, asio::detached);
      ioc.restart();
      ioc.run();
      if (!ok) {
        ++setupFailures;
        continue;
      }
      auto t0 = Clock::now();
      double c0 = CpuSeconds();
      double s0 = o.pid ? ProcCpuSeconds(o.pid) : 0;
      asio::co_spawn(ioc, session->run(tallies[0]), asio::detached);
      ioc.restart();
      ioc.run();
      wall += Clock::now() - t0;
      cpu += CpuSeconds() - c0;
      if (o.pid) serverCpu += ProcCpuSeconds(o.pid) - s0;
      session->close();
    }
  } else {
    std::vector<char> ok(o.sessions, 0);
    for (int s = 0; s < o.sessions; ++s) {
      auto& ioc = *w.ioc[s % threads];
      sessions.push_back(std::make_unique<Session>(ioc.get_executor(), o));
      asio::co_spawn(
          ioc, [&, s]() -> awaitable<void> { ok[s] = co_await sessions[s]->setup(tallies[s % threads]); },
          asio::detached);
    }
    w.runAll();
    auto t0 = Clock::now();
    double c0 = CpuSeconds();
    if (o.pid) serverCpu = -ProcCpuSeconds(o.pid);
    for (int s = 0; s < o.sessions; ++s) {
      if (!ok[s]) {
        ++setupFailures;
        continue;
      }
      asio::co_spawn(*w.ioc[s % threads], sessions[s]->run(tallies[s % threads]), asio::detached);
    }
    w.runAll();
    wall = Clock::now() - t0;
    cpu = CpuSeconds() - c0;
    if (o.pid) serverCpu += ProcCpuSeconds(o.pid);
    for (auto& s : sessions) s->close();
  }
  Tally all;
  for (auto& t : tallies) {
    all.lat.insert(all.lat.end(), t.lat.begin(), t.lat.end());
    all.bytes += t.bytes;
    if (t.errors && all.firstError.empty()) all.firstError = t.firstError;
    all.errors += t.errors;
  }
  Summary s = Summarise(all.lat);
  double secs = std::chrono::duration<double>(wall).count();
  std::printf(
      "{\"tool\":%s,\"sessions\":%d,\"calls\":%zu,\"errors\":%zu,\"setup_failures\":%zu,\"p50_us\":%.1f,"
      "\"p90_us\":%.1f,"
      "\"p99_us\":%.1f,\"max_us\":%.1f,\"calls_per_s\":%.0f,\"wall_s\":%.3f,\"bytes_per_call\":%.0f,"
      "\"driver_threads\":%d,\"driver_cpu_us_per_call\":%.1f,\"driver_cpu_share\":%.3f,\"server_cpu_us_per_"
      "call\":%.1f%s%s}\n",
      JsonStr(o.tool).c_str(), o.sessions, all.lat.size(), all.errors, setupFailures, s.p50, s.p90, s.p99,
      s.max, secs > 0 ? all.lat.size() / secs : 0.0, secs,
      all.lat.empty() ? 0.0 : double(all.bytes) / all.lat.size(), threads,
      all.lat.empty() ? 0.0 : cpu * 1e6 / all.lat.size(), secs > 0 ? cpu / (secs * threads) : 0.0,
      (o.pid && !all.lat.empty()) ? serverCpu * 1e6 / all.lat.size() : -1.0,
      all.firstError.empty() ? "" : ",\"first_error\":",
      all.firstError.empty() ? "" : JsonStr(all.firstError).c_str());
  return (all.errors == 0 && setupFailures == 0) ? 0 : 1;
}

// The server's count of open SSE sessions from its health answer; -1 when it cannot be read.
int ActiveSessions(const Base& b) {
  try {
    asio::io_context io(1);
    tcp::socket s(io);
    s.connect({asio::ip::make_address(b.host), b.port});
    std::string req =
        "GET / HTTP/1.1\r\nHost: " + b.host + ":" + std::to_string(b.port) + "\r\nConnection: close\r\n\r\n";
    asio::write(s, asio::buffer(req));
    std::string all;
    boost::system::error_code ec;
    char buf[4096];
    for (;;) {
      std::size_t n = s.read_some(asio::buffer(buf), ec);
      all.append(buf, n);
      if (ec) break;
    }
    auto at = all.find("\"activeSessions\":");
    if (at == std::string::npos) return -1;
    return std::atoi(all.c_str() + at + 17);
  } catch (const std::exception&) {
    return -1;
  }
}

int RunChurn(const Options& o, const Calls& calls) {
  int threads = std::max(1, std::min(o.threads, o.sessions));
  Workers w(threads);
  std::vector<Tally> tallies(threads);
  std::atomic<int> next{0}, done{0};
  long before = o.pid ? RssKiB(o.pid) : -1;
  auto t0 = Clock::now();
  for (int i = 0; i < threads; ++i) {
    auto& ioc = *w.ioc[i];
    asio::co_spawn(
        ioc,
        [&, i, ex = ioc.get_executor()]() -> awaitable<void> {
          while (next++ < o.sessions) {
            Session session(ex, o);
            if (co_await session.setup(tallies[i]) && co_await session.runCalls(calls, tallies[i])) ++done;
            session.close();
          }
        },
        asio::detached);
  }
  w.runAll();
  double wallMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  // The server removes a session once it notices its stream gone.
  int active = -1;
  for (int i = 0; i < 500; ++i) {
    active = ActiveSessions(o.base);
    if (active == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  long after = o.pid ? RssKiB(o.pid) : -1;
  std::size_t errors = 0;
  std::string firstError;
  for (auto& t : tallies) {
    if (t.errors && firstError.empty()) firstError = t.firstError;
    errors += t.errors;
  }
  std::printf(
      "{\"sessions\":%d,\"sessions_done\":%d,\"calls_per_session\":%zu,\"errors\":%zu,\"wall_ms\":%.1f,"
      "\"active_after\":%d,\"rss_before_kib\":%ld,\"rss_after_kib\":%ld%s%s}\n",
      o.sessions, done.load(), calls.size(), errors, wallMs, active, before, after,
      firstError.empty() ? "" : ",\"first_error\":", firstError.empty() ? "" : JsonStr(firstError).c_str());
  return errors == 0 && done.load() == o.sessions && active == 0 ? 0 : 1;
}

// SESSIONS sessions open at any time and TOTAL in all over the run: each lives its share of the run (the
// first ones shorter, so that sessions end one by one) while it calls its CALLs in turn, one every pace.
// The first sessions start spread over one pace, each at another place in the cycle, so that the load is
// even from the start instead of every session making the same call at once. VmRSS of PID is printed every
// sample period.
int RunSoak(const Options& o, const Calls& calls, int total, int seconds, int paceMs, int sampleS) {
  int threads = std::max(1, std::min(o.threads, o.sessions));
  Workers w(threads);
  std::vector<Tally> tallies(threads);
  std::atomic<int> next{0}, done{0}, setupFailures{0};
  const auto t0 = Clock::now();
  const auto life = std::chrono::milliseconds(1000LL * seconds * o.sessions / std::max(1, total));
  for (int k = 0; k < o.sessions; ++k) {
    auto& ioc = *w.ioc[k % threads];
    asio::co_spawn(
        ioc,
        [&, k, ex = ioc.get_executor()]() -> awaitable<void> {
          Tally& t = tallies[k % threads];
          const auto pace = std::chrono::milliseconds(paceMs);
          auto span = life * (k + 1) / o.sessions;
          asio::steady_timer pause(ex);
          pause.expires_after(pace * k / o.sessions);
          co_await pause.async_wait(kTuple);
          while (next++ < total) {
            Session session(ex, o);
            if (co_await session.setup(t)) {
              co_await session.cycleCalls(calls, static_cast<std::size_t>(k), Clock::now() + span, pace, t);
            } else {
              ++setupFailures;
              pause.expires_after(std::chrono::seconds(1));
              co_await pause.async_wait(kTuple);
            }
            session.close();
            ++done;
            span = life;
          }
        },
        asio::detached);
  }
  std::atomic<bool> finished{false};
  std::thread sampler([&] {
    for (int at = sampleS; !finished; at += sampleS) {
      while (!finished && Clock::now() < t0 + std::chrono::seconds(at))
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (finished) break;
      std::printf("{\"t_s\":%d,\"rss_kib\":%ld,\"sessions_done\":%d}\n", at, RssKiB(o.pid), done.load());
      std::fflush(stdout);
    }
  });
  w.runAll();
  finished = true;
  sampler.join();
  std::size_t errors = 0, callsDone = 0;
  std::string firstError;
  for (auto& t : tallies) {
    if (t.errors && firstError.empty()) firstError = t.firstError;
    errors += t.errors;
    callsDone += t.calls;
  }
  std::printf(
      "{\"sessions_done\":%d,\"setup_failures\":%d,\"calls\":%zu,\"errors\":%zu,\"wall_s\":%.1f,"
      "\"rss_end_kib\":%ld%s%s}\n",
      done.load(), setupFailures.load(), callsDone, errors,
      std::chrono::duration<double>(Clock::now() - t0).count(), RssKiB(o.pid),
      firstError.empty() ? "" : ",\"first_error\":", firstError.empty() ? "" : JsonStr(firstError).c_str());
  return done.load() == total ? 0 : 1;
}

int RunHold(const Options& o) {
  int threads = std::max(1, std::min(o.threads, o.sessions));
  Workers w(threads);
  std::vector<std::unique_ptr<Session>> sessions;
  std::vector<Tally> tallies(threads);
  std::atomic<int> open{0};
  long before = o.pid ? RssKiB(o.pid) : -1;
  auto t0 = Clock::now();
  for (int s = 0; s < o.sessions; ++s) {
    auto& ioc = *w.ioc[s % threads];
    sessions.push_back(std::make_unique<Session>(ioc.get_executor(), o));
    asio::co_spawn(
        ioc,
        [&, s]() -> awaitable<void> {
          if (co_await sessions[s]->openOnly(tallies[s % threads])) ++open;
        },
        asio::detached);
  }
  w.runAll();
  double openMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(std::max(200, o.holdMs)));
  long during = o.pid ? RssKiB(o.pid) : -1;
  for (auto& s : sessions) s->close();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  long after = o.pid ? RssKiB(o.pid) : -1;
  std::printf(
      "{\"sessions_open\":%d,\"open_ms\":%.1f,\"rss_before_kib\":%ld,\"rss_open_kib\":%ld,\"rss_after_close_"
      "kib\":%ld}\n",
      open.load(), openMs, before, during, after);
  return open.load() == o.sessions ? 0 : 1;
}

// ---- A small WebSocket end (RFC 6455) on blocking sockets, for the fake extension and the echo ----

std::string Base64(const unsigned char* p, std::size_t n) {
  std::string out(4 * ((n + 2) / 3), '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(len));
  return out;
}

std::string ReadHttpHead(tcp::socket& s, std::string& rest) {
  std::string buf;
  char tmp[4096];
  for (;;) {
    if (auto end = buf.find("\r\n\r\n"); end != std::string::npos) {
      rest = buf.substr(end + 4);
      return buf.substr(0, end);
    }
    std::size_t n = s.read_some(asio::buffer(tmp));
    buf.append(tmp, n);
  }
}

void XorMask(char* p, std::size_t n, const unsigned char key[4], std::size_t offset = 0) {
  std::uint64_t k8 = 0;
  unsigned char rot[4];
  for (int i = 0; i < 4; ++i) rot[i] = key[(offset + i) & 3];
  for (int i = 0; i < 8; ++i) k8 |= std::uint64_t(rot[i & 3]) << (8 * i);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    w ^= k8;
    std::memcpy(p + i, &w, 8);
  }
  for (; i < n; ++i) p[i] ^= rot[i & 3];
}

class Ws {
 public:
  Ws(tcp::socket s, bool client) : sock_(std::move(s)), client_(client), rng_(std::random_device{}()) {
    sock_.set_option(tcp::no_delay(true));
  }

  static Ws Connect(asio::io_context& io, unsigned short port) {
    tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), port});
    Ws ws(std::move(s), true);
    std::string req =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Version: 13\r\n\r\n";
    asio::write(ws.sock_, asio::buffer(req));
    std::string head = ReadHttpHead(ws.sock_, ws.pending_);
    if (head.find(" 101 ") == std::string::npos) Die("WebSocket upgrade refused: " + head.substr(0, 80));
    return ws;
  }

  static Ws Accept(tcp::socket s) {
    Ws ws(std::move(s), false);
    std::string head = ReadHttpHead(ws.sock_, ws.pending_);
    std::string key;
    for (std::string_view name : {"Sec-WebSocket-Key: ", "sec-websocket-key: "}) {
      if (auto at = head.find(name); at != std::string::npos) {
        key = head.substr(at + name.size(), head.find("\r\n", at) - at - name.size());
      }
    }
    key += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char sha[20];
    unsigned int n = 0;
    EVP_Digest(key.data(), key.size(), sha, &n, EVP_sha1(), nullptr);
    std::string res =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        Base64(sha, n) + "\r\n\r\n";
    asio::write(ws.sock_, asio::buffer(res));
    return ws;
  }

  // One text message made of the pieces; a client masks it (a fresh key per message).
  void write(std::initializer_list<std::string_view> pieces) {
    std::size_t len = 0;
    for (auto p : pieces) len += p.size();
    unsigned char h[14];
    std::size_t hn = 0;
    h[hn++] = 0x81;
    unsigned char maskBit = client_ ? 0x80 : 0;
    if (len < 126) {
      h[hn++] = maskBit | static_cast<unsigned char>(len);
    } else if (len < 65536) {
      h[hn++] = maskBit | 126;
      h[hn++] = static_cast<unsigned char>(len >> 8);
      h[hn++] = static_cast<unsigned char>(len);
    } else {
      h[hn++] = maskBit | 127;
      for (int i = 7; i >= 0; --i) h[hn++] = static_cast<unsigned char>(len >> (8 * i));
    }
    if (!client_) {
      std::vector<asio::const_buffer> bufs{asio::buffer(h, hn)};
      for (auto p : pieces) bufs.push_back(asio::buffer(p));
      asio::write(sock_, bufs);
      return;
    }
    unsigned char key[4];
    std::uint32_t r = static_cast<std::uint32_t>(rng_());
    std::memcpy(key, &r, 4);
    std::memcpy(h + hn, key, 4);
    hn += 4;
    // Masked in pieces of up to 1 MiB, each written as it is ready.
    scratch_.assign(reinterpret_cast<const char*>(h), hn);
    std::size_t offset = 0;
    for (auto p : pieces) {
      while (!p.empty()) {
        std::size_t take =
            std::min<std::size_t>(p.size(), (1u << 20) - std::min<std::size_t>(scratch_.size(), 1u << 19));
        std::size_t at = scratch_.size();
        scratch_.append(p.substr(0, take));
        XorMask(scratch_.data() + at, take, key, offset);
        offset += take;
        p.remove_prefix(take);
        if (scratch_.size() >= (1u << 19)) {
          asio::write(sock_, asio::buffer(scratch_));
          scratch_.clear();
        }
      }
    }
    if (!scratch_.empty()) asio::write(sock_, asio::buffer(scratch_));
    scratch_.clear();
  }

  // The next whole data message (continuations joined); pings are answered, a close ends it (false).
  bool read(std::string& out) {
    out.clear();
    for (;;) {
      unsigned char h[2];
      get(h, 2);
      int op = h[0] & 15;
      bool fin = h[0] & 0x80, masked = h[1] & 0x80;
      std::uint64_t len = h[1] & 127;
      if (len == 126) {
        unsigned char e[2];
        get(e, 2);
        len = (std::uint64_t(e[0]) << 8) | e[1];
      } else if (len == 127) {
        unsigned char e[8];
        get(e, 8);
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | e[i];
      }
      unsigned char key[4] = {0, 0, 0, 0};
      if (masked) get(key, 4);
      std::size_t at = out.size();
      out.resize(at + len);
      get(out.data() + at, len);
      if (masked) XorMask(out.data() + at, len, key);
      if (op == 8) return false;
      if (op == 9) {  // ping: pong with the same payload
        std::string payload = out.substr(at);
        out.resize(at);
        write({payload});  // (sent as text; neither server in these runs pings)
        continue;
      }
      if (op == 10) {
        out.resize(at);
        continue;
      }
      if (fin) return true;
    }
  }

  void close() {
    boost::system::error_code ec;
    sock_.close(ec);
  }

 private:
  void get(void* dst, std::size_t n) {
    char* d = static_cast<char*>(dst);
    if (!pending_.empty()) {
      std::size_t take = std::min(n, pending_.size());
      std::memcpy(d, pending_.data(), take);
      pending_.erase(0, take);
      d += take;
      n -= take;
    }
    if (n > 0) asio::read(sock_, asio::buffer(d, n));
  }

  tcp::socket sock_;
  bool client_;
  std::mt19937 rng_;
  std::string pending_, scratch_;
};

// ---- The fake extension and the echo server ----

std::string HexLower(const unsigned char* p, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(2 * n, '0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = kHex[p[i] >> 4];
    out[2 * i + 1] = kHex[p[i] & 15];
  }
  return out;
}

// HMAC-SHA256 over the concatenation of the pieces, as lower-case hex.
std::string Sign(const std::string& secret, std::initializer_list<std::string_view> pieces) {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), params);
  for (auto p : pieces) EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(p.data()), p.size());
  unsigned char out[32];
  std::size_t n = 0;
  EVP_MAC_final(ctx, out, &n, sizeof out);
  EVP_MAC_CTX_free(ctx);
  return HexLower(out, n);
}

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Base64Random(std::size_t chars) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::mt19937_64 rng(42);
  std::string out(chars, 'A');
  for (auto& c : out) c = kAlphabet[rng() & 63];
  return out;
}

// Time the fake spends per reply (request read to reply written), large and small replies apart.
std::mutex gExtMu;
std::vector<double> gExtLarge, gExtSmall;

void ServeEcho(int echoPort) {
  // Each accepted peer gets a thread that sends every message straight back; the text "__stats__"
  // is answered with the fake's own reply times instead (and resets them).
  asio::io_context eio(1);
  tcp::acceptor acc(eio, {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(echoPort)});
  for (;;) {
    tcp::socket s(eio);
    acc.accept(s);
    std::thread([sock = std::move(s)]() mutable {
      try {
        Ws ws = Ws::Accept(std::move(sock));
        std::string m;
        while (ws.read(m)) {
          if (m == "__stats__") {
            std::lock_guard lock(gExtMu);
            Summary l = Summarise(gExtLarge), s = Summarise(gExtSmall);
            std::string out = "{\"large_replies\":" + std::to_string(gExtLarge.size()) +
                              ",\"large_p50_us\":" + std::to_string(l.p50) +
                              ",\"small_replies\":" + std::to_string(gExtSmall.size()) +
                              ",\"small_p50_us\":" + std::to_string(s.p50) + "}";
            gExtLarge.clear();
            gExtSmall.clear();
            ws.write({out});
          } else {
            ws.write({m});
          }
        }
      } catch (const std::exception&) {}
    }).detach();
  }
}

int RunExt(int wsPort, const std::string& secret, std::size_t shotBytes, int echoPort) {
  if (echoPort > 0) std::thread(ServeEcho, echoPort).detach();
  const std::string shotResult = R"({"success":true,"dataUrl":"data:image/png;base64,)" +
                                 Base64Random(shotBytes) +
                                 R"(","tabTitle":"Example","tabUrl":"https://example.com/"})";
  const std::string pingResult = R"({"success":true,"pong":true})";
  // What a session's state is made of: a small page snapshot (its baseline) and a slot (its current one).
  const std::string snapshotResult =
      R"({"success":true,"url":"https://example.com/page","title":"Example","pageText":"Example page",)"
      R"("interactive":[{"tag":"button","role":"button","name":"Go","locator":{"recommended":"#go"}}]})";
  const std::string slotResult = R"({"success":true,"slotName":"bench","tabId":7,"windowId":1})";
  try {
    asio::io_context io(1);
    Ws ws = Ws::Connect(io, static_cast<unsigned short>(wsPort));
    std::string ts = std::to_string(NowMs());
    std::string helloPayload = R"({"type":"hello","agent":"sse-driver","version":"1.0.0"})";
    ws.write({R"({"type":"hello","agent":"sse-driver","version":"1.0.0","signature":")",
              Sign(secret, {ts, ".", helloPayload}), R"(","timestamp":)", ts, "}"});
    std::printf("ready\n");
    std::fflush(stdout);
    std::string m;
    while (ws.read(m)) {
      auto t0 = Clock::now();
      std::string idText, action;
      ForEachMember(m, [&](std::string_view k, std::string_view v) {
        if (k == "id") idText = std::string(v);
        if (k == "action" && v.size() >= 2) action = std::string(v.substr(1, v.size() - 2));
      });
      if (idText.empty()) continue;
      const std::string& result = action == "screenshot"                             ? shotResult
                                  : action == "snapshot"                             ? snapshotResult
                                  : action == "createSlot" || action == "selectSlot" ? slotResult
                                                                                     : pingResult;
      std::string rts = std::to_string(NowMs());
      std::string head = "{\"id\":" + idText + ",\"result\":";
      std::string sig = Sign(secret, {rts, ".", head, result, "}"});
      ws.write({head, result, ",\"signature\":\"", sig, "\",\"timestamp\":", rts, "}"});
      double us = Micros(Clock::now() - t0);
      std::lock_guard lock(gExtMu);
      (result.size() > (1u << 20) ? gExtLarge : gExtSmall).push_back(us);
      if (gExtSmall.size() > 1000000) gExtSmall.clear();
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sse-driver ext: %s\n", e.what());
    return 1;
  }
}

int RunEcho(int port, std::size_t bytes, int count) {
  asio::io_context io(1);
  Ws ws = Ws::Connect(io, static_cast<unsigned short>(port));
  // A reply-shaped frame of the requested size.
  std::string frame = R"({"id":2,"result":{"success":true,"dataUrl":"data:image/png;base64,)";
  std::string tail = R"("},"signature":")" + std::string(64, 'a') + R"(","timestamp":1700000000000})";
  if (bytes > frame.size() + tail.size()) frame += Base64Random(bytes - frame.size() - tail.size());
  frame += tail;
  std::vector<double> lat;
  std::string back;
  for (int i = 0; i < count + 2; ++i) {  // two warm-up round trips
    auto t0 = Clock::now();
    ws.write({frame});
    if (!ws.read(back) || back.size() != frame.size()) Die("echo came back with another size");
    if (i >= 2) lat.push_back(Micros(Clock::now() - t0));
  }
  ws.write({"__stats__"});
  std::string stats;
  ws.read(stats);
  Summary s = Summarise(lat);
  std::printf(
      "{\"echo_bytes\":%zu,\"round_trips\":%zu,\"p50_us\":%.1f,\"p90_us\":%.1f,\"p99_us\":%.1f,\"ext\":%s}\n",
      frame.size(), lat.size(), s.p50, s.p90, s.p99, stats.c_str());
  ws.close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> pos;
  Options o;
  std::size_t shotBytes = 5u << 20;
  int echoPort = 0, timeoutMs = 55000, paceMs = 2000, sampleS = 60;
  bool timeoutSet = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto val = [&]() -> std::string {
      if (i + 1 >= argc) Die("missing value for " + a);
      return argv[++i];
    };
    if (a == "--bearer") o.bearer = val();
    else if (a == "--threads") o.threads = std::stoi(val());
    else if (a == "--serial") o.serial = true;
    else if (a == "--args") o.args = val();
    else if (a == "--min-bytes") o.minBytes = std::stoul(val());
    else if (a == "--pid") o.pid = std::stoi(val());
    else if (a == "--hold-ms") o.holdMs = std::stoi(val());
    else if (a == "--shot-bytes") shotBytes = std::stoul(val());
    else if (a == "--echo-port") echoPort = std::stoi(val());
    else if (a == "--timeout-ms") timeoutMs = std::stoi(val()), timeoutSet = true;
    else if (a == "--pace-ms") paceMs = std::stoi(val());
    else if (a == "--sample-s") sampleS = std::stoi(val());
    else pos.push_back(a);
  }
  if (pos.empty()) Die("usage: see the comment at the top of sse-driver.cpp");
  std::string mode = pos[0];
  if (mode == "calls" && pos.size() == 5) {
    o.base = ParseBase(pos[1]);
    o.tool = pos[2];
    o.sessions = std::stoi(pos[3]);
    o.calls = std::stoi(pos[4]);
    Watchdog(timeoutMs);
    return RunCalls(o);
  }
  if (mode == "hold" && pos.size() == 3) {
    o.base = ParseBase(pos[1]);
    o.sessions = std::stoi(pos[2]);
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
    Watchdog(timeoutMs);
    return RunHold(o);
  }
  // TOOL or TOOL=ARGS-JSON, from the given position on.
  auto callsFrom = [&](std::size_t from) {
    Calls calls;
    for (std::size_t i = from; i < pos.size(); ++i) {
      auto eq = pos[i].find('=');
      if (eq == std::string::npos) calls.emplace_back(pos[i], "{}");
      else calls.emplace_back(pos[i].substr(0, eq), pos[i].substr(eq + 1));
    }
    return calls;
  };
  if (mode == "churn" && pos.size() >= 4) {
    o.base = ParseBase(pos[1]);
    o.sessions = std::stoi(pos[2]);
    Watchdog(timeoutMs);
    return RunChurn(o, callsFrom(3));
  }
  if (mode == "soak" && pos.size() >= 6) {
    o.base = ParseBase(pos[1]);
    o.sessions = std::stoi(pos[2]);
    int seconds = std::stoi(pos[4]);
    Watchdog(timeoutSet ? timeoutMs : (seconds + 300) * 1000);
    return RunSoak(o, callsFrom(5), std::stoi(pos[3]), seconds, paceMs, sampleS);
  }
  if (mode == "ext" && pos.size() == 3) return RunExt(std::stoi(pos[1]), pos[2], shotBytes, echoPort);
  if (mode == "echo" && pos.size() == 4) {
    Watchdog(timeoutMs);
    return RunEcho(std::stoi(pos[1]), std::stoul(pos[2]), std::stoi(pos[3]));
  }
  Die("usage: see the comment at the top of sse-driver.cpp");
}
