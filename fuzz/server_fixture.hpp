#pragma once
// One server record per process for the MCP targets, never started (no listener, no socket): its
// home is temporary and the extension link gives up at once, so a tool call that needs the
// extension ends with "extension not connected" instead of waiting for one.
#include <chrono>
#include <memory>

#include "bridge/server.hpp"
#include "bridge/server_impl.hpp"
#include "fuzz_support.hpp"

namespace corvane::fuzz {

inline bridge::Server& FuzzServer() {
  static const std::shared_ptr<bridge::Server> server = [] {
    TempHome();
    bridge::ServerSettings settings;
    auto& t = settings.link;
    t.connect = t.reply = t.drain = t.write = std::chrono::milliseconds(0);
    auto s = bridge::Server::New(0, 0, "fuzz-bearer-secret", QuietLogger(), settings);
    s->impl().startThreads();  // a record that never starts runs its calls on its own threads all the same
    return s;
  }();
  return *server;
}

}  // namespace corvane::fuzz
