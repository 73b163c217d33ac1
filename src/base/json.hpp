#pragma once
// JSON for the whole system: nlohmann's document model, our own reader (one value from the start,
// a byte cap, U+FFFD for bad UTF-8, a depth limit) and our own writer (key order, HTML escaping,
// ECMAScript number text, raw values). Every output goes through JsonWriter.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace corvane::base {

using Json = nlohmann::json;

// A JSON text kept as received (the extension's "result", say). It is written with insignificant
// white space removed and otherwise byte for byte; an empty text is absent and written null. A
// JSON null is a present value: its text is "null".
struct RawJSON {
  std::string text;
  bool empty() const { return text.empty(); }
  bool operator==(const RawJSON&) const = default;
};

// Where a value lies in the text it was decoded from, read without a copy: that text must outlive it. Empty
// when absent; "null" for a JSON null, like RawJSON.
struct RawSpan {
  std::string_view text;
  bool empty() const { return text.empty(); }
};

// What the one scan that validated a text learnt about it, so that later reads of the same bytes need not
// scan them again: where its long texts lie (pointers into that text, whose bytes must stay where they are)
// and whether any of its numbers is too large for a double.
struct TextIndex {
  struct Text {
    const char* open;  // the opening quote
    const char* end;   // past the closing quote
    bool plain;        // IsPlainText holds for what lies between the quotes
    bool spaceless;    // plain, and without a space
  };
  std::vector<Text> texts;  // in the order of the text; only texts of kIndexedText bytes or more
  bool outOfRange = false;
  const Text* find(const char* open) const;
};
inline constexpr std::size_t kIndexedText = 4096;

// True when the whole text (white space around it allowed) is exactly one JSON value, as IsValidJSON; the
// index is filled for it.
bool IndexJSON(std::string_view text, TextIndex& index);
// True when s holds only ASCII from the space up, other than the quote, the backslash and "<>&": such a text
// is its own unquoting, and the writer copies it unchanged whether or not it escapes HTML.
bool IsPlainText(std::string_view s);

// Raw values can also sit inside a Json document: they are stored as a binary node with this subtype.
inline constexpr std::uint8_t kRawJsonSubtype = 0x52;
Json RawValue(std::string text);
bool IsRaw(const Json& v);
std::string_view RawText(const Json& v);

// A generic field that must hold a JSON object (or null, which leaves it null).
struct JsonObject {
  Json value;  // null or an object
  bool empty() const { return value.is_null(); }
};

struct WriteOptions {
  bool escapeHTML = true;  // "<", ">", "&" inside texts as \u003c, \u003e, \u0026
  bool indent = false;     // two spaces per level, as for the native-host manifest
};

// A value written with its long plain texts left where they lie: the whole text is `text` with each
// piece's bytes inserted at its offset (offsets in `text`, ascending). Each piece points into the document
// written, which must outlive it; moving the document keeps them.
struct SplicedJSON {
  struct Piece {
    std::size_t at;
    std::string_view bytes;
  };
  std::string text;
  std::vector<Piece> pieces;
};
class JsonWriter {
 public:
  explicit JsonWriter(WriteOptions options = {}) : opt_(options) {}

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void key(std::string_view k);

  void string(std::string_view s);
  // A text the caller knows IsPlainText holds for: written (or spliced) as it is, without a second look.
  void plainText(std::string_view s);
  void integer(std::int64_t v);
  void uinteger(std::uint64_t v);
  void number(double v);  // NaN and infinities are an encoding error
  void boolean(bool v);
  void null();
  void raw(std::string_view json);  // compacted; invalid JSON is an encoding error
  void value(const Json& v);

  bool ok() const { return error_.empty(); }
  const std::string& errorText() const { return error_; }
  void fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
  }
  const std::string& out() const { return out_; }
  void reserve(std::size_t bytes) { out_.reserve(bytes); }
  Result<std::string> take();
  // Texts of at least minBytes that IsPlainText holds for are left out of out() from here on and noted as
  // pieces instead.
  void spliceTexts(std::size_t minBytes) { spliceFrom_ = minBytes; }
  std::vector<SplicedJSON::Piece> takePieces() { return std::move(pieces_); }

 private:
  void beforeValue();
  void newline(std::size_t depth);
  void close(char bracket);

  struct Level {
    bool object;
    std::size_t count;
  };
  WriteOptions opt_;
  std::string out_;
  // Messages nest a few levels deep: their levels need no allocation.
  boost::container::small_vector<Level, 16> stack_;
  bool afterKey_ = false;
  std::string error_;
  std::size_t spliceFrom_ = 0;  // none when 0
  std::vector<SplicedJSON::Piece> pieces_;
};

// Byte for byte what Write(v) gives, in pieces: texts of at least minPiece bytes for which IsPlainText holds
// are pointed to rather than copied.
Result<SplicedJSON> WriteSpliced(const Json& v, std::size_t minPiece);

// Appends s as a quoted JSON text with the writer's escapes.
void AppendQuoted(std::string& out, std::string_view s, bool escapeHTML);
// The ECMAScript text of a finite double ("-0" for negative zero).
std::string FormatNumber(double v);
// Compacts (and with escapeHTML, HTML-escapes) a JSON text; fails when it is not one JSON value.
Result<std::string> CompactJSON(std::string_view json, bool escapeHTML);
// True when the text is one JSON value that CompactJSON(json, false) would return unchanged.
bool IsCompactJSON(std::string_view json);
// The same for a text already known to be exactly one valid JSON value (a RawSpan's), which is not scanned
// again.
bool IsCompactValue(std::string_view validJson, const TextIndex* index = nullptr);

// ---- Reading ----

struct DecodeOptions {
  std::size_t cap = static_cast<std::size_t>(-1);  // the value must complete within this many bytes
  int maxDepth = 10000;
};

// One value from the start of the text (the rest is not examined). Numbers become doubles.
Result<Json> ParseJSON(std::string_view text, DecodeOptions options = {});
// Same, but any number that has integer syntax and fits stays an integer.
Result<Json> ParseJSONExact(std::string_view text, DecodeOptions options = {});
// Decides as ParseJSON does (the same errors, a number out of range anywhere in the value included), but of
// a top-level object only the named members are built: the rest is validated and skipped. Any other value
// is built whole.
Result<Json> ParseJSONMembers(std::string_view text, std::span<const std::string_view> keys,
                              DecodeOptions options = {});
// The same for a text validated whole by IndexJSON (or a value cut out of one), which is not scanned again.
Result<Json> ParseJSONMembers(std::string_view validText, std::span<const std::string_view> keys,
                              const TextIndex& index);
// True when the whole text (white space around it allowed) is exactly one JSON value.
bool IsValidJSON(std::string_view text);

// ---- Records ----
// A record declares its fields once:
//   static constexpr auto jsonFields() { return std::tuple{Field("name", &T::name), ...}; }
// and is then decoded by Decode<T> and written (fields in declared order) by Encode / WriteValue.

template <class T, class M>
struct FieldDef {
  std::string_view name;
  M T::*member;
  bool omitEmpty;
};
template <class T, class M>
constexpr FieldDef<T, M> Field(std::string_view name, M T::*member) {
  return {name, member, false};
}
template <class T, class M>
constexpr FieldDef<T, M> OmitEmpty(std::string_view name, M T::*member) {
  return {name, member, true};
}

template <class T>
concept Record = requires {
  T::jsonFields();
};

namespace detail {

// A cursor over a text already known to be valid JSON.
struct Span {
  std::string_view text;
  std::size_t pos;
  bool rangeError = false;           // a number too large for a double was met
  const TextIndex* index = nullptr;  // where the text's long texts end, when known
};

enum class Token { Null, False, True, Number, String, Array, Object };
Token Peek(const Span& s);
// text is valid; returns the end
std::size_t SkipValue(std::string_view text, std::size_t pos, const TextIndex* index = nullptr);
std::size_t SkipSpaceFrom(std::string_view text, std::size_t pos);
std::string_view NumberText(Span& s);
std::string UnquoteString(Span& s);
Json ParseGenericAt(Span& s);
std::string_view RawAt(Span& s);
// Object iteration: call begin, then next(key) until it returns false.
void ObjectBegin(Span& s);
bool ObjectNext(Span& s, std::string& key);
void ArrayBegin(Span& s);
bool ArrayNext(Span& s);
bool EqualFoldASCII(std::string_view a, std::string_view b);
std::string TypeName(Token t);

struct DecodeError {
  std::string message;
};
using DecodeStatus = std::optional<DecodeError>;  // empty when fine

DecodeStatus TypeMismatch(Token got, std::string_view want, std::string_view field);

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T>
struct IsStringMap<std::map<std::string, T>> : std::true_type {};

DecodeStatus ParseNumberInto(std::string_view num, std::int64_t& out, std::string_view field);
DecodeStatus ParseNumberInto(std::string_view num, int& out, std::string_view field);
DecodeStatus ParseNumberInto(std::string_view num, double& out, std::string_view field);
bool ReadDouble(std::string_view num, double& out);

template <class T>
DecodeStatus DecodeInto(Span& s, T& out, std::string_view field);

template <class Rec>
DecodeStatus DecodeRecord(Span& s, Rec& out) {
  ObjectBegin(s);
  std::string key;
  DecodeStatus first;
  constexpr auto fields = Rec::jsonFields();
  while (ObjectNext(s, key)) {
    bool matched = false;
    auto tryField = [&](auto const& f, bool exact) {
      if (matched) return;
      if (exact ? (f.name == key) : EqualFoldASCII(f.name, key)) {
        matched = true;
        auto st = DecodeInto(s, out.*(f.member), f.name);
        if (st && !first) first = st;
      }
    };
    std::apply([&](auto const&... f) { (tryField(f, true), ...); }, fields);
    std::apply([&](auto const&... f) { (tryField(f, false), ...); }, fields);
    if (!matched) s.pos = SkipValue(s.text, s.pos, s.index);
  }
  return first;
}

template <class T>
DecodeStatus DecodeInto(Span& s, T& out, std::string_view field) {
  Token t = Peek(s);
  if (t == Token::Null) {
    if constexpr (std::is_same_v<T, RawSpan>) out.text = s.text.substr(s.pos, 4);
    s.pos = SkipValue(s.text, s.pos, s.index);
    if constexpr (IsOptional<T>::value) out.reset();
    if constexpr (std::is_same_v<T, Json>) out = nullptr;
    if constexpr (std::is_same_v<T, RawJSON>) out.text = "null";
    return {};
  }
  if constexpr (IsOptional<T>::value) {
    typename T::value_type v{};
    auto st = DecodeInto(s, v, field);
    if (!st) out = std::move(v);
    return st;
  } else if constexpr (std::is_same_v<T, Json>) {
    out = ParseGenericAt(s);
    if (s.rangeError) return TypeMismatch(Token::Number, "float64", field);
    return {};
  } else if constexpr (std::is_same_v<T, JsonObject>) {
    if (t != Token::Object) {
      s.pos = SkipValue(s.text, s.pos, s.index);
      return TypeMismatch(t, "object", field);
    }
    out.value = ParseGenericAt(s);
    if (s.rangeError) return TypeMismatch(Token::Number, "float64", field);
    return {};
  } else if constexpr (std::is_same_v<T, RawJSON>) {
    out.text = std::string(RawAt(s));
    return {};
  } else if constexpr (std::is_same_v<T, RawSpan>) {
    out.text = RawAt(s);
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (t != Token::String) {
      s.pos = SkipValue(s.text, s.pos, s.index);
      return TypeMismatch(t, "string", field);
    }
    out = UnquoteString(s);
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    if (t != Token::True && t != Token::False) {
      s.pos = SkipValue(s.text, s.pos, s.index);
      return TypeMismatch(t, "bool", field);
    }
    out = t == Token::True;
    s.pos = SkipValue(s.text, s.pos, s.index);
    return {};
  } else if constexpr (std::is_integral_v<T> || std::is_floating_point_v<T>) {
    if (t != Token::Number) {
      s.pos = SkipValue(s.text, s.pos, s.index);
      return TypeMismatch(t, std::is_integral_v<T> ? "integer" : "number", field);
    }
    return ParseNumberInto(NumberText(s), out, field);
  } else if constexpr (IsVector<T>::value) {
    if (t != Token::Array) {
      s.pos = SkipValue(s.text, s.pos, s.index);
      return TypeMismatch(t, "array", field);
    }
    out.clear();
    ArrayBegin(s);
    DecodeStatus first;
    while (ArrayNext(s)) {
      typename T::value_type v{};
      auto st = DecodeInto(s, v, field);
      if (st && !first) first = st;
      out.push_back(std::move(v));
    }
    return first;
  } else if constexpr (IsStringMap<T>::value) {
    if (t != Token::Object) {
      s.pos = SkipValue(s.text, s.pos, s.index);
      return TypeMismatch(t, "object", field);
    }
    ObjectBegin(s);
    std::string key;
    DecodeStatus first;
    while (ObjectNext(s, key)) {
      typename T::mapped_type v{};
      auto st = DecodeInto(s, v, field);
      if (st && !first) first = st;
      out[key] = std::move(v);
    }
    return first;
  } else if constexpr (Record<T>) {
    if (t != Token::Object) {
      s.pos = SkipValue(s.text, s.pos, s.index);
      return TypeMismatch(t, "object", field);
    }
    return DecodeRecord(s, out);
  } else {
    static_assert(sizeof(T) == 0, "no JSON decoding for this type");
  }
}

// Validates the text and finds the value's end within the cap; returns the start of the value.
Result<std::size_t> ScanTop(std::string_view text, const DecodeOptions& options);
// Same, and notes in outOfRange whether any number of the value is too large for a double.
Result<std::size_t> ScanTop(std::string_view text, const DecodeOptions& options, bool* outOfRange);

}  // namespace detail

// Decodes one JSON value from the start of text into a record (or any supported type).
template <class T>
Result<T> Decode(std::string_view text, DecodeOptions options = {}) {
  auto start = detail::ScanTop(text, options);
  if (!start) return std::unexpected(start.error());
  detail::Span s{text, *start};
  T out{};
  if (auto st = detail::DecodeInto(s, out, "")) return Fail(st->message);
  return out;
}

// As Decode, for a text validated whole by IndexJSON (or a value cut out of one): it is not scanned again,
// and its long texts are stepped over.
template <class T>
Result<T> DecodeIndexed(std::string_view validText, const TextIndex& index) {
  detail::Span s{validText, detail::SkipSpaceFrom(validText, 0)};
  s.index = &index;
  T out{};
  if (auto st = detail::DecodeInto(s, out, "")) return Fail(st->message);
  return out;
}

// As Decode, but a value of the wrong JSON type only leaves its field as it was: the other fields
// are still filled and no error is reported. Text that is not one JSON value still fails.
template <class T>
Result<T> DecodeLenient(std::string_view text, DecodeOptions options = {}) {
  auto start = detail::ScanTop(text, options);
  if (!start) return std::unexpected(start.error());
  detail::Span s{text, *start};
  T out{};
  (void)detail::DecodeInto(s, out, "");
  return out;
}

// Decodes a whole generic value (for example a raw reply already read) into a record.
template <class T>
Result<T> DecodeJsonValue(const Json& v);

// ---- Writing records and values ----

template <class T>
bool IsEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, bool>) return !v;
  else if constexpr (std::is_arithmetic_v<T>) return v == 0;
  else if constexpr (std::is_same_v<T, Json>)
    return v.is_null() || ((v.is_object() || v.is_array() || v.is_string()) && v.empty());
  else if constexpr (detail::IsOptional<T>::value) return !v.has_value();
  else if constexpr (requires { v.empty(); }) return v.empty();
  else return false;
}

template <class T>
void WriteValue(JsonWriter& w, const T& v) {
  if constexpr (std::is_same_v<T, Json>) {
    w.value(v);
  } else if constexpr (std::is_same_v<T, JsonObject>) {
    w.value(v.value);
  } else if constexpr (std::is_same_v<T, RawJSON>) {
    if (v.text.empty()) w.null();
    else w.raw(v.text);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.number(static_cast<double>(v));
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.integer(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    w.uinteger(static_cast<std::uint64_t>(v));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    w.string(std::string_view(v));
  } else if constexpr (detail::IsOptional<T>::value) {
    if (v) WriteValue(w, *v);
    else w.null();
  } else if constexpr (detail::IsVector<T>::value) {
    w.beginArray();
    for (const auto& e : v) WriteValue(w, e);
    w.endArray();
  } else if constexpr (detail::IsStringMap<T>::value) {
    w.beginObject();
    for (const auto& [k, e] : v) {
      w.key(k);
      WriteValue(w, e);
    }
    w.endObject();
  } else if constexpr (Record<T>) {
    w.beginObject();
    std::apply(
        [&](auto const&... f) {
          auto one = [&](auto const& fd) {
            const auto& m = v.*(fd.member);
            if (fd.omitEmpty && IsEmptyValue(m)) return;
            w.key(fd.name);
            WriteValue(w, m);
          };
          (one(f), ...);
        },
        T::jsonFields());
    w.endObject();
  } else {
    static_assert(sizeof(T) == 0, "no JSON writing for this type");
  }
}

// Writes one value as JSON text (no trailing line feed).
template <class T>
Result<std::string> Encode(const T& v, WriteOptions options = {}) {
  JsonWriter w(options);
  WriteValue(w, v);
  return w.take();
}
Result<std::string> Write(const Json& v, WriteOptions options = {});

// Embeds a record (or any writable value) in a Json document as a raw value, so that its fields keep
// their declared order when the document is written.
template <class T>
Json AsRaw(const T& v) {
  auto text = Encode(v, {.escapeHTML = false});
  return text ? RawValue(std::move(*text)) : Json(nullptr);
}

template <class T>
Result<T> DecodeJsonValue(const Json& v) {
  auto text = Write(v, {.escapeHTML = false});
  if (!text) return std::unexpected(text.error());
  return Decode<T>(*text);
}

}  // namespace corvane::base
