#pragma once
// A stand-in for the browser extension on the link: a WebSocket client with a thread of its own
// that sends a signed hello, checks every request's signature against the canonical payload and
// answers by the test's script. All calls are made from the test's thread and never block past
// their time-out.
//
//   FakeExtension ext(secret);
//   ASSERT_TRUE(ext.connectWithHello(wsPort));
//   ext.onAction("clickElement", FakeReply::Result(R"({"success":true,"clicked":true})"));
//   ... drive a tool call ...
//   ASSERT_TRUE(ext.waitForRequests(1));
//   EXPECT_TRUE(ext.requests()[0].signatureValid);
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace corvane::e2e {

// How the fake answers one request.
struct FakeReply {
  enum class IdForm { Integer, Fractional, Quoted };  // "id": 7, 7.0 or "7"

  std::string result = R"({"success":true})";  // the raw "result" text, sent as is; empty leaves it out
  std::chrono::milliseconds delay{0};          // before the reply goes out
  bool answer = true;                          // false: the request is never answered
  bool badSignature = false;                   // signed with another secret
  IdForm idForm = IdForm::Integer;             // the signature always covers the integer id

  static FakeReply Result(std::string json);
  static FakeReply NoAnswer();
  // The failure older extensions report when a request names a session they cannot route.
  static FakeReply SessionCompatError();
};

// One request as the fake received it.
struct ReceivedRequest {
  std::int64_t id = 0;
  std::string action;
  base::Json params;            // integers stay integers
  std::string raw;              // the frame as it arrived
  bool signatureValid = false;  // against the canonical payload, the fake's secret and its clock
};

// How the connection ended.
struct CloseInfo {
  int code = 0;  // the close frame's status; 0 when none arrived
  std::string reason;
  std::string error;  // how the last read ended
};

class FakeExtension {
 public:
  // Chooses the reply for each request; called on the fake's thread.
  using Script = std::function<FakeReply(const ReceivedRequest&)>;

  struct Hello {
    std::optional<std::string> secret;      // default: the fake's own
    std::optional<std::int64_t> timestamp;  // default: now (ms since the epoch)
    std::string agent = "fake-extension";
    std::string version = "0.0.0-test";
  };

  explicit FakeExtension(std::string secret);
  ~FakeExtension();
  FakeExtension(const FakeExtension&) = delete;
  FakeExtension& operator=(const FakeExtension&) = delete;

  // Opens ws://127.0.0.1:port/ (once per fake), retrying until the port listens or the time runs out.
  base::Status connect(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  base::Status sendHello(const Hello& hello);
  base::Status sendHello() { return sendHello(Hello{}); }
  base::Status connectWithHello(std::uint16_t port) {
    auto st = connect(port);
    return st ? sendHello() : st;
  }
  base::Status sendHeartbeat(bool validSignature = true);
  // The texts of a signed hello and heartbeat, for peers that speak the link by hand.
  static std::string HelloText(std::string_view secret, const Hello& hello);
  static std::string HeartbeatText(std::string_view secret, bool validSignature);
  // Any text message, as is (junk, a second hello, an oversized message).
  base::Status sendText(std::string text);

  // The reply to each request: the script when one is set, else the action's reply, else success.
  void setScript(Script script);
  void onAction(std::string action, FakeReply reply);
  // Sends every message straight back unread (a plain echo peer, for comparisons).
  void setEcho(bool on);

  std::vector<ReceivedRequest> requests() const;
  bool waitForRequests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // The end of the connection, once the server or the network ended it.
  std::optional<CloseInfo> waitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool isOpen() const;
  // Closes from the fake's side (status 1000) and waits for the end.
  void close();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace corvane::e2e
