// The process entry: the logger, the stop context and the command dispatcher; the only place that
// turns an error into an exit status.
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "base/crypto.hpp"
#include "base/logger.hpp"
#include "base/stop.hpp"
#include "config/config.hpp"
#include "nativehost/commands.hpp"
#include "platform/memory.hpp"
#include "platform/platform.hpp"

using namespace corvane;

namespace {

int fatal(base::Logger& logger, const base::Error& e) {
  logger.log("fatal: " + e.message());
  logger.stopWriter();
  std::cout.flush();
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  base::InitCrypto();
  platform::SetBinaryStdio();
  platform::KeepLargeBlocks();
  platform::ShareHeapsAmongThreads();
  platform::IgnoreBrokenPipe();
  std::ios::sync_with_stdio(false);
  platform::UseConsoleText(std::cout, std::cerr);
  // Standard output is written by one thread only. A tied stream would flush it from whichever
  // thread logs or reads, racing that writer and sending its bytes twice.
  std::cin.tie(nullptr);
  std::cerr.tie(nullptr);

  // Never destroyed: the interrupt thread and a finishing server task may still reach them while
  // the process exits.
  static auto* const logger = new base::Logger();
  // Lines are written by a thread of their own, off the network threads; every exit below writes
  // the rest and stops it.
  logger->startWriter();
  static auto* const stop = new base::StopContext();
  platform::OnInterrupt([] { stop->cancel(); });

  std::vector<std::string> args = platform::CommandLineArgs(argc, argv);
  auto handled = nativehost::HandleCommand(*stop, args, std::cin, std::cout, std::cerr, *logger);
  if (!handled) return fatal(*logger, handled.error());
  if (*handled) {
    logger->stopWriter();
    std::cout.flush();
    return 0;
  }

  config::CoreSettings settings = config::Load();
  app::LocalHost host{settings.RuntimeMode};
  app::App application(*logger, std::move(settings), std::move(host));
  if (auto st = application.Run(*stop); !st) return fatal(*logger, st.error());
  logger->stopWriter();
  std::cout.flush();
  return 0;
}
