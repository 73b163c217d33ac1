// The native-messaging host as Chrome runs it: frames on standard input, replies on standard output.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/time.hpp"
#include "bridge/auth.hpp"
#include "e2e/support/process.hpp"
#include "support/portable.hpp"

namespace {

namespace fs = std::filesystem;

// Writes n as four bytes, lowest first, which is the length header of each frame in both
// directions. For example, 300 (0x12c) becomes the bytes 2c 01 00 00.
std::string lengthPrefix(std::uint32_t n) {
  return std::string{static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff),
                     static_cast<char>((n >> 16) & 0xff), static_cast<char>((n >> 24) & 0xff)};
}
// The cast to 32 bits holds for every body here; the largest one built is 10485760 bytes.
std::string frame(std::string_view body) {
  return lengthPrefix(static_cast<std::uint32_t>(body.size())).append(body);
}

// Splits standard output back into reply bodies so that each one can be compared on its own.
std::vector<std::string> replies(std::string_view bytes) {
  std::vector<std::string> out;
  while (bytes.size() >= 4) {
    std::uint32_t n = 0;
    // Rebuilds the little-endian length by shifting in the bytes from the fourth down to the
    // first. Bytes 2c 01 00 00 give back 300.
    for (int i = 3; i >= 0; --i)
      n = (n << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
    // substr stops at the end of the input, so a reply cut short yields a shorter body instead of
    // a read past the end.
    out.emplace_back(bytes.substr(4, n));
    // The std::min keeps remove_prefix inside the view when the last length claims more than
    // remains. Fewer than four trailing bytes are dropped by the loop test and never become a
    // reply.
    bytes.remove_prefix(std::min<std::size_t>(bytes.size(), 4 + n));
  }
  return out;
}

// Two lowercase hex digits and a blank per byte, so the length 300 prints as "2c 01 00 00 ".
std::string hexBytes(std::string_view bytes) {
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x} ", b);
  return out;
}

// The host's reply for an action it does not handle itself. idPart is either empty or an "id"
// member that already ends in its comma. quotedAction arrives escaped as it sits inside the
// message string, quotes included.
std::string generic(std::string_view idPart, std::string_view quotedAction) {
  return std::string("{") + std::string(idPart) + R"("result":{"message":"Action )" +
         std::string(quotedAction) + R"( received. Commands run inside Chrome extension.","success":true}})";
}

// exitCode is empty when the binary could not start or did not end within the wait; on a failed
// start, err holds the reason.
struct Finished {
  std::optional<int> exitCode;
  std::string out, err;
};

// Starts the binary, writes the whole input, closes standard input and waits for the end.
Finished runToEnd(const std::vector<std::string>& args, std::map<std::string, std::optional<std::string>> env,
                  std::string_view input) {
  // emplace keeps any entry the caller gave. These two variables take std::nullopt only when the
  // caller did not name them, so each case decides both explicitly.
  env.emplace("CORVANE_SHARED_SECRET", std::nullopt);
  env.emplace("CORVANE_EXTENSION_ID", std::nullopt);
  auto p = corvane::e2e::Process::Start(corvane::e2e::CoreBinary(), {.args = args, .env = std::move(env)});
  // With no exit code, the caller's assertion fails and prints the start error held in err.
  if (!p) return {std::nullopt, "", p.error().message()};
  (*p)->Write(input);
  (*p)->CloseStdin();
  // Sixty seconds leaves room for the 10 MiB frame and for sanitizer builds.
  auto code = (*p)->Wait(std::chrono::seconds(60));
  return {code, (*p)->Stdout(), (*p)->Stderr()};
}

// Passing an origin like this as the only argument must start the same message loop as
// "native-host", as the case below checks.
constexpr std::string_view kOrigin = "chrome-extension://hbfmlaeockgjpnidcfhbeoamlgkjpcne/";

// Each case runs a fresh host in a home of its own, then checks the framed replies, the exit code
// and, when given, a text in the log.
TEST(NativeMessagingE2E, FramesActionsAndEnds) {
  // The "sign" case sends this timestamp, and its expected signature comes from the same
  // signPayload call with the same secret and payload.
  const std::int64_t now = corvane::base::NowUnixMillis();
  const auto ts = [&](std::int64_t offset) { return std::to_string(now + offset); };
  const auto sig = [&](std::int64_t offset) {
    return corvane::bridge::signPayload("env-secret", "p", now + offset);
  };
  // Exactly the largest frame: a request padded with blanks.
  std::string big = R"({"id":1,"action":"big"})";
  // Blanks after the object keep the JSON valid while the frame reaches exactly 10485760 bytes,
  // the maximum the host names when it refuses one byte more.
  big.resize(10485760, ' ');

  struct Case {
    std::string name;
    std::vector<std::string> args;
    const char* secret;      // CORVANE_SHARED_SECRET, or none
    std::string secretFile;  // content of the secret file, or none
    std::string input;
    std::vector<std::string> want;
    // The exit code the host must end with: 0 when input simply runs out, 1 after a fatal read or
    // size error.
    int exitCode;
    std::string stderrHas;  // a text the log must hold, if any
  };
  // The host appends the secret file's path to this text; the replies below carry @SECRETPATH@ in
  // its place.
  const std::string missing = "Missing Corvane shared secret. Run corvane setup first: ";
  const std::vector<Case> cases = {
      {"no input", {"native-host"}, nullptr, "", "", {}, 0, ""},
      {"length 0 ends before later frames",
       {"native-host"},
       nullptr,
       "",
       frame(R"({"id":1,"action":"a"})") + lengthPrefix(0) + frame(R"({"id":2,"action":"b"})"),
       {generic(R"("id":1,)", R"(\"a\")")},
       0,
       ""},
      {"input ends after the length", {"native-host"}, nullptr, "", lengthPrefix(10), {}, 0, ""},
      {"input ends inside the length",
       {"native-host"},
       nullptr,
       "",
       lengthPrefix(10).substr(0, 2),
       {},
       1,
       "corvane-core fatal: read native message length: unexpected EOF"},
      {"truncated body",
       {"native-host"},
       nullptr,
       "",
       lengthPrefix(10) + "{\"id\"",
       {},
       1,
       "corvane-core fatal: read native message body: unexpected EOF"},
      {"largest frame is read",
       {"native-host"},
       nullptr,
       "",
       frame(big),
       {generic(R"("id":1,)", R"(\"big\")")},
       0,
       "native-host action=big"},
      {"one byte more ends the command",
       {"native-host"},
       nullptr,
       "",
       lengthPrefix(10485761) + "{}",
       {},
       1,
       "corvane-core fatal: message size 10485761 exceeds maximum 10485760"},
      {"origin argument starts the loop",
       {std::string(kOrigin)},
       nullptr,
       "",
       frame(R"({"action":"x"})"),
       {generic("", R"(\"x\")")},
       0,
       "corvane-core native-host action=x"},
      {"undecodable frames get no reply",
       {"native-host"},
       nullptr,
       "",
       frame("nope") + frame("[1]") + frame(R"({"action":1})") + frame(R"({"id":0,"action":"ok"})"),
       {generic(R"("id":0,)", R"(\"ok\")")},
       0,
       ""},
      {"ids: absent, 0, large, text",
       {"native-host"},
       nullptr,
       "",
       frame(R"({"action":"a"})") + frame(R"({"id":0,"action":"a"})") +
           frame(R"({"id":123456789012345678901,"action":"a"})") + frame(R"({"id":"<x>","action":"a"})"),
       {generic("", R"(\"a\")"), generic(R"("id":0,)", R"(\"a\")"),
        generic(R"("id":123456789012345680000,)", R"(\"a\")"),
        generic(R"("id":"\u003cx\u003e",)", R"(\"a\")")},
       0,
       ""},
      {"missing action is unknown, %q message",
       {"native-host"},
       nullptr,
       "",
       frame(R"({"id":1})") + frame(R"({"id":2,"action":" tab\t\"q\"\u0001 "})"),
       {generic(R"("id":1,)", R"(\"unknown\")"), generic(R"("id":2,)", R"(\"tab\\t\\\"q\\\"\\x01\")")},
       0,
       "corvane-core native-host action=unknown"},
      {"secret from the environment",
       {"native-host"},
       " env-secret ",
       R"({"sharedSecret":"file-secret"})",
       frame(R"({"id":1,"action":" corvane.nativeHost.getSharedSecret "})"),
       {R"({"id":1,"result":{"sharedSecret":"env-secret","sharedSecretPath":"@SECRETPATH@","success":true}})"},
       0,
       ""},
      {"secret from the file",
       {"native-host"},
       nullptr,
       R"({"sharedSecret":" file-secret ","x":1})",
       frame(R"({"action":"corvane.nativeHost.getSharedSecret"})"),
       {R"({"result":{"sharedSecret":"file-secret","sharedSecretPath":"@SECRETPATH@","success":true}})"},
       0,
       ""},
      {"no secret",
       {"native-host"},
       nullptr,
       "",
       frame(R"({"id":1,"action":"corvane.nativeHost.getSharedSecret"})") +
           frame(R"({"id":2,"action":"corvane.nativeHost.signBridgeEnvelope","params":{"timestamp":5}})") +
           frame(R"({"id":3,"action":"corvane.nativeHost.verifyBridgeEnvelope","params":{"timestamp":5}})"),
       {R"({"id":1,"result":{"error":")" + missing + R"(@SECRETPATH@","success":false}})",
        R"({"id":2,"result":{"error":")" + missing + R"(@SECRETPATH@","success":false}})",
        R"({"id":3,"result":{"error":")" + missing + R"(@SECRETPATH@","success":false}})"},
       0,
       ""},
      {"sign",
       {"native-host"},
       "env-secret",
       "",
       frame(
           R"({"id":4,"action":"corvane.nativeHost.signBridgeEnvelope","params":{"rawPayload":"p","timestamp":)" +
           ts(0) + "}}") +
           frame(
               R"({"id":5,"action":"corvane.nativeHost.signBridgeEnvelope","params":{"rawPayload":"p","timestamp":0}})") +
           frame(R"({"id":6,"action":"corvane.nativeHost.signBridgeEnvelope","params":{"timestamp":"5"}})") +
           frame(R"({"id":7,"action":"corvane.nativeHost.signBridgeEnvelope"})"),
       {R"({"id":4,"result":{"signature":")" + sig(0) + R"(","success":true,"timestamp":)" + ts(0) + "}}",
        R"({"id":5,"result":{"error":"timestamp must be a number.","success":false}})",
        R"({"id":6,"result":{"error":"json: cannot unmarshal string into field timestamp of type integer","success":false}})",
        R"({"id":7,"result":{"error":"EOF","success":false}})"},
       0,
       ""},
      // Signed once outside the code (openssl dgst -sha256 -hmac), so that a fault shared by the
      // signer and the tests' own use of it still shows.
      {"independently signed vector",
       {"native-host"},
       "e2e-independent-secret",
       "",
       frame(R"({"id":8,"action":"corvane.nativeHost.signBridgeEnvelope","params":{"rawPayload":)"
             R"("payload <with> \"quotes\" & ünïcode","timestamp":1700000000000}})") +
           frame(R"({"id":9,"action":"corvane.nativeHost.verifyBridgeEnvelope","params":{"rawPayload":)"
                 R"("payload <with> \"quotes\" & ünïcode","timestamp":1700000000000,)"
                 R"("signature":"8d98bb7ea909f789f87e6fc0f535518aa062cc0e6e395e9660ce8f102a56dda4",)"
                 R"("maxSkewMs":10000000000000}})"),
       {R"({"id":8,"result":{"signature":"8d98bb7ea909f789f87e6fc0f535518aa062cc0e6e395e9660ce8f102a56dda4",)"
        R"("success":true,"timestamp":1700000000000}})",
        R"({"id":9,"result":{"success":true,"valid":true}})"},
       0,
       ""},
      // Replies whose length needs two and three bytes: each length byte must sit in its place.
      {"reply over 255 bytes",
       {"native-host"},
       nullptr,
       "",
       frame(R"({"id":1,"action":")" + std::string(300, 'a') + R"("})"),
       {generic(R"("id":1,)", R"(\")" + std::string(300, 'a') + R"(\")")},
       0,
       ""},
      {"reply over 65535 bytes",
       {"native-host"},
       nullptr,
       "",
       frame(R"({"action":")" + std::string(70000, 'b') + R"("})") + frame(R"({"id":2,"action":"after"})"),
       {generic("", R"(\")" + std::string(70000, 'b') + R"(\")"), generic(R"("id":2,)", R"(\"after\")")},
       0,
       ""},
      {"timestamp 0 is refused without a secret",
       {"native-host"},
       nullptr,
       "",
       frame(R"({"id":5,"action":"corvane.nativeHost.signBridgeEnvelope","params":{"timestamp":0}})"),
       {R"({"id":5,"result":{"error":"timestamp must be a number.","success":false}})"},
       0,
       ""},
  };

  // A new TempDir per case keeps a secret file from one case out of the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    corvane::e2e::TempDir home;
    std::map<std::string, std::optional<std::string>> env = {{corvane::test::kHomeVar, home.str()}};
    // A null secret leaves the variable out of the map, so runToEnd sets it to std::nullopt.
    if (c.secret) env["CORVANE_SHARED_SECRET"] = c.secret;
    // An empty secretFile means no file is written at all, which the "no secret" and "sign" cases
    // need.
    if (!c.secretFile.empty()) {
      fs::create_directories(home.path() / ".corvane");
      std::ofstream(home.path() / ".corvane" / "corvane.shared.json") << c.secretFile;
    }
    // The path as it must appear inside a reply's JSON string. It is computed even when the file
    // was never written, because the missing-secret error still names it.
    const std::string secretPath =
        corvane::test::JsonInner(corvane::test::Text(home.path() / ".corvane" / "corvane.shared.json"));
    auto run = runToEnd(c.args, env, c.input);
    // No exit code here means the host hung past the wait or never started.
    ASSERT_TRUE(run.exitCode.has_value()) << "the host did not end: " << run.err;
    EXPECT_EQ(*run.exitCode, c.exitCode) << run.err;
    auto got = replies(run.out);
    // The counts are checked first so that c.want[i] below is always in range.
    ASSERT_EQ(got.size(), c.want.size()) << run.err;
    std::string wantOut;  // every reply behind its own length, and nothing else
    for (std::size_t i = 0; i < got.size(); ++i) {
      std::string want = c.want[i];
      // Each search starts again from the front; 12 is the length of "@SECRETPATH@", and the
      // inserted path holds no placeholder, so the loop ends.
      for (auto at = want.find("@SECRETPATH@"); at != std::string::npos; at = want.find("@SECRETPATH@"))
        want.replace(at, 12, secretPath);
      EXPECT_EQ(got[i], want) << "reply " << i;
      // Built up only from matching counts, so it stands for the exact bytes the host should have
      // written.
      wantOut += frame(want);
    }
    // The whole-output comparison catches stray bytes and a cut-off last reply, which replies()
    // would pass over. On failure it prints sizes and the first four bytes in hex instead of
    // outputs that can run past 70000 bytes.
    EXPECT_TRUE(run.out == wantOut) << "standard output holds " << run.out.size()
                                    << " bytes, the framed replies " << wantOut.size()
                                    << "; it starts with the length bytes "
                                    << hexBytes(std::string_view(run.out).substr(0, 4));
    if (!c.stderrHas.empty()) {
      EXPECT_NE(run.err.find(c.stderrHas), std::string::npos) << run.err;
    }
  }
}

// Timestamps here are taken right before the host starts, so the margins only need to cover its start.
TEST(NativeMessagingE2E, VerifyUsesTheClockAndTheRequestedSkew) {
  // Every timestamp below is an offset from this instant, signed with the same secret the host
  // receives.
  const std::int64_t now = corvane::base::NowUnixMillis();
  const auto sig = [&](std::int64_t offset) {
    return corvane::bridge::signPayload("env-secret", "p", now + offset);
  };
  // Without an explicit signature, the frame carries a correct one for its own timestamp, so only
  // the clock and the skew decide validity.
  const auto verify = [&](std::int64_t offset, std::string_view skew, std::string signature = "") {
    if (signature.empty()) signature = sig(offset);
    return frame(
        R"({"id":9,"action":"corvane.nativeHost.verifyBridgeEnvelope","params":{"rawPayload":"p","timestamp":)" +
        std::to_string(now + offset) + R"(,"signature":")" + signature + R"(","maxSkewMs":)" +
        std::string(skew) + "}}");
  };
  // The same hex signature in upper case; with blanks around it, it must still verify.
  auto upper = sig(0);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string_view name;
    std::string frame;
    bool valid;
  };
  // Skew 0 and skew -1 both fall back to a 30000 ms window. So -10000 and +25000 pass, while
  // -35000 and +50000 fail; an explicit 60000 admits -45000 but not -75000.
  const Case cases[] = {
      // Each case keeps at least 15 s between its timestamp and the edge that time moves it towards:
      // the host may take seconds to start on a busy machine (or under a sanitizer).
      {"inside a 60000 ms skew, outside the default", verify(-45000, "60000"), true},
      {"outside a 60000 ms skew", verify(-75000, "60000"), false},
      {"skew 0 means 30000, inside", verify(-10000, "0"), true},
      {"skew 0 means 30000, outside", verify(-35000, "0"), false},
      {"negative skew, future inside", verify(25000, "-1"), true},
      {"negative skew, future outside", verify(50000, "-1"), false},
      {"upper case with blanks", verify(0, "0", " " + upper + " "), true},
      {"another secret", verify(0, "0", corvane::bridge::signPayload("other", "p", now)), false},
  };
  // All frames go through one host run; every request uses id 9, so replies are matched to cases
  // by order alone.
  std::string input;
  for (const auto& c : cases) input += c.frame;
  corvane::e2e::TempDir home;
  auto run =
      runToEnd({"native-host"},
               {{corvane::test::kHomeVar, home.str()}, {"CORVANE_SHARED_SECRET", "env-secret"}}, input);
  // A host that did not end leaves exitCode empty, which fails this comparison.
  ASSERT_EQ(run.exitCode, 0) << run.err;
  auto got = replies(run.out);
  ASSERT_EQ(got.size(), std::size(cases));
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(got[i], cases[i].valid ? R"({"id":9,"result":{"success":true,"valid":true}})"
                                     : R"({"id":9,"result":{"success":true,"valid":false}})");
  }
}

// The extension's ID follows from the public key in its manifest (the first 128 bits of the key's
// SHA-256, digits mapped to the letters a to p); only the public half is needed.
constexpr std::string_view kProbeKey =
    "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEA5N771U7bPWHPhLChfxex7v29YM3EiblE6yDLK2DJTAvoBZandvag54cibDPP"
    "D8poA0MUfUIdRh3xAeb7VfNS6/xMxJoZart8gMwJQ9vOnqXcDJv/HEfYPrOJvil8snwclLQSXPgkI/r87JDLYPdfUCV9P/tu/MHbG/"
    "keTDueXW/hEtqKgrZN2xPqf0d/"
    "uvFCf3wAksOmLOJ4uyJdwka8zXCT+IOqnvU+gK+AMfgSVOO0NojDLhUG3Rp52UinUtpKDTIV8zwK5FqWW9GYrEdyl+"
    "IAUIocOmTSjE7s655EWFFho5W767hJFPLGfom8KRRcKwZHESeAB1EtBNzCF6WjzQIDAQAB";
// The ID that kProbeKey's manifest gives the probe extension; both the installer and the host's
// environment receive this same ID.
constexpr std::string_view kProbeID = "hbmicbjiabiagkgnbppmmbjckaimomod";

// End to end through a real browser: install the host for the probe's ID, load a probe extension
// that messages it, and read the reply from the browser's log.
TEST(NativeMessagingE2E, ChromiumReachesTheInstalledHost) {
#ifdef _WIN32
  GTEST_SKIP() << "the Windows build has no Windows Chromium to drive under wine";
#else
  const fs::path chromium = "/usr/bin/chromium";
  // Without a Chromium binary at this path, the test is skipped instead of failed.
  if (!fs::exists(chromium)) GTEST_SKIP() << "chromium is not installed";
  corvane::e2e::TempDir home("chromium-native-host");
  // HOME points at the temp dir and XDG_CONFIG_HOME is left out, so the installer and Chromium
  // both resolve per-user configuration under HOME/.config.
  const std::map<std::string, std::optional<std::string>> env = {
      {"HOME", home.str()},
      {"CORVANE_EXTENSION_ID", std::string(kProbeID)},
      {"CORVANE_SHARED_SECRET", std::nullopt},
      {"XDG_CONFIG_HOME", std::nullopt}};
  // Empty input: the install command reads nothing and must simply succeed.
  auto installed = runToEnd({"install-native-host", "--extension-id", std::string(kProbeID)}, env, "");
  ASSERT_EQ(installed.exitCode, 0) << installed.err;

  const fs::path ext = home.path() / "probe-extension";
  fs::create_directories(ext);
  // The manifest's key fixes the extension's ID to kProbeID, and the nativeMessaging permission
  // lets the worker call sendNativeMessage.
  std::ofstream(ext / "manifest.json")
      << R"({"manifest_version":3,"name":"native probe","version":"1.0","key":")" << kProbeKey
      << R"(","permissions":["nativeMessaging"],"background":{"service_worker":"sw.js"}})";
  // The worker sends one message to the installed host and logs the reply and any error;
  // --enable-logging=stderr below routes that console line to standard error.
  std::ofstream(ext / "sw.js")
      << R"(chrome.runtime.sendNativeMessage("com.corvane.bridge", {id: 1, action: "probe"}, (reply) => {
  const err = chrome.runtime.lastError ? chrome.runtime.lastError.message : "";
  console.log("native probe reply " + JSON.stringify(reply) + " error=" + err);
});
)";

  // Chromium reads per-user hosts from its user-data directory, which is the default one here.
  std::vector<std::string> args = {"--headless=new",
                                   "--disable-gpu",
                                   "--no-first-run",
                                   "--user-data-dir=" + (home.path() / ".config" / "chromium").string(),
                                   "--load-extension=" + ext.string(),
                                   "--enable-logging=stderr",
                                   "--v=0",
                                   "about:blank"};
  // Chromium refuses to run as root unless its sandbox is turned off.
  if (::geteuid() == 0) args.insert(args.begin(), "--no-sandbox");
  auto browser = corvane::e2e::Process::Start(chromium, {.args = args, .env = env});
  ASSERT_TRUE(browser) << browser.error().message();
  // Ninety seconds covers the browser's start, the extension's load and the host's launch.
  auto line = (*browser)->WaitForStderrLine("native probe reply", std::chrono::seconds(90));
  (*browser)->Interrupt();
  // The browser is stopped before the result is asserted, so a failed wait does not leave it
  // running; Kill follows only if the interrupt does not end it within 15 s.
  if (!(*browser)->Wait(std::chrono::seconds(15))) (*browser)->Kill();
  ASSERT_TRUE(line.has_value()) << (*browser)->Stderr();
  EXPECT_NE(
      line->find(
          R"(native probe reply {"id":1,"result":{"message":"Action \"probe\" received. Commands run inside Chrome extension.","success":true}} error=")"),
      std::string::npos)
      << *line;
  // The host's own log line in the browser's standard error shows the installed binary handled the
  // probe.
  EXPECT_NE((*browser)->Stderr().find("corvane-core native-host action=probe"), std::string::npos);
#endif
}

}  // namespace
