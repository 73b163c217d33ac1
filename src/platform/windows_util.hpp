#pragma once
// Shared by the Windows files of the platform layer only.
#ifdef _WIN32

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace corvane::platform::win {

// Owns a handle; INVALID_HANDLE_VALUE and null both mean none.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return h_; }
  HANDLE release() { return std::exchange(h_, nullptr); }
  void reset() {
    if (valid()) ::CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

std::wstring wide(const std::filesystem::path& path);

// What a console shows for bytes meant as UTF-8 (U+FFFD for bytes that are none). A sequence cut
// short at the end is kept in pending and goes before the next bytes, so that a stream's buffer may
// end anywhere.
std::wstring consoleTextFromUTF8(std::string_view bytes, std::string& pending);
// The length of the longest start of bytes that does not end inside a UTF-8 sequence.
std::size_t completeUTF8Prefix(std::string_view bytes);
// The POSIX build's text for the common errors, else the system's message in lower case.
std::string errorText(DWORD err);
// "op <path>: <text>"
base::Error opError(std::string_view op, const std::filesystem::path& path, DWORD err);

base::Result<std::vector<unsigned char>> currentUserSid();

// A security descriptor whose access list grants the current user alone; for a folder the entry is
// inherited by what is created inside.
class OwnerOnlySecurity {
 public:
  static base::Result<OwnerOnlySecurity> Make(bool inheritable);
  SECURITY_ATTRIBUTES* attributes();

 private:
  std::vector<unsigned char> sid_, acl_, descriptor_;
  SECURITY_ATTRIBUTES attrs_{};
};

// What a POSIX mode asks for: owner-only access when neither group nor others get anything.
inline bool ownerOnlyMode(int mode) { return (mode & 077) == 0; }

}  // namespace corvane::platform::win

#endif  // _WIN32
