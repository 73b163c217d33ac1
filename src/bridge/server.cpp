#include "bridge/server.hpp"

#include <condition_variable>
#include <deque>

#include <re2/re2.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/crypto.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "bridge/audit_journal.hpp"
#include "bridge/auth.hpp"
#include "bridge/http_server.hpp"
#include "bridge/server_impl.hpp"
#include "bridge/slot_state.hpp"
#include "bridge/snapshot_diff.hpp"
#include "bridge/sse.hpp"
#include "bridge/tool_optimizer.hpp"
#include "bridge/visual_checkpoint.hpp"
#include "bridge/websocket.hpp"
#include "platform/platform.hpp"

namespace corvane::bridge {

namespace {

const RE2& LocalOriginPattern() {
  static const RE2 pattern(R"(^https?://(?:localhost|127\.0\.0\.1)(?::\d+)?$)");
  return pattern;
}

// The extension's own origin, which the "/api/" routes admit beside local pages.
std::string ExtensionOrigin() {
  std::string id = base::Trim(platform::GetEnv("CORVANE_EXTENSION_ID").value_or(""));
  if (id.empty()) id = defaultExtensionID;
  return "chrome-extension://" + id;
}

// How long a stop waits for journal tasks already started; well within the time serve mode gives the
// whole shutdown.
constexpr auto kJournalTaskWait = std::chrono::seconds(2);

std::size_t ThreadCount() {
  unsigned n = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(n, 2, 4);
}

}  // namespace

ServerImpl::ServerImpl(Config c, base::Logger& l, const ServerSettings& settings)
    : cfg(std::move(c)),
      secretDigest(base::Sha256(cfg.Secret)),
      logger(l),
      link(cfg.Secret, logger, ioc.get_executor(), settings.link, [this] { noteActivity(); }),
      snapshotBaselines(std::make_unique<SnapshotBaselines>()),
      slotState(NewBridgeManagedSlotState()),
      optimizerRegistry(NewSessionOptimizerRegistry()),
      baselineTracker(NewBaselineTracker()),
      httpTimeouts(settings.http),
      sseKeepAlive(settings.sseKeepAlive),
      pool_(std::make_unique<IoPool>(ioc, IoPoolSettings{.maxThreads = ThreadCount()})) {
  if (auto home = platform::HomeDir(); !home) {
    logger.logf("warning: audit journal disabled (home dir unavailable): {}", home.error().message());
  } else if (auto journal = NewAuditJournal(*home / ".corvane" / "audit", base::Now,
                                            [&l = logger](std::string_view line) { l.log(line); });
             !journal) {
    logger.logf("warning: audit journal disabled: {}", journal.error().message());
  } else {
    auditJournal = std::move(*journal);
  }
}

// The network threads run from Start on and stay until the record goes (serve mode keeps calling tools after
// a listener failed).
void ServerImpl::startThreads() {
  if (work_) return;
  work_.emplace(ioc.get_executor());
  pool_->start();
}

ServerImpl::~ServerImpl() {
  if (wsServer_) wsServer_->close();
  if (httpServer_) httpServer_->close();
  // A stream waiting on its queue is woken to end; its task then goes with the pool's queue.
  sseSessions.closeAll();
  work_.reset();
  ioc.stop();
  pool_->stop();
  diskPool.join();
  // No thread runs the context any more. A session that the tasks it still holds let go releases nothing:
  // the record is going. The tasks go now, while all that their destructors reach still stands.
  stateStands_.reset();
  ioc.dropHeldWork();
}

void ServerImpl::releaseSessionState(SseSession& session) {
  std::string sessionID = session.id;
  session.onLetGo = [this, stands = std::weak_ptr<void>(stateStands_), sessionID = std::move(sessionID)] {
    auto held = stands.lock();
    if (!held) return;
    // Runs in a destructor: a release that fails (out of memory for a key) leaves the state as it was.
    try {
      releaseSessionStateNow(sessionID);
    } catch (...) {}
  };
}

void ServerImpl::releaseSessionStateNow(const std::string& sessionID) {
  // Each store under the key it keeps the session by (see where each is written).
  sseSessions.releaseMessageWindow(sessionID);
  if (snapshotBaselines) snapshotBaselines->Release(sessionID);
  if (optimizerRegistry) optimizerRegistry->Release(sessionID);
  if (slotState) slotState->ReleaseCurrentSlot(sessionID);
  if (baselineTracker) baselineTracker->Release(GetVisualSessionKey(kHTTPTransportLabel, sessionID));
}

ServerImpl::JournalTask::JournalTask(ServerImpl& s) : s_(&s) {
  std::lock_guard lock(s.journalTasksMu_);
  ++s.journalTasks_;
}

ServerImpl::JournalTask::~JournalTask() {
  if (s_ == nullptr) return;
  std::lock_guard lock(s_->journalTasksMu_);
  if (--s_->journalTasks_ == 0) s_->journalTasksCv_.notify_all();
}

void ServerImpl::waitJournalTasks(std::chrono::milliseconds bound) {
  std::unique_lock lock(journalTasksMu_);
  journalTasksCv_.wait_for(lock, bound, [this] { return journalTasks_ == 0; });
}

std::size_t ServerImpl::activeSessions() { return sseSessions.count(); }

bool ServerImpl::applyLocalCORS(const Request& req, Response& res) const {
  std::string origin = base::Trim(req.header("Origin"));
  if (!origin.empty()) {
    if (!RE2::FullMatch(origin, LocalOriginPattern())) {
      SetPlainError(res, 403, "forbidden origin");
      return false;
    }
    res.set("Access-Control-Allow-Origin", origin);
    res.set("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    res.set("Access-Control-Allow-Headers", "Content-Type, Authorization");
    res.set("Vary", "Origin");
  }
  if (req.method == "OPTIONS") {
    res.status = 200;
    res.body.clear();
    return false;
  }
  return true;
}

bool ServerImpl::verifyBearerAuth(const Request& req) const {
  std::string_view auth = base::TrimSpace(req.headerView("Authorization"));
  if (auth.size() <= 6 || !auth.starts_with("Bearer ")) return false;
  std::string_view token = base::TrimSpace(auth.substr(7));
  if (token.empty()) return false;
  auto got = base::Sha256(token);
  return base::ConstantTimeEquals(
      std::string_view(reinterpret_cast<const char*>(secretDigest.data()), secretDigest.size()),
      std::string_view(reinterpret_cast<const char*>(got.data()), got.size()));
}

asio::awaitable<void> ServerImpl::handleHealth(HttpExchange& ex) {
  Response res;
  if (!applyLocalCORS(ex.req, res)) {
    co_await ex.send(res);
    co_return;
  }
  if (ex.req.path != "/") {
    SetPlainError(res, 404, "404 page not found");
  } else if (ex.req.method != "GET") {
    SetPlainError(res, 405, "method not allowed");
  } else {
    bool connected = link.extensionConnected();
    std::size_t count = activeSessions();
    base::Json payload = {{"activeSessions", count},
                          {"extensionConnected", connected},
                          {"runtime", kRuntimeLabel},
                          {"source", "bridge-health"},
                          {"timestamp", base::FormatRFC3339(base::Now())},
                          {"version", "4.0.2"}};
    res.status = 200;
    res.set("Content-Type", "application/json");
    if (auto text = base::Write(payload)) res.body = *text + "\n";
  }
  co_await ex.send(res);
}

asio::awaitable<void> ServerImpl::serveApiRoute(HttpExchange& ex, const ApiRoute& route) {
  // Any web page could otherwise drive these routes from the user's browser: only local pages, the
  // extension and callers that send no Origin (the extension's background, tools) are served.
  std::string origin = base::Trim(ex.req.header("Origin"));
  if (!origin.empty() && !RE2::FullMatch(origin, LocalOriginPattern()) && origin != ExtensionOrigin()) {
    co_await ex.send(PlainError(403, "forbidden origin"));
    co_return;
  }
  if (!MethodAllowed(route.contract, ex.req.method)) {
    co_await ex.send(PlainError(405, "method not allowed"));
    co_return;
  }
  std::size_t cap = BodyCap(route.contract);
  if (cap > 0) {
    // One byte past the cap tells the decoder that the body went on.
    if (!co_await ex.readBody(cap == kUncapped ? cap : cap + 1)) {
      // A body whose framing broke is a body that does not decode; a vanished peer gets nothing.
      if (ex.bodyMalformed()) co_await ex.send(BadBody(route.contract, base::Error("invalid request body")));
      co_return;
    }
  }
  if (!route.blocking) {
    co_await ex.send(route.handler(ex.req));
    co_return;
  }
  const Request& req = ex.req;
  Response res = co_await asio::co_spawn(
      diskPool, [&route, &req]() -> asio::awaitable<Response> { co_return route.handler(req); },
      asio::use_awaitable);
  co_await ex.send(std::move(res));
}

base::Status ServerImpl::start(base::StopContext& stop) {
  std::string wsAddr = "127.0.0.1:" + std::to_string(cfg.WSPort);
  std::string httpAddr = "127.0.0.1:" + std::to_string(cfg.HTTPPort);

  // Both ports' connections and the journal's files come out of it.
  platform::RaiseDescriptorLimit();
  startThreads();
  wsServer_ = std::make_unique<HttpServer>(ioc, logger, httpTimeouts,
                                           [this](HttpExchange& ex) { return link.handleWSUpgrade(ex); });
  httpServer_ = std::make_unique<HttpServer>(ioc, logger, httpTimeouts,
                                             [this](HttpExchange& ex) { return handleHealth(ex); });
  wsServer_->onAccept = [this](const std::shared_ptr<HttpConnection>& c) { link.admitConnection(c); };
  wsServer_->onRequest = [this] { noteActivity(); };
  httpServer_->onRequest = [this] { noteActivity(); };
  httpServer_->handle("/sse", [this](HttpExchange& ex) { return handleSSE(ex); });
  httpServer_->handle("/messages", [this](HttpExchange& ex) { return handleMessages(ex); });
  for (const ApiRoute& r : ApiRoutes()) {
    httpServer_->handle(std::string(r.path), [this, &r](HttpExchange& ex) { return serveApiRoute(ex, r); });
  }

  // Shared with callbacks that may run after this function returns (a late stop, a late accept error).
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<base::Error> errors;
    bool stopped = false;
    void push(base::Error e) {
      std::lock_guard lock(mu);
      errors.push_back(std::move(e));
      cv.notify_all();
    }
  };
  auto waiter = std::make_shared<Waiter>();
  auto onEnd = [waiter](const base::Error& e) { waiter->push(e); };

  logger.logf("WebSocket server listening on {}", wsAddr);
  if (auto st = wsServer_->listen("127.0.0.1", cfg.WSPort); !st) {
    waiter->push(base::Error::Wrap("ws listen: ", st.error()));
  } else {
    wsServer_->serve(onEnd);
  }
  logger.logf("MCP HTTP SSE server listening on {}", httpAddr);
  if (auto st = httpServer_->listen("127.0.0.1", cfg.HTTPPort); !st) {
    waiter->push(base::Error::Wrap("http listen: ", st.error()));
  } else {
    httpServer_->serve(onEnd);
    startKeepAlive();
  }

  stop.onStop([waiter] {
    std::lock_guard lock(waiter->mu);
    waiter->stopped = true;
    waiter->cv.notify_all();
  });
  std::optional<base::Error> failure;
  {
    std::unique_lock lock(waiter->mu);
    waiter->cv.wait(lock, [&] { return waiter->stopped || !waiter->errors.empty(); });
    if (!waiter->stopped) failure = waiter->errors.front();
  }
  wsServer_->close();
  httpServer_->close();
  stopKeepAlive();
  waitJournalTasks(kJournalTaskWait);
  if (auditJournal) {
    if (auto st = auditJournal->Close(); !st) {
      logger.logf("warning: failed to close audit journal: {}", st.error().message());
    }
  }
  if (failure) return std::unexpected(*failure);
  return {};
}

std::shared_ptr<Server> Server::New(std::int64_t wsPort, std::int64_t httpPort, std::string secret,
                                    base::Logger& logger, const ServerSettings& settings) {
  std::shared_ptr<Server> s(new Server());
  s->impl_ = std::make_unique<ServerImpl>(Config{wsPort, httpPort, std::move(secret)}, logger, settings);
  return s;
}

Server::~Server() = default;

base::Status Server::Start(base::StopContext& stop) { return impl_->start(stop); }

}  // namespace corvane::bridge
