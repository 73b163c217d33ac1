#pragma once
// Pieces of the tool-call road that are computations of their own.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace corvane::bridge {

class BridgeManagedSlotState;

// What the journal hook receives for one finished call of a known tool.
struct AuditCall {
  std::string toolName;
  base::Json arguments;               // as received (null when none)
  std::optional<std::string> result;  // the raw "result" member, when there was one
  std::optional<std::string> error;   // the error's own text, never the normalised one
  std::int64_t durationMs = 0;
  std::string sessionID;
  std::string source;  // the transport label
};

// The argument "slotOwnerKey", else "ownerKey", each only when a text with something after trimming.
std::string resolveSlotOwnerKeyFromArgs(const base::Json& arguments);
// After a slot tool's reply: remembers the slot and makes it the session's current one.
void syncBridgeManagedSlotState(BridgeManagedSlotState* slotState, std::string_view toolName,
                                std::string_view rawResult, std::string_view sessionID);
// The MCP result of a screenshot reply: an image and a text item, or the raw result as one text item. It
// takes the result over: the image's text is cut out of it without a copy.
base::Json buildScreenshotResult(std::string rawResult);
// The same for a result that lies in `reply` at [at, at + size), where reply was validated whole with the
// index given: it is read without scanning it again, and the image's text is cut out of the reply.
base::Json buildScreenshotResult(std::string reply, std::size_t at, std::size_t size,
                                 const base::TextIndex& index);

}  // namespace corvane::bridge
