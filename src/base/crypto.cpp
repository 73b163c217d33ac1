/*
 * Hashes, HMAC, hex and base64 codecs, random bytes and a constant-time comparison, built on
 * OpenSSL's low-level SHA-256 calls and the platform's random source. HmacSha256 drives a
 * SHA256_CTX by hand rather than going through a higher-level HMAC interface. The codecs share the
 * two small character-to-value helpers in the anonymous namespace.
 */
#include "base/crypto.hpp"

#include <cstdlib>

// The digest's own functions: the provider machinery behind EVP would cost more than a megabyte of
// resident memory the first time any digest is made.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cstring>

#include "platform/platform.hpp"

namespace corvane::base {
namespace {

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps a character of the standard alphabet to its 6-bit value; '=' and every other character give
// -1, so padding has to be handled by the caller.
int b64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Besides the configuration file and error strings, the tables of all ciphers and digests are not
// registered; nothing here looks anything up by name.
void InitCrypto() {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS |
                          OPENSSL_INIT_NO_ADD_ALL_CIPHERS | OPENSSL_INIT_NO_ADD_ALL_DIGESTS,
                      nullptr);
}

std::array<std::uint8_t, 32> Sha256(std::string_view data) {
  std::array<std::uint8_t, 32> out{};
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, data.data(), data.size());
  SHA256_Final(out.data(), &ctx);
  return out;
}

std::array<std::uint8_t, 32> HmacSha256(std::string_view key, std::string_view data) {
  return HmacSha256(key, {data});
}

// The single-text overload forwards here with a one-element list, so both give the same digest for
// the same bytes.
std::array<std::uint8_t, 32> HmacSha256(std::string_view key, std::initializer_list<std::string_view> parts) {
  // HMAC as RFC 2104 defines it, over SHA-256's 64-byte block: a longer key is hashed first.
  constexpr std::size_t kBlock = 64;
  unsigned char block[kBlock] = {};
  // A key longer than 64 bytes becomes its 32-byte digest followed by zeros; a shorter key is
  // zero-padded; an empty key leaves the block all zero.
  if (key.size() > kBlock) {
    auto hashed = Sha256(key);
    std::memcpy(block, hashed.data(), hashed.size());
  } else if (!key.empty()) {
    std::memcpy(block, key.data(), key.size());
  }
  unsigned char pad[kBlock];
  // Inner hash over (key block XOR 0x36) followed by every part in order; the outer hash below is
  // over (key block XOR 0x5c) followed by that 32-byte inner digest.
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = block[i] ^ 0x36;
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, pad, kBlock);
  for (auto part : parts) SHA256_Update(&ctx, part.data(), part.size());
  unsigned char inner[32];
  SHA256_Final(inner, &ctx);
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = block[i] ^ 0x5c;
  std::array<std::uint8_t, 32> out{};
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, pad, kBlock);
  SHA256_Update(&ctx, inner, sizeof inner);
  SHA256_Final(out.data(), &ctx);
  // The key's traces do not stay behind on the stack.
  OPENSSL_cleanse(block, sizeof block);
  OPENSSL_cleanse(pad, sizeof pad);
  OPENSSL_cleanse(inner, sizeof inner);
  OPENSSL_cleanse(&ctx, sizeof ctx);
  return out;
}

// Each byte gives two characters, high nibble first: 0xA7 gives "a7".
std::string HexEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

// An odd length fails before any decoding; a bad character fails at its pair, so "0G" fails and
// "Ab" gives 0xAB.
std::optional<std::string> HexDecode(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = hexValue(hex[i]), lo = hexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  // Every group of up to three bytes becomes four characters: 4 bytes reserve (4+2)/3*4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  // Three bytes form 24 bits, read out as four 6-bit indices: "Man" is 0x4D616E, giving 19, 22, 5,
  // 46, which is "TWFu".
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out.push_back(kB64[v >> 18 & 63]);
    out.push_back(kB64[v >> 12 & 63]);
    out.push_back(kB64[v >> 6 & 63]);
    out.push_back(kB64[v & 63]);
  }
  std::size_t rest = bytes.size() - i;
  // One leftover byte yields two characters plus "==" ("M" gives "TQ=="); two yield three
  // characters plus "=".
  if (rest == 1) {
    std::uint32_t v = at(i) << 16;
    out.push_back(kB64[v >> 18 & 63]);
    out.push_back(kB64[v >> 12 & 63]);
    out += "==";
  } else if (rest == 2) {
    std::uint32_t v = at(i) << 16 | at(i + 1) << 8;
    out.push_back(kB64[v >> 18 & 63]);
    out.push_back(kB64[v >> 12 & 63]);
    out.push_back(kB64[v >> 6 & 63]);
    out.push_back('=');
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view input) {
  // Standard alphabet with padding; line breaks are skipped, as MIME-wrapped data has them.
  std::string text;
  text.reserve(input.size());
  for (char c : input)
    if (c != '\r' && c != '\n') text.push_back(c);
  // Checked after line breaks are removed; an empty input passes and decodes to an empty string.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pad = 0;
    // Padding counts only in the last group; a '=' anywhere else reaches b64Value and fails.
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      int d = 0;
      if (k < 4 - pad) {
        d = b64Value(text[i + k]);
        if (d < 0) return std::nullopt;
      }
      // Padded positions shift in zeros: "TQ==" gives v = 0x4D0000, and with pad 2 only the top
      // byte 'M' is kept.
      v = v << 6 | static_cast<std::uint32_t>(d);
    }
    out.push_back(static_cast<char>(v >> 16 & 0xFF));
    if (pad < 2) out.push_back(static_cast<char>(v >> 8 & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(v & 0xFF));
  }
  return out;
}

// Zero bytes returns an empty string without asking the platform.
std::string RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  // Straight from the system: the library's own generator would start its provider machinery for it.
  if (n > 0 && !platform::SecureRandom(out.data(), n)) {
    // No entropy source: nothing secure can be made, so stop here rather than hand out weak keys.
    std::abort();
  }
  return out;
}

// Differing lengths return at once, so only the length shows in the timing; two empty views are
// equal without calling CRYPTO_memcmp.
bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace corvane::base
