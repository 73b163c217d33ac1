#pragma once
// Disk fixtures for end-to-end tests: a small tmpfs mounted for the life of the object (so that a
// test can fill a disk and free it again), a file that takes every byte a disk has left, and a
// wait for what a process writes to its files.
//
//   auto disk = e2e::TmpfsMount::Mount(home.path() / ".corvane" / "audit", 256 * 1024);
//   if (!disk) GTEST_SKIP() << disk.error().message();
//   e2e::FillDisk((*disk)->path() / "filler");
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "base/error.hpp"

namespace corvane::e2e {

class TmpfsMount {
 public:
  // Creates the directory when missing and mounts a tmpfs of that many bytes on it; the error
  // says why when the system does not allow it (not root, no permission).
  static base::Result<std::unique_ptr<TmpfsMount>> Mount(const std::filesystem::path& dir,
                                                         std::uint64_t bytes);
  // Unmounts (lazily, so files a process still holds open do not keep it mounted).
  ~TmpfsMount();
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit TmpfsMount(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// Writes to a new file until the disk is full; false when the disk never reported being full.
bool FillDisk(const std::filesystem::path& file);

// Checks the condition until it holds or the time runs out (for what another process writes to disk,
// which sends no signal of its own).
bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace corvane::e2e
