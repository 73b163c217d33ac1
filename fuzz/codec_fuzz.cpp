// The small decoders of untrusted text: the first byte picks hex, base64 or an RFC 3339 time, the
// rest is the input. Each decoder that has an encoder must give back what was encoded.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/crypto.hpp"
#include "base/time.hpp"

namespace {

using namespace corvane::base;

void Check(bool ok) {
  if (!ok) std::abort();
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

void Hex(std::string_view in) {
  auto back = HexDecode(HexEncode(in));
  Check(back && *back == in);
  if (auto bytes = HexDecode(in)) {
    Check(bytes->size() * 2 == in.size());
    Check(HexEncode(*bytes) == Lower(in));
  }
}

void Base64(std::string_view in) {
  auto back = Base64Decode(Base64Encode(in));
  Check(back && *back == in);
  if (auto bytes = Base64Decode(in)) {
    // Line breaks are skipped, and unused low bits of the last group may differ: the decoded bytes
    // must still survive another round.
    std::string again = Base64Encode(*bytes);
    auto twice = Base64Decode(again);
    Check(twice && *twice == *bytes);
    Check(again.size() <= in.size());
  }
}

void Time(std::string_view in) {
  auto t = ParseRFC3339(in);
  if (!t) return;
  Check(t->nanos >= 0 && t->nanos < 1'000'000'000);
  // Inside the clock's range the instant must read back from each of its text forms.
  if (t->time == SystemTime::max() || t->time == SystemTime::min()) return;
  auto nano = ParseRFC3339(FormatRFC3339Nano(t->time));
  Check(nano && nano->unixSeconds == t->unixSeconds && nano->nanos == t->nanos && nano->offsetSeconds == 0);
  auto whole = ParseRFC3339(FormatRFC3339(t->time));
  Check(whole && whole->unixSeconds == t->unixSeconds && whole->nanos == 0);
  auto millis = ParseRFC3339(FormatRFC3339Millis(t->time));
  Check(millis && millis->unixSeconds == t->unixSeconds && millis->nanos == t->nanos / 1'000'000 * 1'000'000);
  Check(ToUnixMillis(FromUnixMillis(ToUnixMillis(t->time))) == ToUnixMillis(t->time));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: Hex(in); break;
    case 1: Base64(in); break;
    default: Time(in); break;
  }
  return 0;
}
