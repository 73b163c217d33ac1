#pragma once
// The extension's own probes of a local core: reading the SSE text it received, finding the session
// id in the endpoint event, judging a live ping reply and a health payload, and wording a failed
// health check. Stateless; nothing here opens a connection.
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.hpp"

namespace corvane::bridge {

struct SSEEvent {
  std::string event;  // "message" when the block names none
  std::string data;   // the block's data lines joined by LF
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("event", &SSEEvent::event), base::Field("data", &SSEEvent::data)};
  }
  bool operator==(const SSEEvent&) const = default;
};

struct ParsedSSEBuffer {
  std::vector<SSEEvent> events;
  std::string remaining;  // the text after the last blank line, possibly an incomplete block
};

ParsedSSEBuffer ParseSSEBuffer(std::string_view buffer);

// The first "sessionId=" followed by 32 hex digits (any case), as written; none without a match.
std::optional<std::string> ExtractMCPSessionID(std::string_view endpointData);

// The error text of a failed ping reply; empty when the reply is good. `reply` is null when absent.
std::string ValidateMCPPingResponse(const base::Json& reply);
// The user-facing text for the "error" of a failed health probe.
std::string BuildMCPHealthErrorMessage(const base::Json& request);
// True when the payload has the shape of a running local bridge's health answer.
bool IsCorvaneHealthPayload(const base::Json& payload);

// How long the extension's preflight probe waits for an already running local server.
inline constexpr int kPreflightProbeTimeoutMs = 750;

struct DetectExistingBridgeResult {
  bool running = false;
  std::string reason;
  base::JsonObject payload;
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("running", &DetectExistingBridgeResult::running),
                      base::Field("reason", &DetectExistingBridgeResult::reason),
                      base::OmitEmpty("payload", &DetectExistingBridgeResult::payload)};
  }
};

// ---- "/api/mcp/" and "/api/preflight/" endpoints ----

struct ParseSSERequest {
  std::string buffer;
  static constexpr auto jsonFields() { return std::tuple{base::Field("buffer", &ParseSSERequest::buffer)}; }
};
struct ParseSSEAnswer {
  std::vector<SSEEvent> events;
  std::string remaining;
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("events", &ParseSSEAnswer::events),
                      base::Field("remaining", &ParseSSEAnswer::remaining)};
  }
};
ParseSSEAnswer handleParseSSE(const ParseSSERequest& request);

struct ExtractSessionIDRequest {
  std::string endpointData;
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("endpointData", &ExtractSessionIDRequest::endpointData)};
  }
};
struct ExtractSessionIDAnswer {
  std::optional<std::string> sessionId;
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("sessionId", &ExtractSessionIDAnswer::sessionId)};
  }
};
ExtractSessionIDAnswer handleExtractMCPSessionID(const ExtractSessionIDRequest& request);

struct ValidatePingAnswer {
  bool valid = false;
  std::string error;
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("valid", &ValidatePingAnswer::valid),
                      base::OmitEmpty("error", &ValidatePingAnswer::error)};
  }
};
ValidatePingAnswer handleValidateMCPPing(const base::JsonObject& reply);

struct HealthErrorMessageAnswer {
  std::string message;
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("message", &HealthErrorMessageAnswer::message)};
  }
};
HealthErrorMessageAnswer handleMCPHealthErrorMessage(const base::JsonObject& request);

struct ValidateHealthAnswer {
  bool valid = false;
  DetectExistingBridgeResult result;
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("valid", &ValidateHealthAnswer::valid),
                      base::Field("result", &ValidateHealthAnswer::result)};
  }
};
ValidateHealthAnswer handleValidateHealthPayload(const base::JsonObject& payload);

struct PreflightConfigAnswer {
  int timeoutMs = kPreflightProbeTimeoutMs;
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("timeoutMs", &PreflightConfigAnswer::timeoutMs)};
  }
};
PreflightConfigAnswer handlePreflightConfig();

}  // namespace corvane::bridge
