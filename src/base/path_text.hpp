#pragma once
// Paths meet text (JSON, log lines, error messages, environment values) as UTF-8 only. A path built
// from a std::string, or read back with string(), goes through the narrow code page on Windows,
// which mangles every non-ASCII name ("José" comes back as "JosÃ©"), so both ways go through here.
#include <filesystem>
#include <string>
#include <string_view>

namespace corvane::base {

// The path named by UTF-8 text. Where paths are byte strings (POSIX) the bytes are taken as they
// are; where they are UTF-16 (Windows) a bad byte becomes U+FFFD.
std::filesystem::path PathFromUTF8(std::string_view text);
// The path as UTF-8 text; on Windows an unpaired surrogate becomes U+FFFD.
std::string PathText(const std::filesystem::path& path);

// UTF-16 <-> UTF-8 with U+FFFD for what does not convert.
std::wstring WideFromUTF8(std::string_view text);
std::string UTF8FromWide(std::wstring_view text);

}  // namespace corvane::base
