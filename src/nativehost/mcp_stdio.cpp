#include "nativehost/mcp_stdio.hpp"

#include <algorithm>
#include <exception>
#include <istream>
#include <optional>
#include <ostream>
#include <string>

#include "base/json.hpp"
#include "base/text.hpp"
#include "bridge/jsonrpc.hpp"
#include "platform/platform.hpp"

namespace corvane::nativehost {

namespace {

// A line together with its line feed must fit into this many bytes.
constexpr std::size_t kMaxLine = 1048576;
constexpr std::size_t kReadChunk = 65536;

// Splits the input into lines without ever waiting for more bytes than the peer has sent.
class LineReader {
 public:
  explicit LineReader(std::istream& in) : sb_(in.rdbuf()) {}

  // The next line without its line feed (and a carriage return before it), or none at the end.
  base::Result<std::optional<std::string>> next() {
    for (;;) {
      std::size_t nl = buf_.find('\n', scanned_);
      if (nl != std::string::npos) {
        if (nl + 1 > kMaxLine) return tooLong();
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        scanned_ = 0;
        return dropCR(std::move(line));
      }
      scanned_ = buf_.size();
      if (buf_.size() >= kMaxLine) return tooLong();
      if (eof_) {
        if (buf_.empty()) return std::optional<std::string>{};
        std::string line = std::move(buf_);
        buf_.clear();
        scanned_ = 0;
        return dropCR(std::move(line));
      }
      if (auto st = fill(); !st) return std::unexpected(st.error());
    }
  }

 private:
  static std::optional<std::string> dropCR(std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }
  static base::Result<std::optional<std::string>> tooLong() {
    return base::Fail("read standard input: line too long (limit " + std::to_string(kMaxLine - 1) +
                      " bytes)");
  }

  base::Status fill() {
    if (sb_ == nullptr) return base::Fail("read standard input: no input stream");
    try {
      // sgetc waits for at least one byte; what is buffered after it can be taken without waiting.
      if (sb_->sgetc() == std::char_traits<char>::eof()) {
        eof_ = true;
        return {};
      }
      std::streamsize avail = std::max<std::streamsize>(sb_->in_avail(), 1);
      std::size_t want = std::min<std::size_t>(static_cast<std::size_t>(avail), kReadChunk);
      std::size_t old = buf_.size();
      buf_.resize(old + want);
      std::streamsize got = sb_->sgetn(buf_.data() + old, static_cast<std::streamsize>(want));
      buf_.resize(old + static_cast<std::size_t>(std::max<std::streamsize>(got, 0)));
      return {};
    } catch (const std::exception& e) {
      return base::Fail(std::string("read standard input: ") + e.what());
    }
  }

  std::streambuf* sb_;
  std::string buf_;
  std::size_t scanned_ = 0;  // bytes of buf_ known to hold no line feed
  bool eof_ = false;
};

base::Status writeJSONLine(std::ostream& out, const base::Json& message) {
  auto text = base::Write(message);
  if (!text) return std::unexpected(text.error());
  std::string line = std::move(*text);
  line += '\n';
  out.write(line.data(), static_cast<std::streamsize>(line.size()));
  out.flush();
  if (!out) return base::Fail("write standard output: write failed");
  return {};
}

// The line as one JSON object (null counts as an object without keys); none for anything else.
std::optional<base::Json> parseMessage(std::string_view line) {
  if (!base::IsValidJSON(line)) return std::nullopt;
  auto parsed = base::ParseJSON(line);
  if (!parsed) return std::nullopt;
  if (parsed->is_null()) return base::Json::object();
  if (!parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

base::Status RunMCPStdioWithBridge(base::StopContext& stop, std::istream& in, std::ostream& out,
                                   bridge::BridgeToolExecutor& executor, base::Logger& /*logger*/) {
  const std::string sessionID = "stdio-" + std::to_string(platform::ProcessID());
  LineReader reader(in);
  for (;;) {
    auto line = reader.next();
    if (!line) return std::unexpected(line.error());
    if (!*line) return {};
    if (stop.stopped()) return {};

    std::string_view trimmed = base::TrimSpace(**line);
    if (trimmed.empty()) continue;
    auto message = parseMessage(trimmed);
    if (!message) continue;

    std::string method;
    if (auto it = message->find("method"); it != message->end() && it->is_string())
      method = it->get<std::string>();
    auto idIt = message->find("id");
    const bool hasID = idIt != message->end();
    const base::Json id = hasID ? *idIt : base::Json();
    base::Json params;
    if (auto it = message->find("params"); it != message->end()) params = *it;

    bridge::McpStep step = bridge::DispatchMCPMethod(bridge::kStdioDialect, method, hasID, id, params);
    base::Json reply;
    switch (step.kind) {
      case bridge::McpStep::Silent: continue;
      case bridge::McpStep::Result:
      case bridge::McpStep::Error: reply = std::move(step.message); break;
      case bridge::McpStep::ToolCall: {
        // Every failed call is -32000 with the error's text over this transport.
        auto result = executor.ExecuteToolForStdio(stop, step.toolName, step.arguments, sessionID);
        reply = result ? bridge::RpcResult(id, std::move(*result))
                       : bridge::RpcError(id, -32000, result.error().message());
        break;
      }
    }
    if (auto st = writeJSONLine(out, reply); !st) return st;
  }
}

}  // namespace corvane::nativehost
