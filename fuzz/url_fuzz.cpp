// Parses any text as a URL reference; what parsed must agree with itself: the decoded parts are the
// raw parts decoded, the port is digits, and the host's parts come back out of it.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/url.hpp"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool AllDigits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane::base;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto u = ParseURL(in)) {
    auto path = PercentDecode(u->rawPath);
    Check(path && *path == u->path);
    if (u->hasFragment) {
      auto fragment = PercentDecode(u->rawFragment);
      Check(fragment && *fragment == u->fragment);
    } else {
      Check(u->fragment.empty() && u->rawFragment.empty());
    }
    Check(u->rawQuery.find('#') == std::string::npos);
    Check(!u->forceQuery || u->rawQuery.empty());
    Check(u->opaque.empty() || (!u->scheme.empty() && !u->hasAuthority));
    Check(u->hasUser || (u->username.empty() && !u->hasPassword));
    std::string port = u->port();
    Check(AllDigits(port));
    std::string hostname = u->hostname();
    Check(hostname.size() <= u->host.size());
    if (!port.empty()) Check(u->host.ends_with(":" + port));
  } else {
    Check(!u.error().message().empty());
  }
  for (bool plus : {false, true}) {
    if (auto decoded = PercentDecode(in, plus)) Check(decoded->size() <= in.size());
  }
  return 0;
}
