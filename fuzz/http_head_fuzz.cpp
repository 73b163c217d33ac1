// Parse any bytes as a request with the server's own parser set-up: the head, then the body as a
// capped route reads it (chunks and trailers included). Every input is refused or parsed, nothing
// throws, and no stored field is longer than the fields container can hold.
#include <cstdint>
#include <cstdlib>

#include "bridge/http_server.hpp"

namespace {

using namespace corvane::bridge;

void Check(bool ok) {
  if (!ok) std::abort();
}

template <class Parser>
void CheckFields(Parser& parser) {
  for (const auto& f : parser.get()) {
    Check(f.name_string().size() <= kHeaderFieldLimit);
    Check(f.value().size() <= kHeaderFieldLimit);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  RequestParser<http::empty_body> head;
  SetUpRequestParser(head);
  head.eager(false);
  beast::error_code ec;
  std::size_t used = head.put(asio::buffer(data, size), ec);
  if (ec || !head.is_header_done()) return 0;
  CheckFields(head);
  if (head.is_done()) return 0;

  RequestParser<CappedBody> body{std::move(head)};
  body.body_limit(boost::none);
  body.get().body().cap = 4096;
  body.eager(true);
  const std::uint8_t* rest = data + used;
  std::size_t left = size - used;
  while (left > 0 && !body.is_done()) {
    std::size_t n = body.put(asio::buffer(rest, left), ec);
    if (ec == http::error::need_more) break;
    if (ec) return 0;
    rest += n;
    left -= n;
    if (n == 0) break;
  }
  Check(body.get().body().data.size() <= 4096);
  CheckFields(body);
  return 0;
}
