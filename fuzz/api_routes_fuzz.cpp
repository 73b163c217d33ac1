// Every "/api/" route through the route table, as the server calls it once the body is read: the
// first byte picks the route (in table order), the rest is the body. The log-file routes work on a
// data directory under a temporary home that holds a few journal files, laid anew before each call.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "bridge/http.hpp"
#include "fuzz_support.hpp"

namespace {

using namespace corvane;
using fuzz::Check;

void LayJournalFiles(const std::filesystem::path& home) {
  const auto dir = home / ".corvane" / "audit";
  std::filesystem::create_directories(dir);
  auto put = [&](const char* name, std::string_view text) {
    std::ofstream(dir / name, std::ios::binary | std::ios::trunc) << text;
  };
  put("audit.jsonl", "{\"tool\":\"corvane_click\",\"ok\":true}\n\n{\"tool\":\"corvane_type\"}\n");
  put("audit.jsonl.2025-03-05T16-07-09Z", "{\"tool\":\"corvane_snapshot\"}\n");
  put("broken.jsonl", "{\"tool\":1}\n{not json\n");
}

std::string_view MediaType(std::string_view contentType) {
  return contentType.substr(0, contentType.find(';'));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& home = fuzz::TempHome();
  if (size == 0) return 0;
  const auto& routes = bridge::ApiRoutes();
  const bridge::ApiRoute& route = routes[data[0] % routes.size()];

  bridge::Request req;
  req.method = route.contract == bridge::Contract::Get ? "GET" : "POST";
  Check(bridge::MethodAllowed(route.contract, req.method));
  req.path = req.target = std::string(route.path);
  req.remoteAddress = "127.0.0.1";
  if (bridge::BodyCap(route.contract) != 0)
    req.body.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (route.blocking) LayJournalFiles(home);

  bridge::Response res = route.handler(req);
  Check(res.status >= 200 && res.status < 600);
  // A JSON answer is one JSON value and a line feed (or nothing, when it could not be encoded).
  if (MediaType(res.get("Content-Type")) == "application/json" && !res.body.empty()) {
    Check(res.body.back() == '\n');
    Check(base::IsValidJSON(std::string_view(res.body).substr(0, res.body.size() - 1)));
  }
  return 0;
}
