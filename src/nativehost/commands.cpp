/*
 * Chooses and runs one command-line mode from the first argument, and reports when the caller
 * should start the server instead. HandleCommand checks for a native-messaging origin argument
 * first, then matches command names. Help, status and version write text. "serve" parses its
 * flags, loads settings and the shared secret, and starts the bridge server on a thread with its
 * own stop context. The stdio loop then runs on the calling thread, and the server is cancelled
 * and waited for once that loop ends. An empty argument list or "start" returns false so the
 * caller starts the server.
 */
#include "nativehost/commands.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <ostream>
#include <thread>

#include "base/json.hpp"
#include "base/text.hpp"
#include "bridge/server.hpp"
#include "config/config.hpp"
#include "nativehost/installer.hpp"
#include "nativehost/mcp_stdio.hpp"
#include "nativehost/native_messaging.hpp"
#include "nativehost/secret.hpp"
#include "platform/platform.hpp"

namespace corvane::nativehost {
namespace {

// Goes to out for the help spellings and to err, before the error, for an unknown command.
constexpr std::string_view kUsage =
    "Corvane core\n"
    "\n"
    "Usage:\n"
    "  corvane-core start\n"
    "  corvane-core serve --transport stdio\n"
    "  corvane-core native-host\n"
    "  corvane-core install-native-host [--extension-id <id>] [--uninstall]\n"
    "  corvane-core version\n"
    "  corvane-core status\n"
    "\n"
    "When Chrome starts the native host directly, the core detects the chrome-extension:// origin argument "
    "automatically.\n";

// Keys in ascending order, as the status line is read by scripts that compare it whole.
struct coreStatus {
  std::string mode;
  std::string platform;
  std::string runtime;
  std::string status;
  std::string version;
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("mode", &coreStatus::mode), base::Field("platform", &coreStatus::platform),
                      base::Field("runtime", &coreStatus::runtime),
                      base::Field("status", &coreStatus::status),
                      base::Field("version", &coreStatus::version)};
  }
};

// How long the end of serve mode waits for the background server to close its listeners.
constexpr auto kServerShutdownWait = std::chrono::seconds(5);

// Written after each flag complaint and alone for -h or -help; flushed so it appears even if the
// process ends right after.
void writeServeFlagUsage(std::ostream& err) {
  err << "Usage of serve:\n"
         "  -transport string\n"
         "    \ttransport to expose (default \"stdio\")\n";
  err.flush();
}

// The complaint goes to err ahead of the summary, and the same text becomes the returned error.
base::Status serveFlagError(std::ostream& err, std::string message) {
  err << message << '\n';
  writeServeFlagUsage(err);
  return base::Fail(std::move(message));
}

// Logger callback: ctx is the ostream given with it, here err. Each line is written exactly as
// passed, with no line feed added, and flushed at once.
void streamSink(void* ctx, std::string_view line) {
  auto* os = static_cast<std::ostream*>(ctx);
  os->write(line.data(), static_cast<std::streamsize>(line.size()));
  os->flush();
}

}  // namespace

void writeUsage(std::ostream& w) {
  w << kUsage;
  w.flush();
}

// Only platform, runtime and version vary. The stream state is checked after the flush, so a
// failed write is reported, not lost.
base::Status writeCoreStatus(std::ostream& w) {
  coreStatus s{"local-core", std::string(platform::PlatformText()), std::string(bridge::kRuntimeLabel),
               "corvane-core-running", std::string(kCoreVersion)};
  auto text = base::Encode(s);
  if (!text) return base::Fail(base::Error::Wrap("encode status: ", text.error()));
  *text += '\n';
  w.write(text->data(), static_cast<std::streamsize>(text->size()));
  w.flush();
  if (!w) return base::Fail("write status: output stream failed");
  return {};
}

std::string versionLine() {
  return "corvane-core version " + std::string(kCoreVersion) + " " + std::string(platform::PlatformText()) +
         " " + std::string(bridge::kRuntimeLabel) + "\n";
}

// For example, ["--transport=stdio"] gives name "transport" and value "stdio" from the "=" split.
// ["-transport", "stdio"] takes the value from the next argument and skips it. ["stdio"] stops at
// once and keeps the default. A repeated flag keeps its last value.
base::Result<serveOptions> parseServeFlags(const std::vector<std::string>& args, std::ostream& err) {
  serveOptions opts;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view s = args[i];
    if (s.size() < 2 || s[0] != '-') break;  // the first non-flag ends the flags
    std::size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) break;  // "--" ends the flags
    }
    std::string_view name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return std::unexpected(serveFlagError(err, "bad flag syntax: " + std::string(s)).error());
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    }
    if (name != "transport") {
      if (name == "help" || name == "h") {
        writeServeFlagUsage(err);
        // Help gets only the summary, with no complaint line, yet still fails so that serve does
        // not run.
        return base::Fail("flag: help requested");
      }
      return std::unexpected(
          serveFlagError(err, "flag provided but not defined: -" + std::string(name)).error());
    }
    if (!value) {
      if (i + 1 >= args.size())
        return std::unexpected(serveFlagError(err, "flag needs an argument: -" + std::string(name)).error());
      // The next argument is taken whatever it looks like, so "-transport --x" sets transport to
      // "--x".
      value = args[++i];
    }
    opts.transport = *value;
  }
  return opts;
}

base::Status handleServeCommand(base::StopContext& stop, const std::vector<std::string>& args,
                                std::istream& in, std::ostream& out, std::ostream& err) {
  auto opts = parseServeFlags(args, err);
  if (!opts) return std::unexpected(opts.error());
  // Surrounding spaces are ignored, so " stdio " passes. Any other transport fails without the
  // flag summary.
  if (base::TrimSpace(opts->transport) != "stdio")
    return base::Fail("corvane-core only supports --transport stdio in this phase");

  // Shared with the server task, which may still be finishing when this returns.
  auto logger = std::make_shared<base::Logger>(streamSink, &err);
  config::CoreSettings settings = config::Load();
  auto loaded = LoadSharedSecret();
  if (!loaded.ok())
    return base::Fail(base::Error::Wrap("load shared secret from " + loaded.path + ": ", *loaded.error));

  std::shared_ptr<bridge::Server> server =
      bridge::Server::New(settings.ExtensionWSPort, settings.MCPHTTPPort, loaded.secret, *logger);

  // The server gets a stop context of its own, so that it can also be stopped when the stdio loop
  // ends; an interrupt stops both.
  auto serverStop = std::make_shared<base::StopContext>();
  // serverStop is shared into the callback, so an interrupt arriving after this function returns
  // still reaches a live context.
  stop.onStop([serverStop] { serverStop->cancel(); });
  std::promise<void> done;
  auto finished = done.get_future();
  // The task holds its own copies of server, serverStop and logger, so a detached task keeps them
  // alive. done is set whether Start failed or not.
  std::thread task([server, serverStop, logger, done = std::move(done)]() mutable {
    // Start returns no error when its stop context ends, so any error here is a real failure.
    auto st = server->Start(*serverStop);
    if (!st) logger->log("bridge server stopped with error: " + st.error().message());
    done.set_value();
  });

  // Its result is what serve returns; a server failure only shows in the log.
  auto result = RunMCPStdioWithBridge(stop, in, out, *server, *logger);

  // Needed when the loop ended by end of input rather than an interrupt, or Start would keep
  // running.
  serverStop->cancel();
  if (finished.wait_for(kServerShutdownWait) == std::future_status::ready) task.join();
  else task.detach();  // the process ends right after; the task holds what it uses
  return result;
}

base::Result<bool> HandleCommand(base::StopContext& stop, const std::vector<std::string>& args,
                                 std::istream& in, std::ostream& out, std::ostream& err,
                                 base::Logger& logger) {
  if (args.empty()) return false;
  const std::string& first = args[0];
  // Checked before any command name, because the browser starts the host with its origin as the
  // first argument.
  if (isNativeMessagingOrigin(first)) {
    auto st = RunNativeMessaging(stop, in, out, logger);
    if (!st) return std::unexpected(st.error());
    return true;
  }
  std::vector<std::string> rest(args.begin() + 1, args.end());
  // Turns a mode's Status into the dispatcher's answer: success means handled (true), failure
  // carries its error.
  auto handled = [](base::Status st) -> base::Result<bool> {
    if (!st) return std::unexpected(st.error());
    return true;
  };
  if (first == "-h" || first == "help" || first == "--help") {
    writeUsage(out);
    return true;
  }
  if (first == "serve") return handled(handleServeCommand(stop, rest, in, out, err));
  if (first == "start") return false;
  if (first == "status") return handled(writeCoreStatus(out));
  if (first == "version") {
    out << versionLine();
    out.flush();
    return true;
  }
  if (first == "native-host") return handled(RunNativeMessaging(stop, in, out, logger));
  if (first == "install-native-host") return handled(InstallNativeHost(out, err, rest));
  // Usage goes to err here, not out, ahead of the error.
  writeUsage(err);
  return base::Fail("unknown corvane-core command: " + first);
}

}  // namespace corvane::nativehost
