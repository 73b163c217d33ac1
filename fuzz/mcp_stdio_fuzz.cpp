// The MCP line loop over standard input and output, fed any lines, with no extension connected
// (see server_fixture.hpp): every answer is one JSON-RPC line, and there is never more than one per
// line read.
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/stop.hpp"
#include "nativehost/mcp_stdio.hpp"
#include "server_fixture.hpp"

namespace {

using namespace corvane;
using fuzz::Check;

std::size_t CountLines(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += c == '\n';
  return n + (!s.empty() && s.back() != '\n');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bridge::Server& server = fuzz::FuzzServer();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::istringstream in{std::string(text)};
  std::ostringstream out;
  base::StopContext stop;
  auto status = nativehost::RunMCPStdioWithBridge(stop, in, out, server, fuzz::QuietLogger());
  Check(status.has_value());

  std::string written = out.str();
  Check(written.empty() || written.back() == '\n');
  Check(CountLines(written) <= CountLines(text));
  std::string_view rest = written;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    Check(base::IsValidJSON(line));
    auto reply = base::ParseJSON(line);
    Check(reply && reply->is_object() && reply->contains("id"));
    Check(reply->value("jsonrpc", "") == "2.0");
    Check(reply->contains("result") != reply->contains("error"));
  }
  return 0;
}
