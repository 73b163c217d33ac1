#pragma once
// Files that stay open between writes, file information and directory listings. Errors read like
// the rest of the platform layer's ("open <path>: permission denied").
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace corvane::platform {

// An open file for writing; closed by Close or when destroyed.
class File {
 public:
  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Opens for appending, creating the file with the mode when missing. The file is readable through
  // ReadAt too, unless its permissions allow writing only.
  static base::Result<File> OpenAppend(const std::filesystem::path& path, int mode);
  // Creates a file that must not exist yet; none when it exists already.
  static base::Result<std::optional<File>> CreateNew(const std::filesystem::path& path, int mode);

  bool isOpen() const { return fd_ >= 0; }
  const std::filesystem::path& path() const { return path_; }
  // Writes all bytes; on failure the file may hold a part of them.
  base::Status Write(std::string_view bytes);
  base::Result<std::int64_t> Size() const;
  // Up to n bytes from that offset on, fewer at the end of the file; where the next write goes does
  // not change. For a file from OpenAppend; it fails where the file may not be read.
  base::Result<std::string> ReadAt(std::int64_t offset, std::size_t n) const;
  // Cuts the file to that many bytes (to take back the part of a failed write).
  base::Status Truncate(std::int64_t size);
  // Whether the path it was opened at still names this file: false once the file was removed (no
  // links left), or when the path names another file or nothing.
  base::Result<bool> IsAtPath() const;
  // The file is released whatever the answer.
  base::Status Close();

 private:
  File(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

struct FileInfo {
  bool isDir = false;
  std::int64_t size = 0;
};
// The file's information (links followed); none when it does not exist.
base::Result<std::optional<FileInfo>> StatPath(const std::filesystem::path& path);

struct DirEntry {
  std::string name;
  bool isDir = false;  // links followed; a dangling link is no directory
};
// The entries of a directory (without "." and ".."), in no particular order.
base::Result<std::vector<DirEntry>> ListDir(const std::filesystem::path& dir);

}  // namespace corvane::platform
