/*
 * Tests the native-messaging host from single frames up to the whole request loop. frame() and
 * frames() build and split the framing the host uses: a four-byte little-endian length, then the
 * body. The Env fixture points the home variable at a fresh directory and clears the shared-secret
 * and extension-id variables, so every secret the host sees comes from the case itself. The tests
 * cover origin matching, envelope signing and checking, hex comparison, reading and writing one
 * frame, and RunNativeMessaging over in-memory streams.
 */
#include "nativehost/native_messaging.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/time.hpp"
#include "bridge/auth.hpp"
#include "support/portable.hpp"

namespace corvane::nativehost {
namespace {

namespace fs = std::filesystem;

// Writes the length low byte first. For example, the 2-byte body "{}" gets the prefix 02 00 00 00.
std::string frame(std::string_view body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string out{static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff),
                  static_cast<char>((n >> 16) & 0xff), static_cast<char>((n >> 24) & 0xff)};
  return out.append(body);
}

// Splits an output stream back into frame bodies.
std::vector<std::string> frames(std::string_view bytes) {
  std::vector<std::string> out;
  // Stops once fewer than four bytes remain, so a stray partial prefix at the end yields no body.
  while (bytes.size() >= 4) {
    std::uint32_t n = 0;
    // Reads bytes 3 down to 0, shifting left each time, so byte 0 ends up lowest. For example, a
    // prefix of 02 01 00 00 gives 0x0102 = 258.
    for (int i = 3; i >= 0; --i)
      n = (n << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
    // substr stops at the end of the view, so a frame whose declared length runs past the input
    // gives a shortened body instead of throwing.
    out.emplace_back(bytes.substr(4, n));
    // The min keeps remove_prefix inside the view when the declared length overruns it; the view
    // is then empty and the loop ends.
    bytes.remove_prefix(std::min<std::size_t>(bytes.size(), 4 + n));
  }
  return out;
}

// Keeps each line the host logs. The logger is handed this as its context and the callback casts
// it back, so the object must stay where it was built while the logger is in use.
struct CapturedLog {
  std::vector<std::string> lines;
  base::Logger logger{
      [](void* ctx, std::string_view line) { static_cast<CapturedLog*>(ctx)->lines.emplace_back(line); },
      this};
};

// A temporary HOME and a controlled environment for the variables the host reads.
class Env : public ::testing::Test {
 protected:
  // Each variable is saved before it is changed, so TearDown can restore both its value and
  // whether it existed at all.
  void SetUp() override {
    // A directory of its own: the same test of another suite run at the same time gets another.
    home_ = corvane::test::MakeTempDir(std::string("nm-test-") +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The .corvane directory exists from the start, so writeSecretFile only has to create the
    // file.
    fs::create_directories(home_ / ".corvane");
    save(corvane::test::kHomeVar);
    save("CORVANE_SHARED_SECRET");
    save("CORVANE_EXTENSION_ID");
    // The home variable now names the temporary directory, so the path the host derives and
    // secretPath() agree.
    corvane::test::SetEnv(corvane::test::kHomeVar, corvane::test::Text(home_));
    corvane::test::UnsetEnv("CORVANE_SHARED_SECRET");
    corvane::test::UnsetEnv("CORVANE_EXTENSION_ID");
  }
  void TearDown() override {
    // A variable that was absent at SetUp is unset again, not set to an empty string, since empty
    // and absent can be read differently.
    for (const auto& [name, value] : saved_) {
      if (value) corvane::test::SetEnv(name.c_str(), value->c_str());
      else corvane::test::UnsetEnv(name.c_str());
    }
    fs::remove_all(home_);
  }
  void save(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    // nullopt records that the variable was absent, which is a different state from set but empty.
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  // A null value unsets the variable, so the case tables can use nullptr for "not set".
  void setEnv(const char* name, const char* value) {
    if (value) corvane::test::SetEnv(name, value);
    else corvane::test::UnsetEnv(name);
  }
  // Replaces any earlier content at secretPath. The directory must exist already, which SetUp
  // ensures.
  void writeSecretFile(std::string_view content) { std::ofstream(secretPath()) << content; }
  std::string secretPath() const { return corvane::test::Text(home_ / ".corvane" / "corvane.shared.json"); }
  // Used wherever the path sits inside an expected JSON string in a reply.
  std::string secretPathJSON() const { return corvane::test::JsonInner(secretPath()); }

  fs::path home_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

using OriginTest = Env;

// Only the configured id matches. It may have surrounding blanks and at most one closing slash,
// but not a double slash, other letter case or another id. A non-blank override, trimmed, replaces
// the default entirely; a blank override falls back to the default.
TEST_F(OriginTest, MatchesTheConfiguredExtension) {
  struct Case {
    std::string_view name;
    const char* override;
    std::string_view arg;
    bool want;
  };
  const Case cases[] = {
      {"default id", nullptr, "chrome-extension://hbfmlaeockgjpnidcfhbeoamlgkjpcne", true},
      {"closing slash", nullptr, "chrome-extension://hbfmlaeockgjpnidcfhbeoamlgkjpcne/", true},
      {"blanks around", nullptr, "  chrome-extension://hbfmlaeockgjpnidcfhbeoamlgkjpcne/\t", true},
      {"double slash", nullptr, "chrome-extension://hbfmlaeockgjpnidcfhbeoamlgkjpcne//", false},
      {"upper-case id", nullptr, "chrome-extension://HBFMLAEOCKGJPNIDCFHBEOAMLGKJPCNE", false},
      {"other id", nullptr, "chrome-extension://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/", false},
      {"empty", nullptr, "", false},
      {"scheme only", nullptr, "chrome-extension://", false},
      {"override used", " aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa ",
       "chrome-extension://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/", true},
      {"override replaces default", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
       "chrome-extension://hbfmlaeockgjpnidcfhbeoamlgkjpcne", false},
      {"blank override means default", "   ", "chrome-extension://hbfmlaeockgjpnidcfhbeoamlgkjpcne", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set or cleared on every row, so one row's override never carries into the next.
    setEnv("CORVANE_EXTENSION_ID", c.override);
    EXPECT_EQ(isNativeMessagingOrigin(c.arg), c.want);
  }
}

// now is fixed and passed to the check, so freshness depends only on each row's timestamp. sig
// always signs the same payload with "secret".
TEST(VerifyBridgeEnvelope, RulesBeforeAndAfterHashing) {
  constexpr std::int64_t now = 1700000000000;
  const std::string payload = R"({"a":1})";
  auto sig = [&](std::int64_t ts) { return signBridgeEnvelope("secret", payload, ts); };
  auto upper = [](std::string s) {
    for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
  };
  struct Case {
    std::string_view name;
    std::string signature;
    std::int64_t timestamp, maxSkew;
    bool want;
  };
  // A maxSkew of 0 or below stands for 30000 ms, and the window is inclusive: with skew 5000, a
  // signature 5000 ms old passes, but one 5001 ms old or ahead fails. A timestamp of 0 is refused
  // even when correctly signed. The INT64_MIN row shows that the largest skew still does not admit
  // an extreme timestamp.
  const Case cases[] = {
      {"fresh", sig(now), now, 0, true},
      {"upper case", upper(sig(now)), now, 0, true},
      {"blanks around", "  " + sig(now) + "\n", now, 0, true},
      {"blank signature", "   ", now, 0, false},
      {"timestamp 0", sig(0), 0, 0, false},
      {"skew 0 means 30000", sig(now - 30000), now - 30000, 0, true},
      {"skew 0, 30001 old", sig(now - 30001), now - 30001, 0, false},
      {"negative skew means 30000", sig(now + 30000), now + 30000, -1, true},
      {"skew 5000, 5000 old", sig(now - 5000), now - 5000, 5000, true},
      {"skew 5000, 5001 old", sig(now - 5001), now - 5001, 5000, false},
      {"skew 5000, 5001 ahead", sig(now + 5001), now + 5001, 5000, false},
      {"wrong secret", signBridgeEnvelope("other", payload, now), now, 0, false},
      {"huge skew and extreme timestamp", sig(INT64_MIN), INT64_MIN, INT64_MAX, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verifyBridgeEnvelope("secret", payload, c.timestamp, c.signature, c.maxSkew, now), c.want);
  }
  // The link's own check refuses what the envelope check trims.
  EXPECT_FALSE(bridge::verifySignature("secret", payload, "  " + sig(now), now, now));
  // Both signers give identical text for identical inputs, so envelope signatures and the link's
  // signatures share one format.
  EXPECT_EQ(sig(now), bridge::signPayload("secret", payload, now));
}

// Both sides are trimmed and decoded as hex before comparing. Case and outer blanks do not matter,
// but an inner blank, an odd length, non-hex text or an empty expected value each give false.
TEST(SecureHexEquals, DecodesBothSides) {
  struct Case {
    std::string_view name, expected, given;
    bool want;
  };
  const Case cases[] = {
      {"equal", "0aff", "0aff", true},
      {"case-insensitive", "0aff", "0AFF", true},
      {"trimmed", " 0aff ", "\t0aff\n", true},
      {"differ", "0aff", "0afe", false},
      {"length differs", "0aff", "0aff00", false},
      {"empty expected", "", "", false},
      {"bad expected", "zz", "zz", false},
      {"odd given", "0aff", "0af", false},
      {"inner blank", "0aff", "0a ff", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(secureHexEquals(c.expected, c.given), c.want);
  }
}

// A read has three outcomes: a body, a clean end (a value holding an empty optional), or an error
// whose message is checked exactly.
TEST(ReadChromeMessage, FramingAndEnds) {
  auto length = [](std::uint32_t n) {
    return std::string{static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff),
                       static_cast<char>((n >> 16) & 0xff), static_cast<char>((n >> 24) & 0xff)};
  };
  // Exactly kMaxNativeMessageBytes long, the largest body the reader accepts.
  const std::string maxBody(kMaxNativeMessageBytes, 'x');
  struct Case {
    std::string_view name;
    std::string input;
    std::optional<std::string> body;  // no value: clean end
    std::string error;                // non-empty: the read fails with it
  };
  // A zero length ends reading cleanly, so the frame after it is never read. A length followed by
  // no body at all also ends cleanly, but a length cut short or a body cut short is an error.
  // 10485761 is one past the maximum of 10485760.
  const std::vector<Case> cases = {
      {"one frame", frame("{}") + "rest", "{}", ""},
      {"no input", "", std::nullopt, ""},
      {"length 0", length(0) + frame("{}"), std::nullopt, ""},
      {"input ends after the length", length(5), std::nullopt, ""},
      {"input ends inside the length", length(5).substr(0, 3), std::nullopt,
       "read native message length: unexpected EOF"},
      {"input ends inside the body", length(5) + "ab", std::nullopt,
       "read native message body: unexpected EOF"},
      {"largest frame", length(kMaxNativeMessageBytes) + maxBody, maxBody, ""},
      {"too large", length(kMaxNativeMessageBytes + 1), std::nullopt,
       "message size 10485761 exceeds maximum 10485760"},
      {"little-endian length", length(0x0100) + std::string(0x100, 'y'), std::string(0x100, 'y'), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::istringstream in(c.input);
    // got is an expected holding an optional body, so a clean end and an error can be told apart.
    auto got = readChromeMessage(in);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // Checks presence first, so that a clean end against a body is reported separately from a body
    // mismatch.
    EXPECT_EQ(got->has_value(), c.body.has_value());
    if (c.body && *got) {
      // EXPECT_TRUE rather than EXPECT_EQ, so a mismatch on the 10 MiB row does not print both
      // strings.
      EXPECT_TRUE(**got == *c.body);
    }
  }
}

// The writer's length is four little-endian bytes. Replies of 256 bytes and more are the only ones
// whose upper bytes are not zero, so each row gives every byte of the length a different value.
TEST(WriteChromeMessage, LengthPrefixIsTheSizeOfTheBytesThatFollow) {
  struct Case {
    std::string_view name;
    std::size_t size;  // of the encoded reply
    std::string_view prefix;
  };
  const Case cases[] = {
      {"one byte", 0x19, std::string_view("\x19\x00\x00\x00", 4)},
      {"over 255 bytes", 0x0102, std::string_view("\x02\x01\x00\x00", 4)},
      {"over 65535 bytes", 0x010203, std::string_view("\x03\x02\x01\x00", 4)},
      {"over 16777215 bytes", 0x01020304, std::string_view("\x04\x03\x02\x01", 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // {"result":{"x":"..."}} holds 19 bytes around the text.
    const std::string text(c.size - 19, 'a');
    const std::string reply = R"({"result":{"x":")" + text + R"("}})";
    ASSERT_EQ(reply.size(), c.size);
    std::ostringstream out;
    // With no id and no error, the reply is {"result":...} with the id key left out, which is the
    // layout the 19-byte count assumes.
    ASSERT_TRUE(writeChromeMessage(out, std::nullopt, base::Json{{"x", text}}, std::nullopt).has_value());
    const std::string bytes = out.str();
    // The whole output is one frame: the four-byte prefix plus the encoded reply, nothing more.
    ASSERT_EQ(bytes.size(), 4 + c.size);
    EXPECT_TRUE(std::string_view(bytes).substr(0, 4) == c.prefix);
    EXPECT_TRUE(std::string_view(bytes).substr(4) == reply);
  }
}

using HandleTest = Env;

// Each row sets the environment secret and the secret file, sends one framed request through
// RunNativeMessaging, and expects exactly one reply. Generic actions also log one line; the secret
// and envelope actions log nothing.
TEST_F(HandleTest, ActionsAndReplies) {
  const std::int64_t now = base::NowUnixMillis();
  // Signed with the current time, so the "verify valid" row falls inside the default 30000 ms
  // window.
  const std::string sig = signBridgeEnvelope("file-secret", "p", now);
  const std::string missing =
      corvane::test::JsonInner("Missing Corvane shared secret. Run corvane setup first: " + secretPath());
  // Builds verify params with a chosen timestamp, signature and maxSkewMs; skew 0 means the
  // default window.
  auto verifyParams = [&](std::int64_t ts, const std::string& s, int skew) {
    return R"({"rawPayload":"p","timestamp":)" + std::to_string(ts) + R"(,"signature":")" + s +
           R"(","maxSkewMs":)" + std::to_string(skew) + "}";
  };
  struct Case {
    std::string name;
    const char* envSecret;
    std::string fileContent;  // empty: no file
    std::string request;
    std::string reply;
    std::string logLine;  // expected log message, if any
  };
  const std::vector<Case> cases = {
      {"generic action with id", nullptr, "", R"({"id":7,"action":"openPanel"})",
       R"({"id":7,"result":{"message":"Action \"openPanel\" received. Commands run inside Chrome extension.","success":true}})",
       "native-host action=openPanel"},
      {"missing action is unknown", nullptr, "", R"({"id":"a<b"})",
       R"({"id":"a\u003cb","result":{"message":"Action \"unknown\" received. Commands run inside Chrome extension.","success":true}})",
       "native-host action=unknown"},
      {"%q escapes", nullptr, "", R"({"action":"say \"hi\"\n"})",
       R"({"result":{"message":"Action \"say \\\"hi\\\"\" received. Commands run inside Chrome extension.","success":true}})",
       "native-host action=say \"hi\""},
      {"id 0, empty text and false are kept", nullptr, "", R"({"id":0,"action":"x"})",
       R"({"id":0,"result":{"message":"Action \"x\" received. Commands run inside Chrome extension.","success":true}})",
       "native-host action=x"},
      {"null id is left out", nullptr, "", R"({"id":null,"action":"x"})",
       R"({"result":{"message":"Action \"x\" received. Commands run inside Chrome extension.","success":true}})",
       "native-host action=x"},
      {"large id comes back as a double", nullptr, "", R"({"id":12345678901234567891,"action":"x"})",
       R"({"id":12345678901234567000,"result":{"message":"Action \"x\" received. Commands run inside Chrome extension.","success":true}})",
       "native-host action=x"},
      {"secret from the file, trimmed action", nullptr, R"({"sharedSecret":" file-secret ","other":1})",
       R"({"action":"  corvane.nativeHost.getSharedSecret  "})",
       R"({"result":{"sharedSecret":"file-secret","sharedSecretPath":")" + secretPathJSON() +
           R"(","success":true}})",
       ""},
      {"secret from the environment still names the file", " env-secret ", "",
       R"({"id":"","action":"corvane.nativeHost.getSharedSecret"})",
       R"({"id":"","result":{"sharedSecret":"env-secret","sharedSecretPath":")" + secretPathJSON() +
           R"(","success":true}})",
       ""},
      {"no secret", nullptr, "", R"({"id":1,"action":"corvane.nativeHost.getSharedSecret"})",
       R"({"id":1,"result":{"error":")" + missing + R"(","success":false}})", ""},
      {"sign", nullptr, R"({"sharedSecret":"file-secret"})",
       R"({"id":2,"action":"corvane.nativeHost.signBridgeEnvelope","params":{"rawPayload":"p","timestamp":)" +
           std::to_string(now) + "}}",
       R"({"id":2,"result":{"signature":")" + sig + R"(","success":true,"timestamp":)" + std::to_string(now) +
           "}}",
       ""},
      {"sign with timestamp 0 needs no secret", nullptr, "",
       R"({"id":3,"action":"corvane.nativeHost.signBridgeEnvelope","params":{"rawPayload":"p","timestamp":0}})",
       R"({"id":3,"result":{"error":"timestamp must be a number.","success":false}})", ""},
      {"sign without timestamp", nullptr, "",
       R"({"id":3,"action":"corvane.nativeHost.signBridgeEnvelope","params":{"rawPayload":"p"}})",
       R"({"id":3,"result":{"error":"timestamp must be a number.","success":false}})", ""},
      {"sign without a secret", nullptr, "",
       R"({"action":"corvane.nativeHost.signBridgeEnvelope","params":{"timestamp":5}})",
       R"({"result":{"error":")" + missing + R"(","success":false}})", ""},
      {"verify valid", nullptr, R"({"sharedSecret":"file-secret"})",
       R"({"id":4,"action":"corvane.nativeHost.verifyBridgeEnvelope","params":)" + verifyParams(now, sig, 0) +
           "}",
       R"({"id":4,"result":{"success":true,"valid":true}})", ""},
      {"verify invalid is still a success", "other-secret", "",
       R"({"id":4,"action":"corvane.nativeHost.verifyBridgeEnvelope","params":)" + verifyParams(now, sig, 0) +
           "}",
       R"({"id":4,"result":{"success":true,"valid":false}})", ""},
      {"verify without a secret", nullptr, "",
       R"({"id":4,"action":"corvane.nativeHost.verifyBridgeEnvelope","params":)" + verifyParams(now, sig, 0) +
           "}",
       R"({"id":4,"result":{"error":")" + missing + R"(","success":false}})", ""},
      // A JSON null decodes as the empty record, as it does everywhere else.
      {"sign with null params", nullptr, "",
       R"({"id":5,"action":"corvane.nativeHost.signBridgeEnvelope","params":null})",
       R"({"id":5,"result":{"error":"timestamp must be a number.","success":false}})", ""},
      {"verify with null params", nullptr, R"({"sharedSecret":"file-secret"})",
       R"({"id":6,"action":"corvane.nativeHost.verifyBridgeEnvelope","params":null})",
       R"({"id":6,"result":{"success":true,"valid":false}})", ""},
      {"verify with null params and no secret", nullptr, "",
       R"({"id":6,"action":"corvane.nativeHost.verifyBridgeEnvelope","params":null})",
       R"({"id":6,"result":{"error":")" + missing + R"(","success":false}})", ""},
      {"secret with null params", nullptr, R"({"sharedSecret":"file-secret"})",
       R"({"id":7,"action":"corvane.nativeHost.getSharedSecret","params":null})",
       R"({"id":7,"result":{"sharedSecret":"file-secret","sharedSecretPath":")" + secretPathJSON() +
           R"(","success":true}})",
       ""},
  };
  // Rows share one fixture, so each one resets both secret sources before running.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setEnv("CORVANE_SHARED_SECRET", c.envSecret);
    // Removes the previous row's file; a missing file is simply not removed.
    fs::remove(secretPath());
    if (!c.fileContent.empty()) writeSecretFile(c.fileContent);
    CapturedLog log;
    std::istringstream in(frame(c.request));
    std::ostringstream out;
    // A fresh, uncancelled stop for each row, so the loop ends only at the end of input.
    base::StopContext stop;
    auto st = RunNativeMessaging(stop, in, out, log.logger);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    auto replies = frames(out.str());
    // One request frame, then end of input, gives exactly one reply.
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], c.reply);
    if (c.logLine.empty()) {
      EXPECT_TRUE(log.lines.empty());
    } else {
      ASSERT_EQ(log.lines.size(), 1u);
      // Matches only "corvane-core <line>" ending in a newline, so any text the logger puts before
      // it is allowed.
      EXPECT_NE(log.lines[0].find("corvane-core " + c.logLine + "\n"), std::string::npos) << log.lines[0];
    }
  }
}

// Each params text fails to decode: a string timestamp, empty text, an array, or a fractional
// maxSkewMs. The reply must carry the decoder's own non-empty message, not the fixed timestamp
// message. A secret is set, so a missing-secret error cannot be the cause.
TEST_F(HandleTest, ParamsThatDoNotDecodeGiveTheDecoderMessage) {
  setEnv("CORVANE_SHARED_SECRET", "s");
  CapturedLog log;
  for (std::string_view action :
       {"corvane.nativeHost.signBridgeEnvelope", "corvane.nativeHost.verifyBridgeEnvelope"}) {
    for (std::string_view params : {R"({"timestamp":"1700000000000"})", "", "[1]", R"({"maxSkewMs":1.5})"}) {
      SCOPED_TRACE(std::string(action) + " " + std::string(params));
      // Calls the handler directly with raw params, bypassing framing and the loop.
      auto reply = handleNativeMessage(std::nullopt, action, base::RawJSON{std::string(params)}, log.logger);
      EXPECT_EQ(reply.result.at("success"), false);
      ASSERT_TRUE(reply.result.at("error").is_string());
      auto message = reply.result.at("error").get<std::string>();
      EXPECT_FALSE(message.empty());
      EXPECT_NE(message, "timestamp must be a number.");
    }
  }
}

TEST(RunNativeMessaging, AnswersInOrderSkipsUndecodableAndStops) {
  CapturedLog log;
  base::StopContext stop;
  // Among the frames, only ids 1 and 3 decode to request objects. Text that is not JSON, an array,
  // a numeric action and trailing text each get no reply, and the loop goes on past them. The
  // final empty frame has length 0, which ends the loop cleanly.
  std::istringstream in(frame(R"({"id":1,"action":"a"})") + frame("not json") + frame(R"([1,2])") +
                        frame(R"({"action":5})") + frame(R"({"id":2,"action":"b"} trailing)") +
                        frame(R"({"id":3,"action":"c"})") + frame(""));
  std::ostringstream out;
  ASSERT_TRUE(RunNativeMessaging(stop, in, out, log.logger).has_value());
  auto replies = frames(out.str());
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_NE(replies[0].find(R"("id":1,)"), std::string::npos);
  EXPECT_NE(replies[1].find(R"("id":3,)"), std::string::npos);

  // A stop that has fired ends the loop before the next read.
  stop.cancel();
  std::istringstream more(frame(R"({"id":4,"action":"d"})"));
  std::ostringstream none;
  ASSERT_TRUE(RunNativeMessaging(stop, more, none, log.logger).has_value());
  EXPECT_TRUE(none.str().empty());
}

TEST(RunNativeMessaging, ReadAndWriteFailuresEndTheLoop) {
  CapturedLog log;
  base::StopContext stop;
  // Read low byte first, 01 00 a0 00 gives 0x00A00001 = 10485761, one past the maximum. The read
  // error is returned by the loop itself.
  std::istringstream tooLarge(std::string("\x01\x00\xa0\x00", 4));
  std::ostringstream out;
  auto st = RunNativeMessaging(stop, tooLarge, out, log.logger);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "message size 10485761 exceeds maximum 10485760");

  std::istringstream in(frame(R"({"action":"a"})"));
  std::ostringstream broken;
  // A stream in the bad state fails the reply write, and the loop returns that failure.
  broken.setstate(std::ios::badbit);
  EXPECT_FALSE(RunNativeMessaging(stop, in, broken, log.logger).has_value());
}

}  // namespace
}  // namespace corvane::nativehost
