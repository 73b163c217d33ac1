/*
 * Checks base's digest, hex, base64, random and comparison helpers against fixed expected outputs
 * and edge inputs. Digests are compared as lowercase hex, so these checks also depend on
 * HexEncode. HMAC is checked both whole and with its data given in parts.
 */
#include "base/crypto.hpp"

#include <gtest/gtest.h>

namespace corvane::base {
namespace {

TEST(Digest, KnownSha256AndHmacVectors) {
  EXPECT_EQ(HexEncode(Sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(HexEncode(Sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A million-byte input spans many 64-byte blocks.
  EXPECT_EQ(HexEncode(Sha256(std::string(1000000, 'a'))),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  struct C {
    std::string_view name;
    std::string key, data;
    std::string_view want;
  };
  // Keys shorter than, equal to and longer than the 64-byte block, plus an empty key with empty
  // data, cover each way a key can be handled.
  const C cases[] = {
      {"rfc4231 case 1", std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"rfc4231 case 2", "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"rfc4231 case 6 (key longer than a block)", std::string(131, '\xaa'),
       "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"empty key and data", "", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
      // The block-size edge of the key, each side of it (digests from Python's hmac module).
      {"key of exactly one block", std::string(64, '\x0c'), "A key of exactly one block",
       "24285935d7e0ef210daaf73f8564a63c49520d2b012cb34f211cc30a80408c3b"},
      {"key one past a block, empty data", std::string(65, '\x0d'), "",
       "cd6f8e48474783cb7b0fb34fd8181b0b85092e965b0b2a24c2140e039acd538b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HexEncode(HmacSha256(c.key, c.data)), c.want);
    // In parts, split anywhere, the same digest.
    for (std::size_t cut : {std::size_t{0}, c.data.size() / 2, c.data.size()}) {
      std::string_view d = c.data;
      EXPECT_EQ(HexEncode(HmacSha256(c.key, {d.substr(0, cut), "", d.substr(cut)})), c.want) << cut;
    }
  }
}

TEST(Hex, RoundTripAndStrictDecoding) {
  // The length is passed explicitly so the leading zero byte is kept.
  EXPECT_EQ(HexEncode(std::string_view("\x00\xff\x10", 3)), "00ff10");
  // Decoding accepts either case, while encoding writes lowercase.
  EXPECT_EQ(HexDecode("00FFab"), std::string("\x00\xff\xab", 3));
  EXPECT_EQ(HexDecode(""), std::string());
  // Rejected: odd length, non-hex digits, a 0x prefix and a leading space. An empty input decodes
  // to an empty string.
  EXPECT_FALSE(HexDecode("abc"));
  EXPECT_FALSE(HexDecode("zz"));
  EXPECT_FALSE(HexDecode("0x"));
  EXPECT_FALSE(HexDecode(" 00"));
}

TEST(Base64, StandardPaddedAlphabet) {
  struct C {
    std::string_view plain, encoded;
  };
  const C cases[] = {{"", ""},
                     {"f", "Zg=="},
                     {"fo", "Zm8="},
                     {"foo", "Zm9v"},
                     {"foob", "Zm9vYg=="},
                     {"fooba", "Zm9vYmE="},
                     {"foobar", "Zm9vYmFy"},
                     {"\xff\xfe", "//4="}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(Base64Encode(c.plain), c.encoded);
    EXPECT_EQ(Base64Decode(c.encoded), std::string(c.plain));
  }
  // Line breaks inside encoded text are skipped on decode.
  EXPECT_EQ(Base64Decode("Zm9v\r\nYmFy"), "foobar");
  // Rejected: a length not a multiple of four, padding before data, three pad characters, a
  // character outside the alphabet, data after padding, and the URL-safe alphabet.
  for (std::string_view bad : {"Zm9", "Zm=v", "Z===", "Zm9v!A==", "Zg==Zg==", "-_8="}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Base64Decode(bad));
  }
}

TEST(Random, SizeAndFreshness) {
  EXPECT_EQ(RandomBytes(0), "");
  auto a = RandomBytes(32), b = RandomBytes(32);
  EXPECT_EQ(a.size(), 32u);
  // Two fresh 32-byte draws are expected to differ; an equal pair is vanishingly unlikely.
  EXPECT_NE(a, b);
}

TEST(ConstantTimeEquals, LengthFirstThenBytes) {
  EXPECT_TRUE(ConstantTimeEquals("", ""));
  EXPECT_TRUE(ConstantTimeEquals("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEquals("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEquals("abc", "abcd"));
  // Bytes after an embedded zero are still compared, so inputs are not treated as C strings.
  EXPECT_FALSE(ConstantTimeEquals(std::string_view("a\0b", 3), std::string_view("a\0c", 3)));
}

}  // namespace
}  // namespace corvane::base
