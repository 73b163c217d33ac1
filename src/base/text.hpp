#pragma once
// Text helpers: the %q and %v forms, Unicode trimming and case, byte-length cuts.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::base {

// %q: a double-quoted text with quotes, backslashes and unprintable characters escaped
// (\a \b \f \n \r \t \v, \xNN for bad bytes, \uNNNN / \UNNNNNNNN for unprintable code points).
std::string Quote(std::string_view s);
// %g of a double: shortest text that reads back, exponent form for exponents < -4 or >= 21.
std::string FormatG(double v);

// Removes Unicode white space (the White_Space property) from both ends.
std::string_view TrimSpace(std::string_view s);
std::string Trim(std::string_view s);  // owning form of TrimSpace
// Removes only the ASCII blanks " \t\r\n\v\f" from both ends, for texts whose trimming must leave
// other Unicode white space in place.
std::string_view TrimBlanks(std::string_view s);

// Unicode lower- and upper-casing of whole texts (bad UTF-8 bytes are kept).
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// ASCII-only lower-casing.
std::string ToLowerASCII(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);  // Unicode simple case folding
bool Contains(std::string_view haystack, std::string_view needle);
// Contains(ToLower(haystack), needle) without building the lowered copy.
bool ContainsLower(std::string_view haystack, std::string_view needle);
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);

// Keeps the first n bytes (may split a multi-byte character).
std::string_view CutBytes(std::string_view s, std::size_t n);
// Keeps at most n bytes without splitting a UTF-8 character.
std::string_view CutBytesUTF8(std::string_view s, std::size_t n);

std::vector<std::string> Split(std::string_view s, std::string_view sep);
// The words of s: the pieces between runs of Unicode white space, none of them empty.
std::vector<std::string> Fields(std::string_view s);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

// Strict decimal integer: optional sign, digits, nothing else, within int64.
bool ParseInt64(std::string_view s, std::int64_t& out);

// UTF-8 helpers.
bool ValidUTF8(std::string_view s);
std::string ToValidUTF8(std::string_view s);  // each bad byte becomes U+FFFD
void AppendUTF8(std::string& out, char32_t cp);
// Decodes one code point at s[i]; bad bytes give 0xFFFD with size 1.
char32_t DecodeRune(std::string_view s, std::size_t i, std::size_t& size);
std::size_t RuneCount(std::string_view s);

}  // namespace corvane::base
