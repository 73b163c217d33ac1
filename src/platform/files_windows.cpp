// The Windows implementation of the file operations of platform/platform.hpp and platform/files.hpp.
// Where POSIX creates with mode 0600 or 0700, Windows gets an access list for the current user only.
#ifdef _WIN32

#include "platform/windows_util.hpp"

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "base/crypto.hpp"
#include "base/path_text.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"

namespace corvane::platform {

namespace fs = std::filesystem;
using win::Handle;
using win::opError;
using win::wide;

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The security attributes for a new file or folder of the given mode (null: the folder's default).
struct CreateSecurity {
  std::optional<win::OwnerOnlySecurity> owner;
  SECURITY_ATTRIBUTES* get() { return owner ? owner->attributes() : nullptr; }
};
base::Result<CreateSecurity> securityFor(int mode, bool folder) {
  CreateSecurity s;
  if (!win::ownerOnlyMode(mode)) return s;
  auto sec = win::OwnerOnlySecurity::Make(folder);
  if (!sec) return std::unexpected(sec.error());
  s.owner = std::move(*sec);
  return s;
}

bool writeAll(HANDLE h, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 24));
    DWORD n = 0;
    if (!::WriteFile(h, bytes.data(), chunk, &n, nullptr)) return false;
    bytes.remove_prefix(n);
  }
  return true;
}

// disposition: CREATE_NEW or CREATE_ALWAYS. removeOnError: the file was made by this call, and a
// half-written one would block the next try.
base::Status writeFile(const fs::path& path, std::string_view content, int mode, DWORD disposition,
                       bool removeOnError) {
  auto sec = securityFor(mode, false);
  if (!sec) return base::Fail(base::Error::Wrap("open " + base::PathText(path) + ": ", sec.error()));
  Handle h(::CreateFileW(wide(path).c_str(), GENERIC_WRITE, kShareAll, sec->get(), disposition,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return base::Fail(opError("open", path, ::GetLastError()));
  bool wrote = writeAll(h.get(), content);
  DWORD err = ::GetLastError();
  bool closed = ::CloseHandle(h.release()) != 0;
  if (!closed && wrote) err = ::GetLastError();
  if (wrote && closed) return {};
  if (removeOnError) ::DeleteFileW(wide(path).c_str());
  return base::Fail(opError(wrote ? "close" : "write", path, err));
}

base::Result<std::string> readAll(HANDLE h, const fs::path& path, std::size_t maxBytes) {
  std::string out;
  char buf[65536];
  while (true) {
    DWORD n = 0;
    if (!::ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      DWORD err = ::GetLastError();
      if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) break;
      return base::Fail(opError("read", path, err));
    }
    if (n == 0) break;
    if (out.size() + n > maxBytes) return base::Fail("read " + base::PathText(path) + ": file too large");
    out.append(buf, n);
  }
  return out;
}

std::optional<DWORD> attributesOf(const fs::path& path) {
  DWORD a = ::GetFileAttributesW(wide(path).c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return std::nullopt;
  return a;
}

// The path GetFinalPathNameByHandle gives, without its "\\?\" prefix.
fs::path plainFinalPath(std::wstring p) {
  if (p.starts_with(L"\\\\?\\UNC\\")) return fs::path(L"\\\\" + p.substr(8));
  if (p.starts_with(L"\\\\?\\")) return fs::path(p.substr(4));
  return fs::path(p);
}

}  // namespace

base::Status CreateExclusive(const fs::path& path, std::string_view content, int mode) {
  return writeFile(path, content, mode, CREATE_NEW, true);
}

base::Status WriteFileMode(const fs::path& path, std::string_view content, int mode) {
  return writeFile(path, content, mode, CREATE_ALWAYS, false);
}

namespace {

// A name beside path that nobody can foresee: a file planted under it in advance would block the write.
fs::path freshNameBeside(const fs::path& path) {
  unsigned char bytes[8] = {};
  if (!SecureRandom(reinterpret_cast<char*>(bytes), sizeof bytes)) {
    const ULONGLONG now = ::GetTickCount64() ^ ::GetCurrentProcessId();
    std::memcpy(bytes, &now, sizeof bytes);
  }
  fs::path name = path.filename();
  name += ".";
  name += base::HexEncode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
  name += ".tmp";
  return path.parent_path() / name;
}

}  // namespace

base::Status WriteFileReplacing(const fs::path& path, std::string_view content, int mode) {
  // Errors name the path that was asked for: the new file beside it is this call's own business.
  auto sec = securityFor(mode, false);
  if (!sec) return base::Fail(base::Error::Wrap("open " + base::PathText(path) + ": ", sec.error()));
  for (int attempt = 0; attempt < 8; ++attempt) {
    const fs::path fresh = freshNameBeside(path);
    // A link planted under the fresh name is opened as itself, and so makes the creation fail.
    Handle h(::CreateFileW(wide(fresh).c_str(), GENERIC_WRITE, 0, sec->get(), CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h.valid()) {
      DWORD err = ::GetLastError();
      if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) continue;
      return base::Fail(opError("open", path, err));
    }
    bool wrote = writeAll(h.get(), content);
    DWORD err = ::GetLastError();
    // On the disk before it takes the name: a crash never leaves an empty file there.
    bool synced = wrote && ::FlushFileBuffers(h.get()) != 0;
    if (wrote && !synced) err = ::GetLastError();
    bool closed = ::CloseHandle(h.release()) != 0;
    if (synced && !closed) err = ::GetLastError();
    if (!synced || !closed) {
      ::DeleteFileW(wide(fresh).c_str());
      return base::Fail(opError(wrote ? (synced ? "close" : "sync") : "write", path, err));
    }
    // A rename replaces the name itself: a link there goes, and its target is never opened.
    if (!::MoveFileExW(wide(fresh).c_str(), wide(path).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      err = ::GetLastError();
      ::DeleteFileW(wide(fresh).c_str());
      return base::Fail(opError("rename", path, err));
    }
    return {};
  }
  return base::Fail(opError("open", path, ERROR_FILE_EXISTS));
}

base::Status MakeDirs(const fs::path& path, int mode) {
  if (auto a = attributesOf(path)) {
    if (*a & FILE_ATTRIBUTE_DIRECTORY) return {};
    return base::Fail(opError("mkdir", path, ERROR_DIRECTORY));
  }
  fs::path parent = path.parent_path();
  if (!parent.empty() && parent != path) {
    if (auto st = MakeDirs(parent, mode); !st) return st;
  }
  auto sec = securityFor(mode, true);
  if (!sec) return base::Fail(base::Error::Wrap("mkdir " + base::PathText(path) + ": ", sec.error()));
  if (!::CreateDirectoryW(wide(path).c_str(), sec->get())) {
    DWORD err = ::GetLastError();
    // Another process may have made it meanwhile.
    if (auto a = attributesOf(path); a && (*a & FILE_ATTRIBUTE_DIRECTORY)) return {};
    return base::Fail(opError("mkdir", path, err));
  }
  return {};
}

base::Result<std::string> ReadFile(const fs::path& path) {
  Handle h(::CreateFileW(wide(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return base::Fail(opError("open", path, ::GetLastError()));
  return readAll(h.get(), path, static_cast<std::size_t>(-1));
}

base::Result<fs::path> AbsolutePath(const fs::path& path) {
  // GetFullPathName also folds what Windows treats alike ("a." and "a", "/" and "\").
  std::wstring in = wide(path);
  if (in.empty()) in = L".";
  std::wstring buf(MAX_PATH, L'\0');
  while (true) {
    DWORD n = ::GetFullPathNameW(in.c_str(), static_cast<DWORD>(buf.size()), buf.data(), nullptr);
    if (n == 0) return base::Fail(opError("getwd", path, ::GetLastError()));
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(n);
  }
  fs::path abs(buf);
  // A trailing separator stays only on a root ("C:\").
  if (!abs.has_filename() && abs.has_relative_path()) abs = abs.parent_path();
  return abs;
}

base::Result<fs::path> ResolveLinks(const fs::path& path) {
  Handle h(::CreateFileW(wide(path).c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                         nullptr));
  if (!h.valid()) return base::Fail(opError("realpath", path, ::GetLastError()));
  std::wstring buf(MAX_PATH, L'\0');
  while (true) {
    DWORD n = ::GetFinalPathNameByHandleW(h.get(), buf.data(), static_cast<DWORD>(buf.size()),
                                          FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return base::Fail(opError("realpath", path, ::GetLastError()));
    if (n < buf.size()) {
      buf.resize(n);
      return plainFinalPath(std::move(buf));
    }
    buf.resize(n);
  }
}

base::Status RenamePath(const fs::path& from, const fs::path& to) {
  if (!::MoveFileExW(wide(from).c_str(), wide(to).c_str(), MOVEFILE_REPLACE_EXISTING))
    return base::Fail(opError("rename " + base::PathText(from) + " to", to, ::GetLastError()));
  return {};
}

base::Result<bool> RemoveIfExists(const fs::path& path) {
  // Attributes of the link itself: a link to a folder goes with RemoveDirectory, never its target.
  auto a = attributesOf(path);
  if (!a) {
    DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return false;
    return base::Fail(opError("remove", path, err));
  }
  BOOL ok = (*a & FILE_ATTRIBUTE_DIRECTORY) ? ::RemoveDirectoryW(wide(path).c_str())
                                            : ::DeleteFileW(wide(path).c_str());
  if (ok) return true;
  DWORD err = ::GetLastError();
  if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return false;
  return base::Fail(opError("remove", path, err));
}

base::Result<std::string> ReadFileCapped(const fs::path& path, std::size_t maxBytes, bool noFollow) {
  // Folders open only with backup semantics; a link as the last element opens as itself with noFollow.
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (noFollow ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  Handle h(
      ::CreateFileW(wide(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr));
  if (!h.valid()) return base::Fail(opError("open", path, ::GetLastError()));
  // Pipes and devices (NUL, CON, COM1) are no files to read.
  if (::GetFileType(h.get()) != FILE_TYPE_DISK)
    return base::Fail("read " + base::PathText(path) + ": invalid argument");
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info))
    return base::Fail(opError("read", path, ::GetLastError()));
  if (noFollow && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    // Links and junctions are refused; other reparse points (cloud files, dedup) are read through.
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!::GetFileInformationByHandleEx(h.get(), FileAttributeTagInfo, &tag, sizeof tag) ||
        IsReparseTagNameSurrogate(tag.ReparseTag))
      return base::Fail("open " + base::PathText(path) + ": too many levels of symbolic links");
    h = Handle(::CreateFileW(wide(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h.valid()) return base::Fail(opError("open", path, ::GetLastError()));
    if (!::GetFileInformationByHandle(h.get(), &info))
      return base::Fail(opError("read", path, ::GetLastError()));
  }
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
    return base::Fail("read " + base::PathText(path) + ": is a directory");
  return readAll(h.get(), path, maxBytes);
}

// ---- platform/files.hpp: the open file is a C runtime descriptor over the system's handle.

File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::_close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::_close(fd_);
}

namespace {

// FILE_APPEND_DATA without FILE_WRITE_DATA: every write lands at the end, as O_APPEND does.
base::Result<int> openForWrite(const fs::path& path, int mode, DWORD disposition, bool append) {
  auto sec = securityFor(mode, false);
  if (!sec) return base::Fail(base::Error::Wrap("open " + base::PathText(path) + ": ", sec.error()));
  DWORD access = append ? (FILE_APPEND_DATA | SYNCHRONIZE | FILE_READ_ATTRIBUTES) : GENERIC_WRITE;
  HANDLE h = ::CreateFileW(wide(path).c_str(), access, kShareAll, sec->get(), disposition,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::Fail(opError("open", path, ::GetLastError()));
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY | (append ? _O_APPEND : 0));
  if (fd < 0) {
    ::CloseHandle(h);
    return base::Fail("open " + base::PathText(path) + ": too many open files");
  }
  return fd;
}

}  // namespace

base::Result<File> File::OpenAppend(const fs::path& path, int mode) {
  auto fd = openForWrite(path, mode, OPEN_ALWAYS, true);
  if (!fd) return std::unexpected(fd.error());
  return File(*fd, path);
}

base::Result<std::optional<File>> File::CreateNew(const fs::path& path, int mode) {
  auto fd = openForWrite(path, mode, CREATE_NEW, true);
  if (!fd) {
    if (attributesOf(path)) return std::optional<File>();  // it exists already
    return std::unexpected(fd.error());
  }
  return std::optional<File>(File(*fd, path));
}

base::Status File::Write(std::string_view bytes) {
  if (fd_ < 0) return base::Fail("write " + base::PathText(path_) + ": bad file descriptor");
  if (!writeAll(reinterpret_cast<HANDLE>(::_get_osfhandle(fd_)), bytes))
    return base::Fail(opError("write", path_, ::GetLastError()));
  return {};
}

base::Result<std::int64_t> File::Size() const {
  LARGE_INTEGER size{};
  if (fd_ < 0) return base::Fail("stat " + base::PathText(path_) + ": bad file descriptor");
  if (!::GetFileSizeEx(reinterpret_cast<HANDLE>(::_get_osfhandle(fd_)), &size))
    return base::Fail(opError("stat", path_, ::GetLastError()));
  return static_cast<std::int64_t>(size.QuadPart);
}

base::Result<std::string> File::ReadAt(std::int64_t offset, std::size_t n) const {
  if (fd_ < 0) return base::Fail("read " + base::PathText(path_) + ": bad file descriptor");
  // The file is open for appending only; a second handle on the same file reads it.
  Handle h(::ReOpenFile(reinterpret_cast<HANDLE>(::_get_osfhandle(fd_)), GENERIC_READ, kShareAll, 0));
  if (!h.valid()) return base::Fail(opError("read", path_, ::GetLastError()));
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    const std::uint64_t at = static_cast<std::uint64_t>(offset) + got;
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(at & 0xffffffffu);
    where.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(n - got, 1u << 24));
    DWORD r = 0;
    if (!::ReadFile(h.get(), out.data() + got, chunk, &r, &where)) {
      DWORD err = ::GetLastError();
      if (err == ERROR_HANDLE_EOF) break;
      return base::Fail(opError("read", path_, err));
    }
    if (r == 0) break;
    got += r;
  }
  out.resize(got);
  return out;
}

base::Status File::Truncate(std::int64_t size) {
  if (fd_ < 0) return base::Fail("truncate " + base::PathText(path_) + ": bad file descriptor");
  // The file is open for appending only; a second handle on the same file may cut it.
  Handle h(::ReOpenFile(reinterpret_cast<HANDLE>(::_get_osfhandle(fd_)), GENERIC_WRITE, kShareAll, 0));
  if (!h.valid()) return base::Fail(opError("truncate", path_, ::GetLastError()));
  LARGE_INTEGER at{};
  at.QuadPart = size;
  if (!::SetFilePointerEx(h.get(), at, nullptr, FILE_BEGIN) || !::SetEndOfFile(h.get()))
    return base::Fail(opError("truncate", path_, ::GetLastError()));
  return {};
}

base::Result<bool> File::IsAtPath() const {
  if (fd_ < 0) return base::Fail("stat " + base::PathText(path_) + ": bad file descriptor");
  HANDLE open = reinterpret_cast<HANDLE>(::_get_osfhandle(fd_));
  BY_HANDLE_FILE_INFORMATION mine{};
  if (!::GetFileInformationByHandle(open, &mine)) return base::Fail(opError("stat", path_, ::GetLastError()));
  // A removed file that is still open is only pending deletion; its name goes with the last handle.
  FILE_STANDARD_INFO standard{};
  if (::GetFileInformationByHandleEx(open, FileStandardInfo, &standard, sizeof standard) &&
      (standard.DeletePending || standard.NumberOfLinks == 0))
    return false;
  Handle named(::CreateFileW(wide(path_).c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!named.valid()) {
    DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND || err == ERROR_ACCESS_DENIED)
      return false;
    return base::Fail(opError("stat", path_, err));
  }
  BY_HANDLE_FILE_INFORMATION other{};
  if (!::GetFileInformationByHandle(named.get(), &other))
    return base::Fail(opError("stat", path_, ::GetLastError()));
  return mine.dwVolumeSerialNumber == other.dwVolumeSerialNumber &&
         mine.nFileIndexHigh == other.nFileIndexHigh && mine.nFileIndexLow == other.nFileIndexLow;
}

base::Status File::Close() {
  if (fd_ < 0) return base::Fail("close " + base::PathText(path_) + ": bad file descriptor");
  int fd = std::exchange(fd_, -1);
  if (::_close(fd) != 0) return base::Fail("close " + base::PathText(path_) + ": input/output error");
  return {};
}

base::Result<std::optional<FileInfo>> StatPath(const fs::path& path) {
  // Opened (links followed) with no access asked, so that files open elsewhere are seen too.
  Handle h(::CreateFileW(wide(path).c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                         nullptr));
  if (!h.valid()) {
    DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return std::optional<FileInfo>();
    return base::Fail(opError("stat", path, err));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info))
    return base::Fail(opError("stat", path, ::GetLastError()));
  std::int64_t size = (static_cast<std::int64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return std::optional<FileInfo>(FileInfo{(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0, size});
}

base::Result<std::vector<DirEntry>> ListDir(const fs::path& dir) {
  WIN32_FIND_DATAW fd{};
  HANDLE find =
      ::FindFirstFileExW(wide(dir / L"*").c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
  std::vector<DirEntry> out;
  if (find == INVALID_HANDLE_VALUE) {
    DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND) return out;  // an empty drive root has not even "."
    return base::Fail(opError("open", dir, err));
  }
  while (true) {
    std::wstring_view name = fd.cFileName;
    if (name != L"." && name != L"..") {
      bool isDir = (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
      if (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        auto info = StatPath(dir / fs::path(std::wstring(name)));
        isDir = info && *info && (*info)->isDir;
      }
      out.push_back({base::UTF8FromWide(name), isDir});
    }
    if (!::FindNextFileW(find, &fd)) {
      DWORD err = ::GetLastError();
      ::FindClose(find);
      if (err != ERROR_NO_MORE_FILES) return base::Fail(opError("readdirent", dir, err));
      return out;
    }
  }
}

}  // namespace corvane::platform

#endif  // _WIN32
