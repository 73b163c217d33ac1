// The POSIX implementation of platform/files.hpp.
#ifndef _WIN32

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <system_error>
#include <utility>

#include "platform/files.hpp"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;

// The system's text with a lower-case first letter, as the platform layer's other errors read.
base::Error opError(std::string_view op, const fs::path& path, int err) {
  // The generic category turns errno into its portable text, so EACCES becomes "open /x:
  // permission denied".
  std::string text = std::generic_category().message(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return base::Error(std::string(op) + " " + path.string() + ": " + text);
}

}  // namespace

// The source is left with -1, so only one object ever closes the descriptor.
File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    // Any close error on the replaced descriptor is ignored; a move cannot report it.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<File> File::OpenAppend(const fs::path& path, int mode) {
  // O_RDWR lets ReadAt use pread on the same descriptor. O_APPEND puts every write at the end
  // whatever was read. The mode applies only when the file is created.
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, static_cast<mode_t>(mode));
  // A file that allows writing only is still appended to; it just cannot be read back.
  if (fd < 0 && errno == EACCES)
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return base::Fail(opError("open", path, errno));
  return File(fd, path);
}

base::Result<std::optional<File>> File::CreateNew(const fs::path& path, int mode) {
  // With O_CREAT, O_EXCL fails with EEXIST whenever the name exists, a dangling symlink included,
  // which is then reported as none.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) {
    if (errno == EEXIST) return std::optional<File>();
    return base::Fail(opError("open", path, errno));
  }
  return std::optional<File>(File(fd, path));
}

base::Status File::Write(std::string_view bytes) {
  if (fd_ < 0) return base::Fail(opError("write", path_, EBADF));
  while (!bytes.empty()) {
    // A short write is followed by another for the rest. EINTR retries the same bytes, because
    // nothing was written.
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(opError("write", path_, errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

base::Result<std::int64_t> File::Size() const {
  struct stat sb {};
  if (fd_ < 0 || ::fstat(fd_, &sb) != 0) return base::Fail(opError("stat", path_, fd_ < 0 ? EBADF : errno));
  return static_cast<std::int64_t>(sb.st_size);
}

base::Result<std::string> File::ReadAt(std::int64_t offset, std::size_t n) const {
  if (fd_ < 0) return base::Fail(opError("read", path_, EBADF));
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    // pread leaves the file offset alone. For a 100-byte file, offset 95 with n 10 returns 5
    // bytes, and an offset past the end returns an empty string.
    ssize_t r = ::pread(fd_, out.data() + got, n - got, static_cast<off_t>(offset) + static_cast<off_t>(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::Fail(opError("read", path_, errno));
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

base::Status File::Truncate(std::int64_t size) {
  if (fd_ < 0) return base::Fail(opError("truncate", path_, EBADF));
  while (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) return base::Fail(opError("truncate", path_, errno));
  }
  return {};
}

base::Result<bool> File::IsAtPath() const {
  struct stat open {};
  if (fd_ < 0 || ::fstat(fd_, &open) != 0) return base::Fail(opError("stat", path_, fd_ < 0 ? EBADF : errno));
  // An unlinked file stays readable through its descriptor, but no path can name it.
  if (open.st_nlink == 0) return false;
  struct stat named {};
  if (::stat(path_.c_str(), &named) != 0) {
    // ENOTDIR means a directory on the path is now a file, so the name is gone.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return base::Fail(opError("stat", path_, errno));
  }
  // stat follows links, so a symlink at the path to this same file still counts as being at the
  // path.
  return named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

base::Status File::Close() {
  if (fd_ < 0) return base::Fail(opError("close", path_, EBADF));
  // fd_ is cleared first, so a second Close reports EBADF instead of closing a descriptor number
  // that may be reused.
  int fd = std::exchange(fd_, -1);
  // Linux releases the descriptor even when close reports an error, so it is never retried.
  if (::close(fd) != 0) return base::Fail(opError("close", path_, errno));
  return {};
}

base::Result<std::optional<FileInfo>> StatPath(const fs::path& path) {
  struct stat sb {};
  if (::stat(path.c_str(), &sb) != 0) {
    // Only ENOENT means missing here; ENOTDIR comes back as an error, unlike in IsAtPath.
    if (errno == ENOENT) return std::optional<FileInfo>();
    return base::Fail(opError("stat", path, errno));
  }
  return std::optional<FileInfo>(FileInfo{S_ISDIR(sb.st_mode), static_cast<std::int64_t>(sb.st_size)});
}

base::Result<std::vector<DirEntry>> ListDir(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return base::Fail(opError("open", dir, errno));
  std::vector<DirEntry> out;
  while (true) {
    // readdir returns null both at the end and on error, and only errno set beforehand tells them
    // apart.
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      // Saved before closedir, which may change errno.
      int err = errno;
      ::closedir(d);
      if (err != 0) return base::Fail(opError("readdirent", dir, err));
      return out;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    // When d_type is a link or unknown, a stat that follows links decides; a failed stat, as for a
    // dangling link, gives false.
    if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
      struct stat sb {};
      isDir = ::stat((dir / e->d_name).c_str(), &sb) == 0 && S_ISDIR(sb.st_mode);
    }
    out.push_back({std::string(name), isDir});
  }
}

}  // namespace corvane::platform

#endif  // _WIN32
