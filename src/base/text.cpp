/*
 * UTF-8 text helpers built around DecodeRune, which each scanning routine calls to step one rune
 * at a time. A bad byte comes back as 0xFFFD with size 1, which tells it apart from an encoded
 * U+FFFD (size 3). Case mapping and printability come from range tables searched by binary search.
 * Case mapping and splitting keep bad bytes as they are, Quote escapes them, and trimming and
 * Fields never treat them as space. ContainsLower avoids building a lowered copy for ASCII needles
 * by scanning eight bytes at a time and searching ASCII stretches in place.
 */
#include "base/text.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace corvane::base {
namespace {

// Inclusive range; kPrintable must be sorted by lo for isPrint's binary search.
struct RuneRange {
  char32_t lo, hi;
};
// Members are lo, lo+stride, ... up to hi; each maps to itself plus delta.
struct CaseRun {
  char32_t lo, hi;
  // Signed, so a run can map downward or upward.
  std::int32_t delta;
  // Must be nonzero: mapCase takes (r - lo) modulo it.
  std::int32_t stride;
};

#include "base/unicode_tables.inc"

// DecodeRune's result for a bad byte; callers also check size == 1, because a real U+FFFD decodes
// with size 3.
constexpr char32_t kRuneError = 0xFFFD;
constexpr char32_t kMaxRune = 0x10FFFF;

// upper_bound finds the first range whose lo is above r, so the range before it is the only one
// that can hold r.
bool isPrint(char32_t r) {
  auto it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), r,
                             [](char32_t v, const RuneRange& rr) { return v < rr.lo; });
  if (it == std::begin(kPrintable)) return false;
  --it;
  return r <= it->hi;
}

// Same search as isPrint. A rune inside a run but off its stride is left as is, e.g. a run {lo
// 0x100, hi 0x12F, delta 1, stride 2} maps 0x100 to 0x101 but leaves 0x101.
template <std::size_t N>
char32_t mapCase(const CaseRun (&table)[N], char32_t r) {
  auto it = std::upper_bound(std::begin(table), std::end(table), r,
                             [](char32_t v, const CaseRun& cr) { return v < cr.lo; });
  if (it == std::begin(table)) return r;
  --it;
  if (r > it->hi || (r - it->lo) % static_cast<char32_t>(it->stride) != 0) return r;
  // Widened before adding, since delta may be negative.
  return static_cast<char32_t>(static_cast<std::int64_t>(r) + it->delta);
}

// Code points 0x2000 through 0x200A are matched by the range in the default branch.
bool isSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return r >= 0x2000 && r <= 0x200A;
  }
}

// Writes exactly `digits` nibbles, high first with leading zeros, e.g. (0x7F, 2) gives "7f".
// Higher bits are not written.
void appendHex(std::string& out, std::uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(v >> (4 * i)) & 0xF]);
}

// ASCII bytes reach f without decoding, and f's result for them is stored as one byte.
template <class F>
void appendMappedRunes(std::string& out, std::string_view s, F f) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(f(c)));
      ++i;
      continue;
    }
    std::size_t size = 0;
    char32_t r = DecodeRune(s, i, size);
    // A size of 1 with 0xFFFD marks an undecodable byte, not an encoded U+FFFD.
    if (r == kRuneError && size == 1) {
      out.push_back(s[i]);  // bad bytes pass through unchanged
    } else {
      AppendUTF8(out, f(r));
    }
    i += size;
  }
}

template <class F>
std::string mapRunes(std::string_view s, F f) {
  std::string out;
  out.reserve(s.size());
  appendMappedRunes(out, s, f);
  return out;
}

// Canonical member of a rune's case orbit, for case-insensitive comparison.
char32_t foldRune(char32_t r) { return mapCase(kToLower, mapCase(kToUpper, r)); }

}  // namespace

// size is 0 past the end, 1 for ASCII or any failure, else the sequence length. Example E2 82 AC:
// r starts at 0x2, becomes 0x82 after the second byte and 0x20AC after the third.
char32_t DecodeRune(std::string_view s, std::size_t i, std::size_t& size) {
  if (i >= s.size()) {
    size = 0;
    return kRuneError;
  }
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c0 = at(i);
  size = 1;
  if (c0 < 0x80) return c0;
  std::size_t n = s.size() - i;
  // Second-byte bounds exclude overlong forms, surrogates and code points above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  std::size_t need;
  char32_t r;
  // C0 and C1 are rejected, since they could only start overlong two-byte forms.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    need = 2;
    r = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    need = 3;
    r = c0 & 0x0F;
    // E0 with a second byte below A0 would be overlong, and ED with one above 9F would encode a
    // surrogate.
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    need = 4;
    r = c0 & 0x07;
    // F0 below 90 would be overlong; F4 above 8F would exceed U+10FFFF.
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    return kRuneError;
  }
  // A truncated sequence reports size 1, so the caller moves on by one byte.
  if (n < need) return kRuneError;
  unsigned char c1 = at(i + 1);
  if (c1 < lo || c1 > hi) return kRuneError;
  r = (r << 6) | (c1 & 0x3F);
  for (std::size_t k = 2; k < need; ++k) {
    unsigned char ck = at(i + k);
    if ((ck & 0xC0) != 0x80) return kRuneError;
    r = (r << 6) | (ck & 0x3F);
  }
  // size is set only here, so every failure above leaves it at 1.
  size = need;
  return r;
}

// Surrogates and values past U+10FFFF become U+FFFD, so the output is always valid UTF-8. Example
// 0xE9 gives C3 A9.
void AppendUTF8(std::string& out, char32_t cp) {
  if (cp > kMaxRune || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kRuneError;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// An encoded U+FFFD counts as valid; only a byte DecodeRune cannot decode fails.
bool ValidUTF8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t size = 0;
    if (DecodeRune(s, i, size) == kRuneError && size == 1) return false;
    i += size;
  }
  return true;
}

// Each bad byte is replaced on its own, e.g. a truncated E2 82 at the end becomes two U+FFFD.
std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t size = 0;
    char32_t r = DecodeRune(s, i, size);
    if (r == kRuneError && size == 1) AppendUTF8(out, kRuneError);
    else out.append(s.substr(i, size));
    i += size;
  }
  return out;
}

// Each bad byte counts as one rune.
std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0, i = 0;
  while (i < s.size()) {
    std::size_t size = 0;
    DecodeRune(s, i, size);
    i += size;
    ++n;
  }
  return n;
}

// Example: the bytes a, ", newline, FF give "a\"\n\xff" within quotes.
std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t size = 0;
    char32_t r = DecodeRune(s, i, size);
    if (r == kRuneError && size == 1) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    i += size;
    // Checked before isPrint, so the printable quote and backslash are still escaped.
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
      continue;
    }
    if (isPrint(r)) {
      AppendUTF8(out, r);
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (r < ' ' || r == 0x7F) {
          out += "\\x";
          appendHex(out, r, 2);
        } else if (r < 0x10000) {
          out += "\\u";
          appendHex(out, r, 4);
        } else {
          out += "\\U";
          appendHex(out, r, 8);
        }
    }
  }
  out.push_back('"');
  return out;
}

// Example 1234.5: to_chars gives "1.2345e+03", so digits is "12345" and exp is 3. intLen is 4,
// giving "1234.5". Likewise 1e21 gives "1e+21", and 0.0001 gives "0.0001".
std::string FormatG(double v) {
  if (v != v) return "NaN";
  if (v == std::numeric_limits<double>::infinity()) return "+Inf";
  if (v == -std::numeric_limits<double>::infinity()) return "-Inf";
  // Shortest round-trip digits in scientific form: [-]d[.ddd]e[+-]xx.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  bool neg = false;
  if (!sci.empty() && sci.front() == '-') {
    neg = true;
    sci.remove_prefix(1);
  }
  auto epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits.push_back(c);
  int exp = std::atoi(std::string(sci.substr(epos + 1)).c_str());
  // Zero always takes the plain form; -0.0 gives "-0".
  if (v == 0) exp = 0;

  std::string out = neg ? "-" : "";
  if (exp < -4 || exp >= 21) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    int a = exp < 0 ? -exp : exp;
    // The exponent has at least two digits, e.g. 1e-05.
    if (a < 10) out.push_back('0');
    out += std::to_string(a);
    return out;
  }
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
    return out;
  }
  auto intLen = static_cast<std::size_t>(exp) + 1;
  // Digits are padded with zeros, e.g. 1e20 gives "1" followed by 20 zeros.
  if (digits.size() <= intLen) {
    out += digits;
    out.append(intLen - digits.size(), '0');
  } else {
    out.append(digits, 0, intLen);
    out.push_back('.');
    out.append(digits, intLen);
  }
  return out;
}

// The front scan stops at the first bad byte or non-space rune.
std::string_view TrimSpace(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    std::size_t size = 0;
    char32_t r = DecodeRune(s, b, size);
    if (!isSpace(r) || (r == kRuneError && size == 1)) break;
    b += size;
  }
  std::size_t e = s.size();
  while (e > b) {
    // Step back to the start of the last rune (at most four bytes).
    std::size_t start = e - 1;
    while (start > b && e - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t size = 0;
    char32_t r = DecodeRune(s, start, size);
    // Also stops at a byte run longer than four bytes that is no whole rune.
    if (start + size != e) break;  // not a whole rune: a bad byte, which is no space
    if (!isSpace(r)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

std::string Trim(std::string_view s) { return std::string(TrimSpace(s)); }

std::string_view TrimBlanks(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\r\n\v\f";
  auto b = s.find_first_not_of(kBlanks);
  // Input that is all blanks yields an empty view at the end of s.
  if (b == std::string_view::npos) return s.substr(s.size());
  auto e = s.find_last_not_of(kBlanks);
  return s.substr(b, e - b + 1);
}

std::string ToLower(std::string_view s) {
  // In the ASCII range the table changes only A-Z, so an ASCII head is lowered in place; the rest, if any,
  // goes through the table rune by rune.
  std::size_t head = 0;
  while (head < s.size() && static_cast<unsigned char>(s[head]) < 0x80) ++head;
  std::string out = ToLowerASCII(s.substr(0, head));
  if (head < s.size()) {
    out.reserve(s.size());
    appendMappedRunes(out, s.substr(head), [](char32_t r) { return mapCase(kToLower, r); });
  }
  return out;
}

std::string ToUpper(std::string_view s) {
  return mapRunes(s, [](char32_t r) { return mapCase(kToUpper, r); });
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Runes are compared one to one, and both texts must be used up, so "a" and "ab" differ. The ra !=
// rb test skips the table lookups for equal runes.
bool EqualFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    std::size_t sa = 0, sb = 0;
    char32_t ra = DecodeRune(a, i, sa);
    char32_t rb = DecodeRune(b, j, sb);
    bool badA = ra == kRuneError && sa == 1, badB = rb == kRuneError && sb == 1;
    if (badA || badB) {
      // A bad byte equals only the same bad byte.
      if (!(badA && badB && a[i] == b[j])) return false;
    } else if (ra != rb && foldRune(ra) != foldRune(rb)) {
      return false;
    }
    i += sa;
    j += sb;
  }
  return i == a.size() && j == b.size();
}

// An empty needle is always found.
bool Contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}
namespace {

bool isASCII(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Horspool search of a lower-case ASCII needle in ASCII text, comparing the text lower-cased.
bool containsFoldedASCII(std::string_view s, std::string_view needle) {
  const std::size_t m = needle.size();
  if (s.size() < m) return false;
  // A byte of the needle that is not a letter matches only itself: memchr finds where it could stand (a
  // screenshot's base64 has no blank, and the phrase looked for has two).
  if (std::size_t anchor = needle.find_first_not_of("abcdefghijklmnopqrstuvwxyz"); anchor != needle.npos) {
    const char c = needle[anchor];
    // from is never below anchor, so `at` cannot fall before the start of s. The memchr length
    // keeps room for the needle's tail after the hit.
    for (std::size_t from = anchor; from + (m - anchor) <= s.size();) {
      const void* hit = std::memchr(s.data() + from, c, s.size() - from - (m - anchor) + 1);
      if (hit == nullptr) return false;
      const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(hit) - s.data()) - anchor;
      std::size_t k = 0;
      while (k < m && lowerASCII(s[at + k]) == needle[k]) ++k;
      if (k == m) return true;
      // Resumes just past this hit of the anchor byte.
      from = at + anchor + 1;
    }
    return false;
  }
  std::size_t skip[256];
  for (auto& k : skip) k = m;
  // Horspool shifts: each needle byte but the last gets its distance from the end, and upper case
  // gets the same shift. E.g. for "abc", a or A gives 2, b or B gives 1, and any other byte gives
  // 3.
  for (std::size_t k = 0; k + 1 < m; ++k) {
    auto c = static_cast<unsigned char>(needle[k]);
    skip[c] = m - 1 - k;
    if (c >= 'a' && c <= 'z') skip[c - 'a' + 'A'] = m - 1 - k;
  }
  for (std::size_t at = 0; at + m <= s.size();) {
    const char last = s[at + m - 1];
    if (lowerASCII(last) == needle[m - 1]) {
      std::size_t k = 0;
      while (k + 1 < m && lowerASCII(s[at + k]) == needle[k]) ++k;
      if (k + 1 == m) return true;
    }
    // The shift uses the window's last byte as it stands; the table covers both cases.
    at += skip[static_cast<unsigned char>(last)];
  }
  return false;
}

}  // namespace

// The needle is taken as already lowered; a non-ASCII needle falls back to a full lowered copy.
bool ContainsLower(std::string_view s, std::string_view needle) {
  if (needle.empty()) return true;
  if (!isASCII(needle)) return Contains(ToLower(s), needle);
  // The lowered text splits into stretches of ASCII between runes that lower to something else;
  // only those stretches can hold the needle. A stretch is searched in place unless a non-ASCII
  // rune inside it lowers to an ASCII letter (KELVIN SIGN to "k", say): then it is lowered apart.
  std::string joined;
  bool useJoined = false;
  std::size_t segStart = 0, i = 0;
  // Searches either the stretch in place or its lowered copy in joined.
  auto searchSegment = [&](std::size_t end) {
    return useJoined ? containsFoldedASCII(joined, needle)
                     : containsFoldedASCII(s.substr(segStart, end - segStart), needle);
  };
  for (;;) {
    std::size_t j = i;
    // Eight bytes a step through ASCII (a screenshot's base64 is megabytes of it).
    for (std::uint64_t w; j + 8 <= s.size(); j += 8) {
      std::memcpy(&w, s.data() + j, 8);
      if ((w & 0x8080808080808080ull) != 0) break;
    }
    while (j < s.size() && static_cast<unsigned char>(s[j]) < 0x80) ++j;
    if (useJoined) joined.append(s.substr(i, j - i));
    // Input ends inside a stretch: the stretch just read is the last one to search.
    if (j == s.size()) return searchSegment(j);
    std::size_t size = 0;
    char32_t r = DecodeRune(s, j, size);
    // A bad byte maps to kRuneError, which is not ASCII, so it ends the stretch.
    char32_t lowered = r == kRuneError && size == 1 ? kRuneError : mapCase(kToLower, r);
    if (lowered < 0x80) {
      if (!useJoined) {
        joined.assign(s.substr(segStart, j - segStart));
        useJoined = true;
      }
      joined.push_back(static_cast<char>(lowered));
    } else {
      if (searchSegment(j)) return true;
      useJoined = false;
      joined.clear();
      segStart = j + size;
    }
    i = j + size;
  }
}

bool HasPrefix(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool HasSuffix(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

std::string_view CutBytes(std::string_view s, std::size_t n) { return s.substr(0, std::min(n, s.size())); }

// Stops before a rune that would cross n, e.g. "é" (C3 A9) cut at 1 gives "". A bad byte counts as
// one byte.
std::string_view CutBytesUTF8(std::string_view s, std::size_t n) {
  if (n >= s.size()) return s;
  std::size_t i = 0;
  while (i < n) {
    std::size_t size = 0;
    DecodeRune(s, i, size);
    if (i + size > n) break;
    i += size;
  }
  return s.substr(0, i);
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    std::size_t size = 0;
    char32_t r = DecodeRune(s, i, size);
    const bool space = isSpace(r) && !(r == kRuneError && size == 1);
    if (space && start != std::string_view::npos) {
      out.emplace_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += size;
  }
  if (start != std::string_view::npos) out.emplace_back(s.substr(start));
  return out;
}

// An empty sep splits into runes, with one piece per bad byte. Otherwise "a,,b" split on "," gives
// {"a", "", "b"}, and an empty s gives {""}.
std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    std::size_t i = 0;
    while (i < s.size()) {
      std::size_t size = 0;
      DecodeRune(s, i, size);
      out.emplace_back(s.substr(i, size));
      i += size;
    }
    return out;
  }
  std::size_t start = 0;
  while (true) {
    auto pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// With an empty from, "ab" and "-" give "-a-b-". Otherwise matches do not overlap, so "aaa" with
// "aa" replaced gives one replacement.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  if (from.empty()) {
    // An empty pattern matches before every rune and at the end.
    out += to;
    std::size_t i = 0;
    while (i < s.size()) {
      std::size_t size = 0;
      DecodeRune(s, i, size);
      out += s.substr(i, size);
      out += to;
      i += size;
    }
    return out;
  }
  std::size_t start = 0;
  while (true) {
    auto pos = s.find(from, start);
    if (pos == std::string_view::npos) break;
    out += s.substr(start, pos - start);
    out += to;
    start = pos + from.size();
  }
  out += s.substr(start);
  return out;
}

bool ParseInt64(std::string_view s, std::int64_t& out) {
  std::size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  // Empty input or a lone sign is rejected.
  if (i == s.size()) return false;
  // Accumulate as a negative number so that the int64 minimum fits.
  std::int64_t v = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return false;
    int d = c - '0';
    // kMin % 10 is -8, so at kMin / 10 a digit above 8 would overflow.
    if (v < kMin / 10 || (v == kMin / 10 && d > -(kMin % 10))) return false;
    v = v * 10 - d;
  }
  if (!neg) {
    // The minimum has no positive counterpart, so "9223372036854775808" fails.
    if (v == kMin) return false;
    v = -v;
  }
  out = v;
  return true;
}

}  // namespace corvane::base
