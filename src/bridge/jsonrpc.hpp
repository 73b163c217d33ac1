#pragma once
// The MCP envelope both transports share: the method table and the result and error messages.
// A transport only carries what this builds (an SSE event or a line on standard output).
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace corvane::bridge {

// Where the two transports answer differently; everything else is the same.
struct McpDialect {
  std::string_view serverVersion;  // "serverInfo"."version" of the "initialize" result
  bool servesWithoutID;            // "tools/call" and "tools/list" are served without an id
};
inline constexpr McpDialect kHTTPDialect{"3.1.0", true};
inline constexpr McpDialect kStdioDialect{"4.0.0", false};

// {"id", "jsonrpc": "2.0", "result"}.
base::Json RpcResult(const base::Json& id, base::Json result);
// The written result message whose result is {"content": [one text item]}: the bytes of RpcResult with that
// result, without building the document.
base::Result<std::string> WriteRpcTextResult(const base::Json& id, std::string_view text);
// The written result message whose result is {"content": [an image item, then a text item]} (a screenshot's
// answer): the bytes of RpcResult with that result. The image's base64 is a plain text (IsPlainText), spliced
// in where it lies when it has at least minPiece bytes; nothing else is spliced.
base::Result<base::SplicedJSON> WriteRpcImageResult(const base::Json& id, std::string_view plainData,
                                                    std::string_view mimeType, std::string_view caption,
                                                    std::size_t minPiece);
// {"error": {"code", "message"}, "id", "jsonrpc": "2.0"}.
base::Json RpcError(const base::Json& id, int code, std::string message);

// What one message asks of the transport.
struct McpStep {
  enum Kind { Silent, Result, Error, ToolCall };
  Kind kind = Silent;
  base::Json message;  // the whole answer for Result and Error
  // For ToolCall: params.name when it is a text, params.arguments when it is an object (else null).
  std::string toolName;
  base::Json arguments;
};

// The method table. `hasID` is the transport's own reading of the id (over HTTP null is no id).
McpStep DispatchMCPMethod(const McpDialect& dialect, std::string_view method, bool hasID,
                          const base::Json& id, const base::Json& params);

}  // namespace corvane::bridge
