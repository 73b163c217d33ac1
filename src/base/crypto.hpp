#pragma once
// Hashes, HMAC, codecs and randomness over OpenSSL.
#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::base {

// Called first in the process: OpenSSL starts without reading its configuration file or loading its
// error texts (neither is used here), which keeps half a megabyte of its pages untouched.
void InitCrypto();

std::array<std::uint8_t, 32> Sha256(std::string_view data);
std::array<std::uint8_t, 32> HmacSha256(std::string_view key, std::string_view data);
// The same over the concatenation of the parts, without building it.
std::array<std::uint8_t, 32> HmacSha256(std::string_view key, std::initializer_list<std::string_view> parts);

std::string HexEncode(std::string_view bytes);  // lower case
template <std::size_t N>
std::string HexEncode(const std::array<std::uint8_t, N>& bytes) {
  return HexEncode(std::string_view(reinterpret_cast<const char*>(bytes.data()), N));
}
// Either case; an odd length or any other character fails.
std::optional<std::string> HexDecode(std::string_view hex);

std::string Base64Encode(std::string_view bytes);  // standard alphabet, padded
std::optional<std::string> Base64Decode(std::string_view text);

// Cryptographically secure random bytes.
std::string RandomBytes(std::size_t n);

// Looks at every byte; false when the lengths differ.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

}  // namespace corvane::base
