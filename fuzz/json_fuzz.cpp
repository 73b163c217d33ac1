// Decode any bytes, write what was decoded, read it back: the second writing must equal the first.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace {

// A nested record for Sample's list; its jsonFields table ties each JSON key to a member, and
// Decode and Encode go through that table.
struct Item {
  std::string name;
  std::int64_t id = 0;
  static constexpr auto jsonFields() {
    return std::tuple{corvane::base::Field("name", &Item::name), corvane::base::Field("id", &Item::id)};
  }
};

// Holds one member of each kind the typed decoder handles: text, integer, double, bool, a generic
// value, raw text, a list of records and a map of generic values.
struct Sample {
  std::string text;
  std::int64_t count = 0;
  double ratio = 0;
  bool flag = false;
  corvane::base::Json any;
  corvane::base::RawJSON raw;
  std::vector<Item> items;
  std::map<std::string, corvane::base::Json> map;
  static constexpr auto jsonFields() {
    using corvane::base::Field;
    return std::tuple{Field("text", &Sample::text),   Field("count", &Sample::count),
                      Field("ratio", &Sample::ratio), Field("flag", &Sample::flag),
                      Field("any", &Sample::any),     Field("raw", &Sample::raw),
                      Field("items", &Sample::items), Field("map", &Sample::map)};
  }
};

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

// Each input runs under both escapeHTML settings; a write that fails is skipped, but any text that
// was written must be a fixed point: read back and written again, it comes out byte for byte the
// same.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane::base;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  for (bool html : {true, false}) {
    if (auto v = ParseJSON(in, {.cap = 4096})) {
      auto once = Write(*v, {.escapeHTML = html});
      if (once) {
        auto back = ParseJSON(*once);
        Check(back.has_value());
        auto twice = Write(*back, {.escapeHTML = html});
        Check(twice && *twice == *once);
        Check(IsValidJSON(*once));
      }
      (void)Write(*v, {.indent = true});
    }
    // The typed path has the same fixed-point rule; no cap is passed here.
    if (auto r = Decode<Sample>(in)) {
      auto once = Encode(*r, {.escapeHTML = html});
      if (once) {
        auto back = Decode<Sample>(*once);
        Check(back.has_value());
        auto twice = Encode(*back, {.escapeHTML = html});
        Check(twice && *twice == *once);
      }
    }
  }
  // Whatever the compactor accepts must come out valid.
  if (auto c = CompactJSON(in, true)) Check(IsValidJSON(*c));
  // The input at either end of a long text: the scan notes that text as plain, and as plain without a space,
  // exactly when it is.
  const std::string pad(kIndexedText, 'Q');
  // The pad makes the quoted text at least kIndexedText long, so the scan always records it, and
  // it puts the input bytes at different offsets from the start of the scan.
  for (const std::string& body : {pad + std::string(in), std::string(in) + pad}) {
    const std::string text = "\"" + body + "\"";
    TextIndex index;
    // Input holding an unescaped quote or a bad escape does not give one valid string and is
    // skipped.
    if (!IndexJSON(text, index)) continue;
    // No keys and no other texts, so the string itself is the only entry.
    Check(index.texts.size() == 1);
    Check(index.texts[0].plain == IsPlainText(body));
    Check(index.texts[0].spaceless == (IsPlainText(body) && body.find(' ') == std::string::npos));
  }
  return 0;
}
