/*
 * Reads what a live MCP server sends back. ParseSSEBuffer cuts a Server-Sent Events buffer into
 * complete events and keeps the unfinished tail for the next read. ExtractMCPSessionID pulls the
 * session id out of an endpoint event, and the ping and health checks turn replies into failure
 * messages, where an empty message means success. The handle functions wrap each check in its
 * answer type.
 */
#include "bridge/mcp.hpp"

#include <re2/re2.h>

#include "base/text.hpp"

namespace corvane::bridge {
namespace {

// Case-insensitive, and it captures exactly 32 hex characters after the key.
constexpr std::string_view kSessionIDPattern = "(?i)sessionId=([a-f0-9]{32})";

const RE2& SessionIDPattern() {
  // A function-local static, so the pattern is compiled once on first use, and that first use is
  // thread-safe.
  static const RE2 re(kSessionIDPattern);
  return re;
}

const base::Json* Member(const base::Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The member's text, or empty when it is missing or not a text.
std::string_view TextMember(const base::Json& object, const char* key) {
  const base::Json* v = Member(object, key);
  if (v == nullptr || !v->is_string()) return {};
  return v->get_ref<const std::string&>();
}

// The reply text of one tool-result item reported a failure: its message, else empty.
std::string ItemFailure(const base::Json& item) {
  const base::Json* type = Member(item, "type");
  const base::Json* text = Member(item, "text");
  if (type == nullptr || *type != "text" || text == nullptr || !text->is_string()) return {};
  const auto& raw = text->get_ref<const std::string&>();
  // Text that is not JSON, or is not an object, counts as no failure.
  if (!base::IsValidJSON(raw)) return {};
  auto parsed = base::ParseJSON(raw);
  if (!parsed || !parsed->is_object()) return {};
  const base::Json* success = Member(*parsed, "success");
  // Only an explicit boolean false is a failure; a missing, non-boolean or true success is not.
  if (success == nullptr || !success->is_boolean() || success->get<bool>()) return {};
  std::string_view error = TextMember(*parsed, "error");
  return error.empty() ? std::string("Live MCP ping reported an error.") : std::string(error);
}

}  // namespace

ParsedSSEBuffer ParseSSEBuffer(std::string_view buffer) {
  // Lines ending in CRLF are normalized first so that a blank line is always "\n\n".
  const std::string normalized = base::ReplaceAll(buffer, "\r\n", "\n");
  std::vector<std::string> blocks = base::Split(normalized, "\n\n");
  ParsedSSEBuffer out;
  if (blocks.empty()) return out;
  // The piece after the last blank line may be an unfinished event, so it is kept, not parsed. For
  // example, "data: a\n\ndata: b" yields one event "a" and remaining "data: b".
  out.remaining = std::move(blocks.back());
  blocks.pop_back();
  for (const auto& block : blocks) {
    std::string event = "message";
    std::vector<std::string> data;
    for (const auto& line : base::Split(block, "\n")) {
      std::string_view l = line;
      if (base::HasPrefix(l, "event:")) {
        std::string_view name = base::TrimSpace(l.substr(6));
        // An event line with an empty name keeps the default "message".
        if (!name.empty()) event = std::string(name);
      } else if (base::HasPrefix(l, "data:")) {
        std::string_view rest = l.substr(5);
        // Strips every leading space, not just one; a line of only spaces yields an empty data
        // line.
        rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
        data.emplace_back(rest);
      }
    }
    // Blocks with no data line, such as comments, produce no event. Several data lines are joined
    // with newlines.
    if (!data.empty()) out.events.push_back({std::move(event), base::Join(data, "\n")});
  }
  return out;
}

std::optional<std::string> ExtractMCPSessionID(std::string_view endpointData) {
  std::string id;
  if (!RE2::PartialMatch(endpointData, SessionIDPattern(), &id)) return std::nullopt;
  return id;
}

std::string ValidateMCPPingResponse(const base::Json& reply) {
  // An error member wins over any result.
  if (const base::Json* error = Member(reply, "error")) {
    std::string_view message = TextMember(*error, "message");
    return message.empty() ? std::string("Live MCP ping failed.") : std::string(message);
  }
  const base::Json* result = Member(reply, "result");
  const base::Json* content = result != nullptr ? Member(*result, "content") : nullptr;
  // A reply with no content array is taken as a pass.
  if (content == nullptr || !content->is_array()) return {};
  for (const auto& item : *content) {
    std::string failure = ItemFailure(item);
    if (!failure.empty()) return failure;
  }
  return {};
}

std::string BuildMCPHealthErrorMessage(const base::Json& request) {
  std::string_view error = TextMember(request, "error");
  if (error == "timeout") return "Local bridge health check timed out. Start Corvane bridge and retry.";
  if (base::HasPrefix(error, "http_")) {
    // For example, "http_503" becomes "returned HTTP 503."
    return "Local bridge health check returned HTTP " + std::string(error.substr(5)) +
           ". Start Corvane bridge and retry.";
  }
  return "Local bridge health endpoint is unreachable. Start Corvane bridge and retry.";
}

bool IsCorvaneHealthPayload(const base::Json& payload) {
  const base::Json* status = Member(payload, "status");
  const base::Json* connected = Member(payload, "extensionConnected");
  const base::Json* sessions = Member(payload, "activeSessions");
  // Checks the value of status and the types of the other two members only.
  return status != nullptr && *status == "ok" && connected != nullptr && connected->is_boolean() &&
         sessions != nullptr && sessions->is_number();
}

ParseSSEAnswer handleParseSSE(const ParseSSERequest& request) {
  ParsedSSEBuffer parsed = ParseSSEBuffer(request.buffer);
  return {std::move(parsed.events), std::move(parsed.remaining)};
}

ExtractSessionIDAnswer handleExtractMCPSessionID(const ExtractSessionIDRequest& request) {
  return {ExtractMCPSessionID(request.endpointData)};
}

ValidatePingAnswer handleValidateMCPPing(const base::JsonObject& reply) {
  std::string error = ValidateMCPPingResponse(reply.value);
  // ok is true exactly when no failure message was found.
  return {error.empty(), std::move(error)};
}

HealthErrorMessageAnswer handleMCPHealthErrorMessage(const base::JsonObject& request) {
  return {BuildMCPHealthErrorMessage(request.value)};
}

ValidateHealthAnswer handleValidateHealthPayload(const base::JsonObject& payload) {
  const bool running = IsCorvaneHealthPayload(payload.value);
  return {running,
          {running,
           running ? "health payload matches Corvane shape" : "payload does not match Corvane health shape",
           {}}};
}

// Returns a default-constructed answer; nothing is checked.
PreflightConfigAnswer handlePreflightConfig() { return {}; }

}  // namespace corvane::bridge
