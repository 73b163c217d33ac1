#include "nativehost/mcp_stdio.hpp"

#include <algorithm>
#include <cassert>
#include <exception>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/text.hpp"
#include "bridge/jsonrpc.hpp"
#include "platform/platform.hpp"

namespace corvane::nativehost {

namespace {

// A line may hold as many bytes as one message of the extension link, not counting its line feed
// and a carriage return before it.
constexpr std::size_t kMaxLine = 33554432;
constexpr std::size_t kReadChunk = 65536;
// Room past this is given back once the line that needed it has been taken. A line that needs more gets
// room for the longest line at once: growing by copies would hold two of it (and the freed smaller rooms).
constexpr std::size_t kKeptRoom = 4 * kReadChunk;
// The most a pending line is read to: one byte past the limit may still be the carriage return before its
// line feed, and one more tells that the line is over the limit.
constexpr std::size_t kMaxPending = kMaxLine + 2;

// One line of the input: its text, or the size of a line over the limit, which was not kept.
struct InputLine {
  std::string text;  // without its line feed and a carriage return before it
  bool discarded = false;
  std::size_t size = 0;  // of a discarded line, counted as the limit counts
};

// Splits the input into lines without ever waiting for more bytes than the peer has sent. Room grows
// as a line's bytes come; a line over the limit is skipped up to its line feed instead of being kept.
class LineReader {
 public:
  explicit LineReader(std::istream& in) : sb_(in.rdbuf()) {}

  // The next line, or none at the end of the input.
  base::Result<std::optional<InputLine>> next() {
    for (;;) {
      if (skipping_) {
        if (auto done = skip()) return done;
      } else {
        std::size_t nl = buf_.find('\n', scanned_);
        if (nl != std::string::npos) return take(nl, nl + 1);
        scanned_ = buf_.size();
        // One byte more than the limit may still be the carriage return before the line feed.
        const std::size_t pending = buf_.size() - start_;
        if (pending > kMaxLine + 1 || (pending == kMaxLine + 1 && buf_.back() != '\r')) {
          startSkipping();
          continue;
        }
        if (eof_) {
          if (pending == 0) return std::optional<InputLine>{};
          return take(buf_.size(), buf_.size());
        }
      }
      if (auto st = fill(); !st) return std::unexpected(st.error());
    }
  }

 private:
  // The line [start_, end) whose next line starts at next.
  std::optional<InputLine> take(std::size_t end, std::size_t next) {
    std::size_t size = end - start_;
    if (size > 0 && buf_[end - 1] == '\r') --size;
    InputLine line;
    if (size > kMaxLine) {
      line.discarded = true;
      line.size = size;
    }
    if (buf_.capacity() > kKeptRoom && (start_ == 0 || line.discarded)) {
      // The room a long line was read into goes with it (a kept line takes it along); what follows
      // it moves to room of its own.
      std::string rest = buf_.substr(next);
      if (!line.discarded) {
        line.text = std::move(buf_);
        line.text.resize(size);
      }
      buf_ = std::move(rest);
      next = 0;
    } else if (!line.discarded) {
      line.text.assign(buf_, start_, size);
    }
    start_ = scanned_ = next;
    if (start_ == buf_.size()) release();
    return line;
  }

  // The pending bytes are over the limit: they are dropped, and so is the rest of the line.
  void startSkipping() {
    skipping_ = true;
    skipped_ = buf_.size() - start_;
    lastCR_ = buf_.back() == '\r';
    release();
  }

  // Drops what has come of a skipped line; the line once its line feed or the end has come.
  std::optional<InputLine> skip() {
    std::size_t nl = buf_.find('\n', start_);
    std::size_t end = nl == std::string::npos ? buf_.size() : nl;
    if (end > start_) {
      skipped_ += end - start_;
      lastCR_ = buf_[end - 1] == '\r';
    }
    if (nl == std::string::npos) {
      release();
      if (!eof_) return std::nullopt;
    } else {
      start_ = scanned_ = nl + 1;
      if (start_ == buf_.size()) release();
    }
    skipping_ = false;
    return InputLine{.discarded = true, .size = skipped_ - (lastCR_ ? 1 : 0)};
  }

  // Nothing is pending: the buffer starts over, without room a long line left behind.
  void release() {
    buf_.clear();
    if (buf_.capacity() > kKeptRoom) std::string().swap(buf_);
    start_ = scanned_ = 0;
  }

  base::Status fill() {
    if (sb_ == nullptr) return base::Fail("read standard input: no input stream");
    if (start_ > 0) {
      buf_.erase(0, start_);
      scanned_ -= start_;
      start_ = 0;
    }
    try {
      // sgetc waits for at least one byte; what is buffered after it can be taken without waiting.
      if (sb_->sgetc() == std::char_traits<char>::eof()) {
        eof_ = true;
        return {};
      }
      std::streamsize avail = std::max<std::streamsize>(sb_->in_avail(), 1);
      // The buffer holds the pending line alone here (none while one is skipped), which is at most one
      // byte short of kMaxPending.
      assert(buf_.size() < kMaxPending);
      std::size_t want = std::min({static_cast<std::size_t>(avail), kReadChunk, kMaxPending - buf_.size()});
      std::size_t old = buf_.size();
      if (old + want > buf_.capacity() && old + want > kKeptRoom) buf_.reserve(kMaxPending);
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
  std::size_t start_ = 0;    // where the pending line begins in buf_
  std::size_t scanned_ = 0;  // buf_ before this holds no line feed of the pending line
  bool eof_ = false;
  bool skipping_ = false;    // the pending line is over the limit: its bytes are counted, not kept
  std::size_t skipped_ = 0;  // bytes of the skipped line so far
  bool lastCR_ = false;      // its last byte so far was a carriage return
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
                                   bridge::BridgeToolExecutor& executor, base::Logger& logger) {
  const std::string sessionID = "stdio-" + std::to_string(platform::ProcessID());
  LineReader reader(in);
  for (;;) {
    auto line = reader.next();
    if (!line) return std::unexpected(line.error());
    if (!*line) return {};
    if (stop.stopped()) return {};
    if ((*line)->discarded) {
      // Skipped like any line that does not parse, which gets no answer either.
      logger.logf("stdio line of {} bytes discarded (limit {} bytes)", (*line)->size, kMaxLine);
      continue;
    }

    std::string_view trimmed = base::TrimSpace((*line)->text);
    if (trimmed.empty()) continue;
    auto message = parseMessage(trimmed);
    if (!message) continue;
    // A long line is not kept while its call runs.
    std::string().swap((*line)->text);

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
