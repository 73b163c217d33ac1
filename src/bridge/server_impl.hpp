#pragma once
// The server record's inside: its shared state and the methods that the transport files, the
// extension link and the tool-call road implement. Asio only; Beast stays in the transport files.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/json.hpp"
#include "base/logger.hpp"
#include "base/string_map.hpp"
#include "bridge/http.hpp"
#include "bridge/io_pool.hpp"
#include "bridge/rate_limit_api.hpp"
#include "bridge/server.hpp"
#include "bridge/sse.hpp"
#include "bridge/tool_call.hpp"
#include "bridge/websocket.hpp"

namespace corvane::bridge {

class HttpExchange;
class HttpServer;
class SseSession;  // one MCP SSE session
class PostAck;     // the 202 of a posted message
struct PostedMessage;
class SnapshotBaselines;
class BridgeManagedSlotState;
class SessionOptimizerRegistry;
class BaselineTracker;
class AuditJournal;

// The label of the HTTP transport in journal entries and visual-checkpoint keys ("stdio" is the other).
inline constexpr std::string_view kHTTPTransportLabel = "sse";

class ServerImpl {
 public:
  ServerImpl(Config cfg, base::Logger& logger, const ServerSettings& settings = {});
  ~ServerImpl();
  ServerImpl(const ServerImpl&) = delete;
  ServerImpl& operator=(const ServerImpl&) = delete;

  const Config cfg;
  // The secret's digest, which every bearer token's digest is compared with.
  const std::array<std::uint8_t, 32> secretDigest;
  base::Logger& logger;

  // The network context. It outlives every part of the record that holds its objects, so what it still
  // holds when the record goes (a task dropped unrun) is dropped first, by the record's destructor: such a
  // task's destructor may use any part of the record.
  class NetworkContext : public boost::asio::io_context {
   public:
    // Destroys every handler and task the context still holds. Only once no thread runs it.
    void dropHeldWork() { shutdown(); }
  };
  NetworkContext ioc;
  // Work that waits on the disk (log-file routes), kept off the network threads.
  boost::asio::thread_pool diskPool{2};

  // The extension link (websocket.cpp): its port's handler and the tool calls' road to the extension.
  ExtensionLink link;

  // MCP SSE sessions: the open ones by id, and each one's posted-message window.
  SseSessionRegistry sseSessions;

  // Tool-call state of the catalogue side; each part has a lock of its own.
  std::unique_ptr<SnapshotBaselines> snapshotBaselines;  // last page snapshot per session
  std::unique_ptr<BridgeManagedSlotState> slotState;
  std::unique_ptr<SessionOptimizerRegistry> optimizerRegistry;
  std::unique_ptr<BaselineTracker> baselineTracker;

  // The action journal; none when it could not be opened (entries are then only logged).
  std::unique_ptr<AuditJournal> auditJournal;

  // ---- Per-session state (server.cpp) ----
  // Called where an ended stream's session leaves the table. What the tool-call state keeps under the
  // session's id (its message window, snapshot baseline, optimizer, current slot and checkpoint pages) goes
  // once the session is let go: at once when nothing else holds it, else when the last call still running
  // for it ends, so that what such a call writes goes too. Owner keys' and the stdio session's state stay.
  void releaseSessionState(SseSession& session);
  // The release itself, for a session id that nothing uses any more.
  void releaseSessionStateNow(const std::string& sessionID);

  // ---- HTTP port: "/" and the shared checks (server.cpp) ----
  boost::asio::awaitable<void> handleHealth(HttpExchange& ex);
  boost::asio::awaitable<void> serveApiRoute(HttpExchange& ex, const ApiRoute& route);
  // False when the check has answered the request (the answer is in res).
  bool applyLocalCORS(const Request& req, Response& res) const;
  bool verifyBearerAuth(const Request& req) const;

  // The HTTP servers' waits for a silent peer (both ports), read when they start.
  const HttpTimeouts httpTimeouts;

  // ---- MCP over HTTP with SSE (sse.cpp) ----
  boost::asio::awaitable<void> handleSSE(HttpExchange& ex);
  boost::asio::awaitable<void> handleMessages(HttpExchange& ex);
  std::size_t activeSessions();
  // Dispatches one posted message; runs in a task of its own. The ack, when given, is sent before the
  // message's first answer.
  boost::asio::awaitable<void> handleMCPMessage(std::shared_ptr<SseSession> session, base::Json id,
                                                std::string method, base::Json params,
                                                std::shared_ptr<PostAck> ack = nullptr);
  void spawnMCPMessage(HttpExchange& ex, std::shared_ptr<SseSession> session, PostedMessage message,
                       std::shared_ptr<PostAck> ack);
  // Queue a JSON-RPC answer on the session's stream without blocking (a full queue drops it).
  void sendSSEResponse(SseSession& session, const base::Json& id, base::Json result);
  // A result of one text item, written without building its document.
  void sendSSETextResult(SseSession& session, const base::Json& id, std::string text);
  // A screenshot's answer whose image is the plain text at [at, at + size) of the reply, of that media type,
  // which the queued message then holds: the image is neither copied nor written again.
  void sendSSEImageResult(SseSession& session, const base::Json& id, std::string reply, std::size_t at,
                          std::size_t size, std::string_view mimeType, std::string_view caption);
  void sendSSEError(SseSession& session, const base::Json& id, int code, std::string message);
  // Encodes one whole message and queues it; `what` names it in the log line of a full queue.
  void offerSSE(SseSession& session, const base::Json& message, std::string_view what);
  // The same for a message the queue may take over, whose long texts then go out from where they lie.
  void offerSSE(SseSession& session, base::Json&& message, std::string_view what);
  // Queues a message written in pieces that point into keep, which the queue then holds.
  void offerSpliced(SseSession& session, base::Result<base::SplicedJSON> written, base::Json keep,
                    std::string_view what);
  void refusedSSE(SseSession& session, std::string_view what);  // logs why a message was dropped
  // One sweep for every open stream, not a timer each: a stream that has sent nothing for the keep-alive
  // interval gets the keep-alive comment. Started with the listeners, stopped with them.
  void startKeepAlive();
  void stopKeepAlive();
  const std::chrono::milliseconds sseKeepAlive;

  // ---- The tool-call road (tool_call.cpp): one road, two thin transport ends ----
  boost::asio::awaitable<void> executeToolCall(std::shared_ptr<SseSession> session, base::Json requestID,
                                               std::string toolName, base::Json arguments,
                                               std::string sessionID, std::shared_ptr<PostAck> ack = nullptr);
  boost::asio::awaitable<base::Result<base::Json>> executeToolForStdio(std::string toolName,
                                                                       base::Json arguments,
                                                                       std::string sessionID);
  // The journal hook; runs in a task of its own after every call of a known tool.
  void writeAuditEntry(AuditCall call);
  // A journal task that was started and has not yet written (the stdio twin's, which runs after its
  // answer): a clean stop lets it write before the journal closes, so that an answered call's entry is
  // neither lost with the pool's queue nor written after the close, where it would land in the day's
  // first file. Held by the task; let go when the task ends or is dropped unrun.
  class JournalTask {
   public:
    explicit JournalTask(ServerImpl& s);
    JournalTask(JournalTask&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    JournalTask& operator=(JournalTask&&) = delete;
    ~JournalTask();

   private:
    ServerImpl* s_;
  };
  // Waits, at most `bound`, until no journal task is left.
  void waitJournalTasks(std::chrono::milliseconds bound);

  // ---- Serving ----
  base::Status start(base::StopContext& stop);
  // The network threads: started by start(), or by a user of the record that never listens (the fuzz
  // targets); they run until the record goes. Called by one thread.
  void startThreads();
  // Work has come in (a request, a message from the extension, a call over stdio): the pool watches
  // whether it waits for a thread. Any thread, before or after the threads start.
  void noteActivity() { pool_->noteActivity(); }

 private:
  // Held while the state that sessions are released from stands; a session let go after it went (as the
  // record is destroyed) releases nothing.
  std::shared_ptr<void> stateStands_ = std::make_shared<bool>(true);
  std::mutex journalTasksMu_;
  std::condition_variable journalTasksCv_;
  std::size_t journalTasks_ = 0;  // journalTasksMu_
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  // Built with the record, before any thread that notes activity exists (serve mode calls tools from its
  // main thread while another one starts the server); startThreads() only starts it.
  const std::unique_ptr<IoPool> pool_;
  std::unique_ptr<HttpServer> wsServer_;
  std::unique_ptr<HttpServer> httpServer_;
  boost::asio::awaitable<void> keepStreamsAlive();
  // The sweep's timer and its flag belong to this strand.
  boost::asio::strand<boost::asio::io_context::executor_type> keepAliveStrand_{ioc.get_executor()};
  boost::asio::steady_timer keepAliveTimer_{keepAliveStrand_};
  bool keepAliveStopped_ = false;
};

}  // namespace corvane::bridge
