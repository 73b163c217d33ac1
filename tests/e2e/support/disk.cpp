/*
 * Implements the disk fixtures. Off Windows, Mount creates the directory, mounts a size-limited
 * tmpfs on it, and the destructor detaches it. FillDisk writes 4 KiB blocks until a write fails.
 * On Windows, Mount always fails and FillDisk returns false. WaitUntil forwards to the shared test
 * helper.
 */
#include "e2e/support/disk.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "support/wait.hpp"

namespace corvane::e2e {

namespace fs = std::filesystem;

#ifndef _WIN32
base::Result<std::unique_ptr<TmpfsMount>> TmpfsMount::Mount(const fs::path& dir, std::uint64_t bytes) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::Fail("create " + dir.string() + ": " + ec.message());
  // The size is in bytes, e.g. 262144 for a 256 KiB disk; mode 0700 leaves the mount to its owner.
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
  if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    return base::Fail("mounting a tmpfs on " + dir.string() + " is not allowed here (" +
                      std::strerror(errno) + "); run as root to test a full disk");
  }
  // The constructor is private, so make_unique cannot reach it and new is used here.
  return std::unique_ptr<TmpfsMount>(new TmpfsMount(dir));
}

TmpfsMount::~TmpfsMount() { ::umount2(path_.c_str(), MNT_DETACH); }

bool FillDisk(const fs::path& file) {
  // O_TRUNC makes a second fill on the same file start from empty.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string block(4096, 'f');
  bool full = false;
  // Bounded: a disk that takes a gigabyte is not the small one this is meant for. A short write
  // is followed by one that reports the full disk.
  for (int i = 0; i < 262144; ++i) {
    // Any non-negative result, even a short write, moves on to the next block.
    if (::write(fd, block.data(), block.size()) >= 0) continue;
    if (errno == EINTR) continue;
    // Only ENOSPC counts as full; any other error ends the loop with false.
    full = errno == ENOSPC;
    break;
  }
  ::close(fd);
  // Also false when all iterations succeed without the disk filling.
  return full;
}

#else
base::Result<std::unique_ptr<TmpfsMount>> TmpfsMount::Mount(const fs::path&, std::uint64_t) {
  return base::Fail("Windows (and wine) has no size-limited RAM disk to mount for a test of a full disk");
}

// Nothing was mounted, so there is nothing to undo.
TmpfsMount::~TmpfsMount() = default;

bool FillDisk(const fs::path&) { return false; }

#endif

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  return test::WaitUntil(condition, timeout);
}

}  // namespace corvane::e2e
