#include "base/json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define CORVANE_WIDE_SCAN 1
#endif

#include "base/text.hpp"

namespace corvane::base {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t SkipSpace(std::string_view t, std::size_t i) {
  while (i < t.size() && IsSpace(t[i])) ++i;
  return i;
}

// The size of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one.
std::size_t Utf8Size(std::string_view s, std::size_t i, char32_t& cp) {
  std::size_t size = 0;
  cp = DecodeRune(s, i, size);
  return cp == 0xFFFD && size == 1 ? 0 : size;
}

constexpr char kHex[] = "0123456789abcdef";

// Bytes below 0x80 that the writer copies unchanged (without HTML escaping; "<>&" are checked apart).
constexpr std::array<bool, 128> kPlainASCII = [] {
  std::array<bool, 128> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

// Eight bytes at a time: texts are mostly long runs that need no look (a screenshot's base64), and
// these tests find whether a word holds a byte that does. Each is exact about whether one is there.
constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
std::uint64_t Load8(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}
std::uint64_t ZeroByte(std::uint64_t w) { return (w - kOnes) & ~w & kHighs; }
std::uint64_t ByteIs(std::uint64_t w, unsigned char c) { return ZeroByte(w ^ (kOnes * c)); }
std::uint64_t ByteBelow(std::uint64_t w, unsigned char n) {
  return (w - kOnes * n) & ~w & kHighs;
}  // n <= 128

// The bytes a run of text stops at, by kind; each scan names the kinds it must look at.
enum Stop : unsigned {
  kQuote = 1,        // "
  kBackslash = 2,    // a backslash
  kControl = 4,      // below 0x20
  kHigh = 8,         // 0x80 and above
  kHTMLChars = 16,   // < > &
  kLineSepLead = 32  // 0xE2, which starts U+2028 and U+2029
};

// One look-up a byte for the last few bytes of a run, which short texts (keys, ids) are made of.
template <unsigned S>
constexpr std::array<bool, 256> kStops = [] {
  std::array<bool, 256> t{};
  for (unsigned c = 0; c < 256; ++c) {
    t[c] = ((S & kQuote) && c == '"') || ((S & kBackslash) && c == '\\') || ((S & kControl) && c < 0x20) ||
           ((S & kHigh) && c >= 0x80) || ((S & kHTMLChars) && (c == '<' || c == '>' || c == '&')) ||
           ((S & kLineSepLead) && c == 0xE2);
  }
  return t;
}();

template <unsigned S>
bool IsStop(unsigned char c) {
  return kStops<S>[c];
}

#if defined(CORVANE_WIDE_SCAN)
// Thirty-two bytes a step, for a long run on a processor that has AVX2 (a screenshot's megabytes of base64);
// returns where it stopped, at a stop byte or before the last 32 bytes. With NoteSpace, *space is set when
// the run it passed holds a space.
template <unsigned S, bool NoteSpace = false>
__attribute__((target("avx2"))) std::size_t WidePlainPrefix(const char* p, std::size_t n,
                                                            [[maybe_unused]] bool* space = nullptr) {
  std::size_t i = 0;
  [[maybe_unused]] unsigned spaces = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    __m256i m = _mm256_setzero_si256();
    if constexpr ((S & kQuote) != 0) m = _mm256_or_si256(m, _mm256_cmpeq_epi8(v, _mm256_set1_epi8('"')));
    if constexpr ((S & kBackslash) != 0) m = _mm256_or_si256(m, _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\')));
    if constexpr ((S & kControl) != 0)
      m = _mm256_or_si256(m, _mm256_cmpeq_epi8(_mm256_min_epu8(v, _mm256_set1_epi8(0x1F)), v));
    if constexpr ((S & kHTMLChars) != 0) {
      m = _mm256_or_si256(m, _mm256_cmpeq_epi8(v, _mm256_set1_epi8('<')));
      m = _mm256_or_si256(m, _mm256_cmpeq_epi8(v, _mm256_set1_epi8('>')));
      m = _mm256_or_si256(m, _mm256_cmpeq_epi8(v, _mm256_set1_epi8('&')));
    }
    if constexpr ((S & kLineSepLead) != 0)
      m = _mm256_or_si256(m, _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\xE2')));
    if constexpr ((S & kHigh) != 0) m = _mm256_or_si256(m, v);  // the top bit is what movemask reads
    const auto bits = static_cast<unsigned>(_mm256_movemask_epi8(m));
    if constexpr (NoteSpace) {
      auto blanks = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_set1_epi8(' '))));
      if (bits != 0) blanks &= (bits & (0u - bits)) - 1;  // those before the stop
      spaces |= blanks;
    }
    if (bits != 0) {
      if constexpr (NoteSpace) *space = *space || spaces != 0;
      return i + static_cast<std::size_t>(__builtin_ctz(bits));
    }
  }
  if constexpr (NoteSpace) *space = *space || spaces != 0;
  return i;
}

// Asked once; false until then, which only means the narrower steps.
const bool kWideScan = __builtin_cpu_supports("avx2");
constexpr std::size_t kWideFrom = 256;  // shorter runs are not worth the switch
#endif

template <unsigned S>
std::size_t NarrowPlainPrefix(const char* p, std::size_t i, std::size_t n);

// The length of the longest prefix of p[0, n) without a stop byte of the kinds S: thirty-two bytes a step
// for a long run where AVX2 is there, sixteen where SSE2 is, eight otherwise, the last few one by one. With
// NoteSpace, *space is set when that prefix holds a space.
template <unsigned S, bool NoteSpace = false>
std::size_t PlainPrefix(const char* p, std::size_t n, [[maybe_unused]] bool* space = nullptr) {
  std::size_t i = 0;
#if defined(CORVANE_WIDE_SCAN)
  if (n >= kWideFrom && kWideScan) {
    i = WidePlainPrefix<S, NoteSpace>(p, n, space);
    if (i + 32 <= n) return i;  // stopped at a stop byte
  }
#endif
  const std::size_t end = NarrowPlainPrefix<S>(p, i, n);
  if constexpr (NoteSpace) *space = *space || std::memchr(p + i, ' ', end - i) != nullptr;
  return end;
}

// PlainPrefix from i on, without the widest steps.
template <unsigned S>
std::size_t NarrowPlainPrefix(const char* p, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i m = _mm_setzero_si128();
    auto is = [&](char c) { m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8(c))); };
    if constexpr ((S & kQuote) != 0) is('"');
    if constexpr ((S & kBackslash) != 0) is('\\');
    if constexpr ((S & kControl) != 0)
      m = _mm_or_si128(m, _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v));
    if constexpr ((S & kHTMLChars) != 0) {
      is('<');
      is('>');
      is('&');
    }
    if constexpr ((S & kLineSepLead) != 0) is('\xE2');
    int bits = _mm_movemask_epi8(m);
    if constexpr ((S & kHigh) != 0) bits |= _mm_movemask_epi8(v);
    if (bits != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(bits)));
  }
#endif
  for (; i + 8 <= n; i += 8) {
    const std::uint64_t w = Load8(p + i);
    std::uint64_t r = 0;
    if constexpr ((S & kQuote) != 0) r |= ByteIs(w, '"');
    if constexpr ((S & kBackslash) != 0) r |= ByteIs(w, '\\');
    if constexpr ((S & kControl) != 0) r |= ByteBelow(w, 0x20);
    if constexpr ((S & kHigh) != 0) r |= w & kHighs;
    if constexpr ((S & kHTMLChars) != 0) r |= ByteIs(w, '<') | ByteIs(w, '>') | ByteIs(w, '&');
    if constexpr ((S & kLineSepLead) != 0) r |= ByteIs(w, 0xE2);
    if (r != 0) break;
  }
  while (i < n && !IsStop<S>(static_cast<unsigned char>(p[i]))) ++i;
  return i;
}

// What ends a plain run while scanning a text.
constexpr unsigned kStringStops = kQuote | kBackslash | kControl;

std::string CharText(char c) {
  // Go quotes the offending byte the way %q would show a single character.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7F) return std::string("'") + c + "'";
  switch (c) {
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    default: break;
  }
  std::string s = "'\\x";
  s += kHex[u >> 4];
  s += kHex[u & 15];
  s += "'";
  return s;
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The strict scanner: validates one value starting at pos and returns its end. On failure the message
// says what was wrong, and `cut` tells whether the input merely ended too early.
struct ScanError {
  std::string message;
  bool cut = false;
};

// A look that stops at every byte which makes a text not plain finds, for a plain text, its closing quote.
constexpr unsigned kNotPlain = kStringStops | kHigh | kHTMLChars;

std::size_t ScanString(std::string_view t, std::size_t i, ScanError& err, TextIndex* index) {
  const std::size_t open = i;
  ++i;  // opening quote
  bool plain = false, space = false;
  if (index != nullptr) {
    i += PlainPrefix<kNotPlain, true>(t.data() + i, t.size() - i, &space);
    plain = i < t.size() && t[i] == '"';
  }
  auto done = [&](std::size_t end) {
    if (index != nullptr && end - open >= kIndexedText)
      index->texts.push_back({t.data() + open, t.data() + end, plain, plain && !space});
    return end;
  };
  if (plain) return done(i + 1);
  while (i < t.size()) {
    i += PlainPrefix<kStringStops>(t.data() + i, t.size() - i);
    if (i >= t.size()) break;
    auto c = static_cast<unsigned char>(t[i]);
    if (c == '"') return done(i + 1);
    if (c == '\\') {
      if (i + 1 >= t.size()) break;
      char e = t[i + 1];
      if (e == 'u') {
        for (int k = 0; k < 4; ++k) {
          if (i + 2 + k >= t.size()) {
            err = {"unexpected end of JSON input", true};
            return std::string_view::npos;
          }
          if (HexVal(t[i + 2 + k]) < 0) {
            err = {"invalid character " + CharText(t[i + 2 + k]) + " in \\u hexadecimal character escape"};
            return std::string_view::npos;
          }
        }
        i += 6;
        continue;
      }
      if (std::strchr("\"\\/bfnrt", e) == nullptr || e == '\0') {
        err = {"invalid character " + CharText(e) + " in string escape code"};
        return std::string_view::npos;
      }
      i += 2;
      continue;
    }
    if (c < 0x20) {
      err = {"invalid character " + CharText(static_cast<char>(c)) + " in string literal"};
      return std::string_view::npos;
    }
    ++i;
  }
  err = {"unexpected end of JSON input", true};
  return std::string_view::npos;
}

std::size_t ScanNumber(std::string_view t, std::size_t i, ScanError& err) {
  auto digit = [&](std::size_t k) { return k < t.size() && t[k] >= '0' && t[k] <= '9'; };
  auto fail = [&](std::size_t k, const char* where) {
    if (k >= t.size()) err = {"unexpected end of JSON input", true};
    else err = {"invalid character " + CharText(t[k]) + " " + where};
    return std::string_view::npos;
  };
  if (t[i] == '-') ++i;
  if (!digit(i)) return fail(i, "in numeric literal");
  if (t[i] == '0') ++i;
  else
    while (digit(i)) ++i;
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digit(i)) return fail(i, "after decimal point in numeric literal");
    while (digit(i)) ++i;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digit(i)) return fail(i, "in exponent of numeric literal");
    while (digit(i)) ++i;
  }
  return i;
}

std::size_t ScanLiteral(std::string_view t, std::size_t i, std::string_view word, ScanError& err) {
  for (std::size_t k = 0; k < word.size(); ++k) {
    if (i + k >= t.size()) {
      err = {"unexpected end of JSON input", true};
      return std::string_view::npos;
    }
    if (t[i + k] != word[k]) {
      err = {"invalid character " + CharText(t[i + k]) + " in literal " + std::string(word) +
             " (expecting '" + std::string(1, word[k]) + "')"};
      return std::string_view::npos;
    }
  }
  return i + word.size();
}

// Whether a number (JSON syntax) is one a double cannot hold: only one with an exponent or with more digits
// than any double's integer part can reach that far, and only those are read to find out.
bool OutOfRange(std::string_view num) {
  if (num.size() <= 300 && num.find_first_of("eE") == std::string_view::npos) return false;
  double d = 0;
  return !detail::ReadDouble(num, d);
}

// With outOfRange, also notes whether any number in the value is out of a double's range.
std::size_t ScanValue(std::string_view t, std::size_t i, int maxDepth, ScanError& err,
                      bool* outOfRange = nullptr, TextIndex* index = nullptr) {
  boost::container::small_vector<char, 32> stack;  // '{' or '['; values nest a few levels deep
  auto eof = [&] {
    err = {"unexpected end of JSON input", true};
    return std::string_view::npos;
  };
  auto bad = [&](std::size_t k, const char* where) {
    if (k >= t.size()) return eof();
    err = {"invalid character " + CharText(t[k]) + " " + where};
    return std::string_view::npos;
  };
  // An object key and its colon at i; returns the position after the colon.
  auto key = [&](std::size_t k) {
    if (k >= t.size()) return eof();
    if (t[k] != '"') return bad(k, "looking for beginning of object key string");
    k = ScanString(t, k, err, index);
    if (k == std::string_view::npos) return k;
    k = SkipSpace(t, k);
    if (k >= t.size()) return eof();
    if (t[k] != ':') return bad(k, "after object key");
    return k + 1;
  };
  for (;;) {
    // A value is expected at i.
    i = SkipSpace(t, i);
    if (i >= t.size()) return eof();
    char c = t[i];
    bool closed = false;
    if (c == '{' || c == '[') {
      if (static_cast<int>(stack.size()) >= maxDepth) {
        err = {"exceeded max depth"};
        return std::string_view::npos;
      }
      stack.push_back(c);
      i = SkipSpace(t, i + 1);
      if (i >= t.size()) return eof();
      if (t[i] == (c == '{' ? '}' : ']')) {
        stack.pop_back();
        ++i;
        closed = true;
      } else if (c == '{') {
        i = key(i);
        if (i == std::string_view::npos) return i;
        continue;
      } else {
        continue;
      }
    }
    if (!closed) {
      if (c == '"') i = ScanString(t, i, err, index);
      else if (c == '-' || (c >= '0' && c <= '9')) {
        const std::size_t from = i;
        i = ScanNumber(t, i, err);
        if (outOfRange != nullptr && i != std::string_view::npos && !*outOfRange)
          *outOfRange = OutOfRange(t.substr(from, i - from));
      } else if (c == 't') i = ScanLiteral(t, i, "true", err);
      else if (c == 'f') i = ScanLiteral(t, i, "false", err);
      else if (c == 'n') i = ScanLiteral(t, i, "null", err);
      else return bad(i, "looking for beginning of value");
      if (i == std::string_view::npos) return i;
    }
    // After a value: close containers or move to the next element.
    for (;;) {
      if (stack.empty()) return i;
      i = SkipSpace(t, i);
      if (i >= t.size()) return eof();
      char top = stack.back();
      if (t[i] == ',') {
        i = SkipSpace(t, i + 1);
        if (top == '{') {
          i = key(i);
          if (i == std::string_view::npos) return i;
        }
        break;  // next value
      }
      if (t[i] == (top == '{' ? '}' : ']')) {
        stack.pop_back();
        ++i;
        continue;
      }
      return bad(i, top == '{' ? "after object key:value pair" : "after array element");
    }
  }
}

// End of a value in text already known to be valid; the index, when given, is that text's.
std::size_t ValueEnd(std::string_view t, std::size_t i, const TextIndex* index = nullptr) {
  const bool indexed = index != nullptr && !index->texts.empty();
  auto skipString = [&](std::size_t k) {
    if (indexed) {
      if (const TextIndex::Text* known = index->find(t.data() + k))
        return static_cast<std::size_t>(known->end - t.data());
    }
    ++k;
    for (;;) {
      k += PlainPrefix<kStringStops>(t.data() + k, t.size() - k);
      if (t[k] == '"') return k + 1;
      k += t[k] == '\\' ? 2 : 1;
    }
  };
  char c = t[i];
  if (c == '"') return skipString(i);
  if (c == '{' || c == '[') {
    int depth = 0;
    for (;;) {
      char d = t[i];
      if (d == '"') {
        i = skipString(i);
        continue;
      }
      if (d == '{' || d == '[') ++depth;
      else if (d == '}' || d == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
  }
  if (c == 't' || c == 'n') return i + 4;
  if (c == 'f') return i + 5;
  while (i < t.size() && (std::strchr("+-.eE", t[i]) != nullptr || (t[i] >= '0' && t[i] <= '9')) &&
         t[i] != '\0')
    ++i;
  return i;
}

// Decodes the JSON string at t[i] (valid), replacing bad UTF-8 and lone surrogates with U+FFFD.
std::string Unquote(std::string_view t, std::size_t& i) {
  std::size_t end = ValueEnd(t, i);
  std::string_view body = t.substr(i + 1, end - i - 2);
  i = end;
  std::string out;
  out.reserve(body.size());
  std::size_t k = 0;
  while (k < body.size()) {
    // A run of ASCII without escapes is copied whole.
    std::size_t run = k;
    k += PlainPrefix<kHigh | kBackslash>(body.data() + k, body.size() - k);
    out.append(body.data() + run, k - run);
    if (k >= body.size()) break;
    auto c = static_cast<unsigned char>(body[k]);
    if (c == '\\') {
      char e = body[k + 1];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          auto hex4 = [&](std::size_t at) {
            char32_t v = 0;
            for (int q = 0; q < 4; ++q) v = v * 16 + static_cast<char32_t>(HexVal(body[at + q]));
            return v;
          };
          char32_t cp = hex4(k + 2);
          k += 6;
          if (cp >= 0xD800 && cp < 0xE000) {
            if (cp < 0xDC00 && k + 6 <= body.size() && body[k] == '\\' && body[k + 1] == 'u') {
              char32_t lo = hex4(k + 2);
              if (lo >= 0xDC00 && lo < 0xE000) {
                AppendUTF8(out, 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00));
                k += 6;
                continue;
              }
            }
            cp = 0xFFFD;
          }
          AppendUTF8(out, cp);
          continue;
        }
        default: break;
      }
      k += 2;
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++k;
      continue;
    }
    char32_t cp;
    std::size_t n = Utf8Size(body, k, cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++k;
    } else {
      out.append(body.substr(k, n));
      k += n;
    }
  }
  return out;
}

bool IsIntegerSyntax(std::string_view num) { return num.find_first_of(".eE") == std::string_view::npos; }

// Whether a JSON number lies below 1 in magnitude by its decimal exponent; from_chars reports a
// value too small and one too large alike, and only the large one is a decoding error.
bool BelowOne(std::string_view num) {
  std::size_t i = num.front() == '-' ? 1 : 0;
  std::int64_t exp10 = 0;
  bool found = false;
  std::int64_t digits = 0;  // of the integer part
  for (; i < num.size() && num[i] >= '0' && num[i] <= '9'; ++i, ++digits) {
    if (!found && num[i] != '0') {
      found = true;
      exp10 = -digits;  // the integer part's length is added below
    }
  }
  if (found) exp10 += digits - 1;
  if (i < num.size() && num[i] == '.') {
    std::int64_t place = 0;
    for (++i; i < num.size() && num[i] >= '0' && num[i] <= '9'; ++i) {
      --place;
      if (!found && num[i] != '0') {
        found = true;
        exp10 = place;
      }
    }
  }
  if (!found) return true;
  if (i < num.size() && (num[i] == 'e' || num[i] == 'E')) {
    ++i;
    bool negative = i < num.size() && num[i] == '-';
    if (i < num.size() && (num[i] == '-' || num[i] == '+')) ++i;
    std::int64_t e = 0;
    for (; i < num.size() && num[i] >= '0' && num[i] <= '9'; ++i)
      e = std::min<std::int64_t>(e * 10 + (num[i] - '0'), 1'000'000'000);
    exp10 += negative ? -e : e;
  }
  return exp10 < 0;
}

}  // namespace

namespace detail {
// A number too small for a double reads as zero (with its sign), as a double-reading decoder does;
// one too large is an error. The text has JSON number syntax.
bool ReadDouble(std::string_view num, double& out) {
  const char* end = num.data() + num.size();
  auto r = std::from_chars(num.data(), end, out);
  if (r.ec == std::errc()) return r.ptr == end;
  if (r.ec != std::errc::result_out_of_range || r.ptr != end || !BelowOne(num)) return false;
  out = num.front() == '-' ? -0.0 : 0.0;
  return true;
}
}  // namespace detail

namespace {

Json NumberNode(std::string_view num, bool exact, bool& rangeError) {
  if (exact && IsIntegerSyntax(num)) {
    std::int64_t v;
    auto r = std::from_chars(num.data(), num.data() + num.size(), v);
    if (r.ec == std::errc() && r.ptr == num.data() + num.size()) return Json(v);
    std::uint64_t u;
    r = std::from_chars(num.data(), num.data() + num.size(), u);
    if (r.ec == std::errc() && r.ptr == num.data() + num.size()) return Json(u);
  }
  double d = 0;
  if (!detail::ReadDouble(num, d)) rangeError = true;
  return Json(d);
}

// Builds a document from a valid value without recursion.
Json BuildGeneric(std::string_view t, std::size_t& i, bool exact, bool& rangeError) {
  Json root;
  boost::container::small_vector<Json*, 16> stack;
  std::string key;
  auto place = [&](Json v) -> Json* {
    if (stack.empty()) {
      root = std::move(v);
      return &root;
    }
    Json* top = stack.back();
    if (top->is_array()) {
      top->push_back(std::move(v));
      return &top->back();
    }
    Json& slot = (*top)[key];
    slot = std::move(v);
    return &slot;
  };
  auto skip = [&] { i = SkipSpace(t, i); };
  for (;;) {
    // A value at i.
    char c = t[i];
    bool opened = false;
    if (c == '{' || c == '[') {
      Json* node = place(c == '{' ? Json::object() : Json::array());
      ++i;
      skip();
      if (t[i] == (c == '{' ? '}' : ']')) {
        ++i;
      } else {
        stack.push_back(node);
        opened = true;
        if (c == '{') {
          key = Unquote(t, i);
          skip();
          ++i;  // ':'
          skip();
        }
      }
    } else if (c == '"') {
      place(Unquote(t, i));
    } else if (c == 't') {
      place(true);
      i += 4;
    } else if (c == 'f') {
      place(false);
      i += 5;
    } else if (c == 'n') {
      place(nullptr);
      i += 4;
    } else {
      std::size_t end = ValueEnd(t, i);
      place(NumberNode(t.substr(i, end - i), exact, rangeError));
      i = end;
    }
    if (opened) continue;
    for (;;) {
      if (stack.empty()) return root;
      skip();
      if (t[i] == ',') {
        ++i;
        skip();
        if (stack.back()->is_object()) {
          key = Unquote(t, i);
          skip();
          ++i;
          skip();
        }
        break;
      }
      ++i;  // '}' or ']'
      stack.pop_back();
    }
  }
}

}  // namespace

// ---- Indexed texts ----

const TextIndex::Text* TextIndex::find(const char* open) const {
  // Ordered by position: a binary search (pointers compared with std::less, which orders any two).
  auto it = std::lower_bound(texts.begin(), texts.end(), open, [](const Text& x, const char* p) {
    return std::less<const char*>()(x.open, p);
  });
  return it != texts.end() && it->open == open ? &*it : nullptr;
}

bool IndexJSON(std::string_view text, TextIndex& index) {
  index = TextIndex{};
  ScanError err;
  std::size_t start = SkipSpace(text, 0);
  std::size_t end = ScanValue(text, start, 10000, err, &index.outOfRange, &index);
  return end != std::string_view::npos && SkipSpace(text, end) == text.size();
}

bool IsPlainText(std::string_view s) { return PlainPrefix<kNotPlain>(s.data(), s.size()) == s.size(); }

// ---- Raw values ----

Json RawValue(std::string text) {
  return Json::binary(std::vector<std::uint8_t>(text.begin(), text.end()), kRawJsonSubtype);
}

bool IsRaw(const Json& v) {
  return v.is_binary() && v.get_binary().has_subtype() && v.get_binary().subtype() == kRawJsonSubtype;
}

std::string_view RawText(const Json& v) {
  const auto& b = v.get_binary();
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// ---- Writing ----

namespace {
// Appends lead (when not zero), then s between quotes, then tail (when not zero): a short text, as keys and
// ids are, in one append.
void AppendPlainQuoted(std::string& out, char lead, std::string_view s, char tail) {
  char buf[64];
  if (s.size() + 4 > sizeof buf) {
    if (lead != 0) out += lead;
    out += '"';
    out += s;
    out += '"';
    if (tail != 0) out += tail;
    return;
  }
  char* d = buf;
  if (lead != 0) *d++ = lead;
  *d++ = '"';
  std::memcpy(d, s.data(), s.size());
  d += s.size();
  *d++ = '"';
  if (tail != 0) *d++ = tail;
  out.append(buf, static_cast<std::size_t>(d - buf));
}

std::size_t QuotedPlainPrefix(std::string_view s, bool escapeHTML) {
  constexpr unsigned kLook = kStringStops | kHigh;
  return escapeHTML ? PlainPrefix<kLook | kHTMLChars>(s.data(), s.size())
                    : PlainPrefix<kLook>(s.data(), s.size());
}

// AppendQuoted past a first run of `plain` bytes that need no escape.
void AppendQuotedFrom(std::string& out, std::string_view s, bool escapeHTML, std::size_t plain) {
  // A long text (a screenshot) grows the output once, not by doubling through its length.
  if (s.size() >= 4096) out.reserve(out.size() + s.size() + s.size() / 16 + 64);
  out += '"';
  std::size_t start = 0;
  std::size_t i = plain;
  auto flush = [&] { out.append(s.data() + start, i - start); };
  // Each step handles the byte that ended a plain run, then skips the next run.
  for (; i < s.size(); i += QuotedPlainPrefix(s.substr(i), escapeHTML)) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (kPlainASCII[c] && !(escapeHTML && (c == '<' || c == '>' || c == '&'))) {
        ++i;
        continue;
      }
      flush();
      if (c == '"' || c == '\\') {
        // Quote-dense texts (JSON inside a text): the byte itself starts the next run, after its backslash.
        out += '\\';
        start = i++;
        continue;
      }
      switch (c) {
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
      }
      start = ++i;
      continue;
    }
    char32_t cp;
    std::size_t n = Utf8Size(s, i, cp);
    if (n == 0) {
      flush();
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      flush();
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
      start = i;
      continue;
    }
    i += n;
  }
  flush();
  out += '"';
}
}  // namespace

void AppendQuoted(std::string& out, std::string_view s, bool escapeHTML) {
  // Most texts need no escape at all: written in one step.
  const std::size_t plain = QuotedPlainPrefix(s, escapeHTML);
  if (plain == s.size()) AppendPlainQuoted(out, 0, s, 0);
  else AppendQuotedFrom(out, s, escapeHTML, plain);
}

std::string FormatNumber(double v) {
  // Shortest round-trip digits first, then laid out as ECMAScript's Number-to-String does.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  double a = std::fabs(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += exp < 0 ? "e-" : "e+";
    out += std::to_string(exp < 0 ? -exp : exp);
    return out;
  }
  int point = exp + 1;  // digits before the decimal point
  int k = static_cast<int>(digits.size());
  if (a == 0) {
    out += '0';
  } else if (point >= k) {
    out += digits;
    out.append(static_cast<std::size_t>(point - k), '0');
  } else if (point > 0) {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  }
  return out;
}

Result<std::string> CompactJSON(std::string_view json, bool escapeHTML) {
  ScanError err;
  std::size_t start = SkipSpace(json, 0);
  std::size_t end = ScanValue(json, start, 10000, err);
  if (end == std::string_view::npos) return Fail(err.message);
  if (SkipSpace(json, end) != json.size()) {
    return Fail("invalid character " + CharText(json[SkipSpace(json, end)]) + " after top-level value");
  }
  // Copies whole runs: outside texts everything but white space, inside texts everything up to the
  // next byte that needs a look (the scan above has proven every text closed).
  const char* p = json.data();
  std::string out;
  out.reserve(end - start);
  std::size_t i = start;
  while (i < end) {
    std::size_t run = i;
    while (i < end && p[i] != '"' && !IsSpace(p[i])) ++i;
    out.append(p + run, i - run);
    if (i >= end) break;
    if (p[i] != '"') {
      ++i;
      continue;
    }
    out += '"';
    ++i;
    for (;;) {
      run = i;
      // The closing quote stops the run before the value's end.
      i += escapeHTML ? PlainPrefix<kQuote | kBackslash | kHTMLChars | kLineSepLead>(p + i, end - i)
                      : PlainPrefix<kQuote | kBackslash>(p + i, end - i);
      out.append(p + run, i - run);
      const char c = p[i];
      if (c == '"') {
        out += '"';
        ++i;
        break;
      }
      if (c == '\\') {
        out.append(p + i, 2);
        i += 2;
      } else if (c == '\xE2') {
        if (p[i + 1] == '\x80' && (p[i + 2] == '\xA8' || p[i + 2] == '\xA9')) {
          out += p[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          i += 3;
        } else {
          out += c;
          ++i;
        }
      } else {  // < > &
        out += "\\u00";
        out += kHex[static_cast<unsigned char>(c) >> 4];
        out += kHex[static_cast<unsigned char>(c) & 15];
        ++i;
      }
    }
  }
  return out;
}

bool IsCompactJSON(std::string_view json) {
  ScanError err;
  if (ScanValue(json, 0, 10000, err) != json.size()) return false;
  return IsCompactValue(json);
}

bool IsCompactValue(std::string_view json, const TextIndex* index) {
  // Valid, so every text is closed: only the bytes between texts are looked at.
  std::size_t i = 0;
  while (i < json.size()) {
    char c = json[i];
    if (IsSpace(c)) return false;
    i = c == '"' ? ValueEnd(json, i, index) : i + 1;
  }
  return true;
}

void JsonWriter::newline(std::size_t depth) {
  out_ += '\n';
  out_.append(depth * 2, ' ');
}

void JsonWriter::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!stack_.empty()) {
    Level& l = stack_.back();
    if (l.count > 0) out_ += ',';
    if (opt_.indent) newline(stack_.size());
    ++l.count;
  }
}

void JsonWriter::beginObject() {
  beforeValue();
  out_ += '{';
  stack_.push_back({true, 0});
}

void JsonWriter::close(char bracket) {
  Level l = stack_.back();
  stack_.pop_back();
  if (opt_.indent && l.count > 0) newline(stack_.size());
  out_ += bracket;
}

void JsonWriter::endObject() { close('}'); }

void JsonWriter::beginArray() {
  beforeValue();
  out_ += '[';
  stack_.push_back({false, 0});
}

void JsonWriter::endArray() { close(']'); }

void JsonWriter::key(std::string_view k) {
  Level& l = stack_.back();
  const bool comma = l.count > 0;
  ++l.count;
  afterKey_ = true;
  // The usual key, compact and plain, goes out with its comma and colon in one step.
  if (!opt_.indent && QuotedPlainPrefix(k, opt_.escapeHTML) == k.size()) {
    AppendPlainQuoted(out_, comma ? ',' : 0, k, ':');
    return;
  }
  if (comma) out_ += ',';
  if (opt_.indent) newline(stack_.size());
  AppendQuoted(out_, k, opt_.escapeHTML);
  out_ += opt_.indent ? ": " : ":";
}

void JsonWriter::string(std::string_view s) {
  beforeValue();
  if (spliceFrom_ != 0 && s.size() >= spliceFrom_ && IsPlainText(s)) {
    out_ += '"';
    pieces_.push_back({out_.size(), s});
    out_ += '"';
    return;
  }
  AppendQuoted(out_, s, opt_.escapeHTML);
}

void JsonWriter::plainText(std::string_view s) {
  beforeValue();
  out_ += '"';
  if (spliceFrom_ != 0 && s.size() >= spliceFrom_) pieces_.push_back({out_.size(), s});
  else out_ += s;
  out_ += '"';
}

void JsonWriter::integer(std::int64_t v) {
  beforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void JsonWriter::uinteger(std::uint64_t v) {
  beforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void JsonWriter::number(double v) {
  beforeValue();
  if (!std::isfinite(v)) {
    fail("json: unsupported value: " + std::string(std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf")));
    out_ += "null";
    return;
  }
  out_ += FormatNumber(v);
}

void JsonWriter::boolean(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
}

void JsonWriter::null() {
  beforeValue();
  out_ += "null";
}

void JsonWriter::raw(std::string_view json) {
  beforeValue();
  auto compact = CompactJSON(json, opt_.escapeHTML);
  if (!compact) {
    fail("json: error calling MarshalJSON for type json.RawMessage: " + compact.error().message());
    out_ += "null";
    return;
  }
  if (!opt_.indent) {
    out_ += *compact;
    return;
  }
  // Indented output re-lays the raw value out, keeping its key order and number text.
  std::size_t depth = stack_.size();
  bool inString = false;
  const std::string& c = *compact;
  for (std::size_t i = 0; i < c.size(); ++i) {
    char ch = c[i];
    if (inString) {
      out_ += ch;
      if (ch == '\\') out_ += c[++i];
      else if (ch == '"') inString = false;
      continue;
    }
    switch (ch) {
      case '"':
        inString = true;
        out_ += ch;
        break;
      case '{':
      case '[':
        out_ += ch;
        if (i + 1 < c.size() && (c[i + 1] == '}' || c[i + 1] == ']')) {
          out_ += c[++i];
        } else {
          newline(++depth);
        }
        break;
      case '}':
      case ']':
        newline(--depth);
        out_ += ch;
        break;
      case ',':
        out_ += ch;
        newline(depth);
        break;
      case ':': out_ += ": "; break;
      default: out_ += ch;
    }
  }
}

void JsonWriter::value(const Json& root) {
  // Iterative, so that documents as deep as the reader admits cannot exhaust the stack.
  struct Frame {
    const Json* node;
    Json::const_iterator it;
  };
  boost::container::small_vector<Frame, 8> stack;
  auto enter = [&](const Json& v) {
    switch (v.type()) {
      case Json::value_t::null: null(); return;
      case Json::value_t::boolean: boolean(v.get<bool>()); return;
      case Json::value_t::number_integer: integer(v.get<std::int64_t>()); return;
      case Json::value_t::number_unsigned: uinteger(v.get<std::uint64_t>()); return;
      case Json::value_t::number_float: number(v.get<double>()); return;
      case Json::value_t::string: string(v.get_ref<const std::string&>()); return;
      case Json::value_t::array:
        beginArray();
        stack.push_back({&v, v.cbegin()});
        return;
      case Json::value_t::object:
        beginObject();
        stack.push_back({&v, v.cbegin()});
        return;
      case Json::value_t::binary:
        if (IsRaw(v)) {
          if (RawText(v).empty()) null();
          else raw(RawText(v));
          return;
        }
        [[fallthrough]];
      default:
        beforeValue();
        fail("json: unsupported type");
        out_ += "null";
    }
  };
  enter(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    const Json* node = f.node;
    if (f.it == node->cend()) {
      if (node->is_object()) endObject();
      else endArray();
      stack.pop_back();
      continue;
    }
    const Json& child = *f.it;
    if (node->is_object()) key(f.it.key());
    ++f.it;  // before enter, which may grow the stack
    enter(child);
  }
}

Result<std::string> JsonWriter::take() {
  if (!error_.empty()) return Fail(error_);
  return std::move(out_);
}

Result<std::string> Write(const Json& v, WriteOptions options) {
  JsonWriter w(options);
  w.value(v);
  return w.take();
}

Result<SplicedJSON> WriteSpliced(const Json& v, std::size_t minPiece) {
  JsonWriter w;
  w.spliceTexts(minPiece);
  w.value(v);
  auto pieces = w.takePieces();
  auto text = w.take();
  if (!text) return std::unexpected(text.error());
  return SplicedJSON{std::move(*text), std::move(pieces)};
}

// ---- Reading ----

namespace detail {

Result<std::size_t> ScanTop(std::string_view text, const DecodeOptions& options) {
  return ScanTop(text, options, nullptr);
}

Result<std::size_t> ScanTop(std::string_view text, const DecodeOptions& options, bool* outOfRange) {
  bool truncated = text.size() > options.cap;
  std::string_view t = truncated ? text.substr(0, options.cap) : text;
  std::size_t start = SkipSpace(t, 0);
  if (start >= t.size()) return Fail(truncated ? "http: request body too large" : "EOF");
  ScanError err;
  std::size_t end = ScanValue(t, start, options.maxDepth, err, outOfRange);
  // A number that ends exactly at the cap may go on past it.
  if (end != std::string_view::npos && truncated && end == t.size() &&
      (t[end - 1] >= '0' && t[end - 1] <= '9')) {
    return Fail("http: request body too large");
  }
  if (end == std::string_view::npos) {
    if (err.cut) return Fail(truncated ? "http: request body too large" : "unexpected EOF");
    return Fail(err.message);
  }
  return start;
}

Token Peek(const Span& s) {
  switch (s.text[s.pos]) {
    case 'n': return Token::Null;
    case 't': return Token::True;
    case 'f': return Token::False;
    case '"': return Token::String;
    case '[': return Token::Array;
    case '{': return Token::Object;
    default: return Token::Number;
  }
}

std::size_t SkipValue(std::string_view text, std::size_t pos, const TextIndex* index) {
  return SkipSpace(text, ValueEnd(text, pos, index));
}

std::size_t SkipSpaceFrom(std::string_view text, std::size_t pos) { return SkipSpace(text, pos); }

std::string_view NumberText(Span& s) {
  std::size_t end = ValueEnd(s.text, s.pos);
  std::string_view n = s.text.substr(s.pos, end - s.pos);
  s.pos = SkipSpace(s.text, end);
  return n;
}

std::string UnquoteString(Span& s) {
  std::string v = Unquote(s.text, s.pos);
  s.pos = SkipSpace(s.text, s.pos);
  return v;
}

Json ParseGenericAt(Span& s) {
  bool rangeError = false;
  Json v = BuildGeneric(s.text, s.pos, false, rangeError);
  s.pos = SkipSpace(s.text, s.pos);
  if (rangeError) s.rangeError = true;
  return v;
}

std::string_view RawAt(Span& s) {
  std::size_t end = ValueEnd(s.text, s.pos, s.index);
  std::string_view r = s.text.substr(s.pos, end - s.pos);
  s.pos = SkipSpace(s.text, end);
  return r;
}

void ObjectBegin(Span& s) { s.pos = SkipSpace(s.text, s.pos + 1); }

bool ObjectNext(Span& s, std::string& key) {
  char c = s.text[s.pos];
  if (c == '}') {
    s.pos = SkipSpace(s.text, s.pos + 1);
    return false;
  }
  if (c == ',') s.pos = SkipSpace(s.text, s.pos + 1);
  key = Unquote(s.text, s.pos);
  s.pos = SkipSpace(s.text, s.pos);
  s.pos = SkipSpace(s.text, s.pos + 1);  // ':'
  return true;
}

void ArrayBegin(Span& s) { s.pos = SkipSpace(s.text, s.pos + 1); }

bool ArrayNext(Span& s) {
  char c = s.text[s.pos];
  if (c == ']') {
    s.pos = SkipSpace(s.text, s.pos + 1);
    return false;
  }
  if (c == ',') s.pos = SkipSpace(s.text, s.pos + 1);
  return true;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::string TypeName(Token t) {
  switch (t) {
    case Token::Null: return "null";
    case Token::True:
    case Token::False: return "bool";
    case Token::Number: return "number";
    case Token::String: return "string";
    case Token::Array: return "array";
    case Token::Object: return "object";
  }
  return "value";
}

DecodeStatus TypeMismatch(Token got, std::string_view want, std::string_view field) {
  std::string where = field.empty() ? "value" : "field " + std::string(field);
  return DecodeError{"json: cannot unmarshal " + TypeName(got) + " into " + where + " of type " +
                     std::string(want)};
}

namespace {
DecodeStatus NumberMismatch(std::string_view num, std::string_view want, std::string_view field) {
  std::string where = field.empty() ? "value" : "field " + std::string(field);
  return DecodeError{"json: cannot unmarshal number " + std::string(num) + " into " + where + " of type " +
                     std::string(want)};
}
}  // namespace

namespace {
// Integers need integer syntax; every kind must read whole and in range.
template <class T>
DecodeStatus ParseNumberAs(std::string_view num, T& out, std::string_view field, std::string_view type) {
  T v{};
  auto r = std::from_chars(num.data(), num.data() + num.size(), v);
  bool syntax = std::is_floating_point_v<T> || IsIntegerSyntax(num);
  if (!syntax || r.ec != std::errc() || r.ptr != num.data() + num.size())
    return NumberMismatch(num, type, field);
  out = v;
  return {};
}
}  // namespace

DecodeStatus ParseNumberInto(std::string_view num, std::int64_t& out, std::string_view field) {
  return ParseNumberAs(num, out, field, "int64");
}
DecodeStatus ParseNumberInto(std::string_view num, int& out, std::string_view field) {
  return ParseNumberAs(num, out, field, "int");
}
DecodeStatus ParseNumberInto(std::string_view num, double& out, std::string_view field) {
  double v = 0;
  if (!ReadDouble(num, v)) return NumberMismatch(num, "float64", field);
  out = v;
  return {};
}

}  // namespace detail

namespace {
Result<Json> ParseImpl(std::string_view text, DecodeOptions options, bool exact) {
  auto start = detail::ScanTop(text, options);
  if (!start) return std::unexpected(start.error());
  std::size_t i = *start;
  bool rangeError = false;
  Json v = BuildGeneric(text, i, exact, rangeError);
  if (rangeError) return Fail("json: cannot unmarshal number into value of type float64");
  return v;
}
}  // namespace

Result<Json> ParseJSON(std::string_view text, DecodeOptions options) {
  return ParseImpl(text, options, false);
}

namespace {
// The members of the object at s, the named ones built.
Json BuildMembers(detail::Span& s, std::span<const std::string_view> keys) {
  Json out = Json::object();
  detail::ObjectBegin(s);
  std::string key;
  while (detail::ObjectNext(s, key)) {
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
      s.pos = detail::SkipValue(s.text, s.pos, s.index);
      continue;
    }
    out[key] = detail::ParseGenericAt(s);  // a repeated key keeps its last value, as a whole parse does
  }
  return out;
}
}  // namespace

Result<Json> ParseJSONMembers(std::string_view text, std::span<const std::string_view> keys,
                              DecodeOptions options) {
  if (!text.substr(SkipSpace(text, 0)).starts_with('{')) return ParseJSON(text, options);
  bool outOfRange = false;
  auto start = detail::ScanTop(text, options, &outOfRange);
  if (!start) return std::unexpected(start.error());
  if (outOfRange) return Fail("json: cannot unmarshal number into value of type float64");
  detail::Span s{text, *start};
  return BuildMembers(s, keys);
}

Result<Json> ParseJSONMembers(std::string_view validText, std::span<const std::string_view> keys,
                              const TextIndex& index) {
  // The index knows of a number out of range anywhere in the text it was made for; only then is this
  // value's part of it scanned to decide.
  if (index.outOfRange || !validText.substr(SkipSpace(validText, 0)).starts_with('{'))
    return ParseJSONMembers(validText, keys);
  detail::Span s{validText, SkipSpace(validText, 0)};
  s.index = &index;
  return BuildMembers(s, keys);
}
Result<Json> ParseJSONExact(std::string_view text, DecodeOptions options) {
  return ParseImpl(text, options, true);
}

bool IsValidJSON(std::string_view text) {
  ScanError err;
  std::size_t start = SkipSpace(text, 0);
  std::size_t end = ScanValue(text, start, 10000, err);
  return end != std::string_view::npos && SkipSpace(text, end) == text.size();
}

}  // namespace corvane::base
