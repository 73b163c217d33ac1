/*
 * Converts between UTF-8 text and filesystem paths, choosing by the path's native string type at
 * compile time. Byte-string paths pass through unchanged, and wide paths go through WideFromUTF8
 * and UTF8FromWide. Both of those decode and encode with DecodeRune and AppendUTF8.
 */
#include "base/path_text.hpp"

#include <type_traits>

#include "base/text.hpp"

namespace corvane::base {

namespace fs = std::filesystem;

// DecodeRune turns each bad byte into U+FFFD with size 1, so every input byte is consumed. A
// 4-byte wchar_t takes the code point whole.
std::wstring WideFromUTF8(std::string_view text) {
  static_assert(sizeof(wchar_t) >= 2);
  std::wstring out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t size = 1;
    char32_t cp = DecodeRune(text, i, size);
    i += size;
    if constexpr (sizeof(wchar_t) == 2) {
      // A code point above the BMP becomes a surrogate pair, e.g. U+1F600: 0xF600 >> 10 = 0x3D
      // gives 0xD83D, and 0xF600 & 0x3FF = 0x200 gives 0xDE00.
      if (cp >= 0x10000) {
        cp -= 0x10000;
        out.push_back(static_cast<wchar_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<wchar_t>(0xDC00 + (cp & 0x3FF)));
        continue;
      }
    }
    out.push_back(static_cast<wchar_t>(cp));
  }
  return out;
}

std::string UTF8FromWide(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t cp = static_cast<char32_t>(text[i]);
    if constexpr (sizeof(wchar_t) == 2) {
      // The mask drops any sign extension of a 16-bit wchar_t.
      cp &= 0xFFFF;
      if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size()) {
        char32_t low = static_cast<char32_t>(text[i + 1]) & 0xFFFF;
        if (low >= 0xDC00 && low <= 0xDFFF) {
          // Reverses the pair, e.g. 0xD83D 0xDE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          ++i;
        }
      }
    }
    // A lone surrogate, or a 32-bit value beyond Unicode, becomes U+FFFD.
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
    AppendUTF8(out, cp);
  }
  return out;
}

namespace {

// Paths of bytes take UTF-8 as it is; UTF-16 paths convert.
template <class Native>
fs::path pathOf(std::string_view text) {
  if constexpr (std::is_same_v<Native, std::string>) return fs::path(std::string(text));
  else return fs::path(WideFromUTF8(text));
}
template <class Native>
std::string textOf(const Native& native) {
  if constexpr (std::is_same_v<Native, std::string>) return native;
  else return UTF8FromWide(native);
}

}  // namespace

// The native string type selects the branch, so the same call is a copy on POSIX and a conversion
// on Windows.
fs::path PathFromUTF8(std::string_view text) { return pathOf<fs::path::string_type>(text); }

std::string PathText(const fs::path& path) { return textOf(path.native()); }

}  // namespace corvane::base
