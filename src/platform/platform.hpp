#pragma once
// Everything that asks the operating system. A Windows build swaps this folder's .cpp files.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace corvane::platform {

// The user's home directory (HOME, else the password database).
base::Result<std::filesystem::path> HomeDir();
// The local application-data directory (LOCALAPPDATA; elsewhere ~/.local/share).
base::Result<std::filesystem::path> LocalAppDataDir();
base::Result<std::filesystem::path> ExecutablePath();
std::int64_t ProcessID();

// The arguments after the program name as UTF-8 (on Windows main() gets them in the narrow code
// page, so they are read again from the wide command line).
std::vector<std::string> CommandLineArgs(int argc, char** argv);

// The value, or none when unset (an empty value is set).
std::optional<std::string> GetEnv(std::string_view name);

// "windows/amd64", "linux/amd64", ...
std::string_view PlatformText();

// Puts standard input and output in binary mode (no newline translation).
void SetBinaryStdio();
// Makes writes to a closed pipe or socket fail with an error instead of ending the process.
void IgnoreBrokenPipe();
// Raises the soft limit on open descriptors to the hard one, where the system has such a limit; one that
// cannot be raised stays as it was.
void RaiseDescriptorLimit();
// Writes all bytes to standard output / error; false on failure. A console (Windows) is given the
// text the bytes hold as UTF-8, so that it shows it as written; pipes and files get the bytes.
bool WriteStdout(std::string_view bytes);
bool WriteStderr(std::string_view bytes);
// Where standard output or error is a console (Windows), makes out or err write to it as
// WriteStdout and WriteStderr do; elsewhere nothing changes. Call it after
// std::ios::sync_with_stdio(false), which gives the streams buffers of its own.
void UseConsoleText(std::ostream& out, std::ostream& err);
// The CPU time the calling thread has used.
std::chrono::nanoseconds ThreadCpuTime();

// Reads up to n bytes from standard input; 0 at the end; -1 on error.
std::int64_t ReadStdin(char* buf, std::size_t n);

// Calls fn (once per signal, from a helper thread, never from the signal handler) when the
// process is interrupted; the interrupt no longer ends the process by itself.
void OnInterrupt(std::function<void()> fn);

// How SpawnProcess connects a child's standard streams and what environment it gets.
struct SpawnOptions {
  std::optional<std::vector<std::string>> environment;  // "NAME=value" each; none: this process's own
  bool pipeStdin = false;                               // a pipe to write to; else the null device
  bool mergeOutput = false;  // standard error into the standard-output pipe; else a pipe of its own
  // Windows: a hidden console of the child's own, to which a console interrupt can be sent (a
  // process group alone cannot be reached where the caller has no console, as under wine).
  bool ownConsole = false;
};
// A started child and the caller's ends of its pipes: the system's handles (file descriptors here),
// owned by the caller; -1 where there is no pipe.
struct SpawnedProcess {
  std::int64_t pid = -1;
  std::intptr_t stdinPipe = -1;
  std::intptr_t stdoutPipe = -1;
  std::intptr_t stderrPipe = -1;
  std::intptr_t processHandle = -1;  // the process's handle where the system has one (Windows)
};
// Starts a program (no shell, no search path) with arguments; the child's interrupt and broken-pipe
// signals are back at their defaults.
base::Result<SpawnedProcess> SpawnProcess(const std::filesystem::path& program,
                                          const std::vector<std::string>& args, const SpawnOptions& options);

struct ProcessResult {
  int exitCode = -1;
  std::string output;  // standard output and error together
};
// Runs a program (an absolute path: no shell, no search path) with arguments, standard input from
// the null device, and captures its combined output. A program still running after the time-out is
// killed and the call fails.
base::Result<ProcessResult> RunProcess(const std::filesystem::path& program,
                                       const std::vector<std::string>& args,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Fills out with n bytes from the system's secure random source; false when it cannot.
bool SecureRandom(char* out, std::size_t n);

// The local time zone's offset from UTC, in seconds east, at the given Unix time.
std::int32_t LocalOffsetSeconds(std::int64_t unixSeconds);

// The system directory holding reg.exe on Windows (empty elsewhere).
std::filesystem::path SystemDirectory();

// Creates a file that must not exist yet with the given mode (0600 for secrets).
base::Status CreateExclusive(const std::filesystem::path& path, std::string_view content, int mode);
base::Status WriteFileMode(const std::filesystem::path& path, std::string_view content, int mode);
// Writes the content to a new file beside the path (created with the mode) and renames it over the path:
// what is there, a symbolic or hard link included, is replaced and never written through. On failure the
// path is left as it was and the new file is gone.
base::Status WriteFileReplacing(const std::filesystem::path& path, std::string_view content, int mode);
base::Status MakeDirs(const std::filesystem::path& path, int mode);
base::Result<std::string> ReadFile(const std::filesystem::path& path);

// The path made absolute against the working directory and cleaned lexically (no "." or ".."
// elements, no repeated or trailing separators).
base::Result<std::filesystem::path> AbsolutePath(const std::filesystem::path& path);
// The absolute path with every symbolic link resolved; fails when an element does not exist.
base::Result<std::filesystem::path> ResolveLinks(const std::filesystem::path& path);
base::Status RenamePath(const std::filesystem::path& from, const std::filesystem::path& to);
// Removes a file, a symbolic link (not its target) or an empty directory; false when nothing was there.
base::Result<bool> RemoveIfExists(const std::filesystem::path& path);
// Reads a whole regular file of at most maxBytes (a larger one, or a pipe, device or directory,
// fails at once). With noFollow a symbolic link as the
// last element is refused, so that a path checked after resolving its links cannot be switched.
base::Result<std::string> ReadFileCapped(const std::filesystem::path& path, std::size_t maxBytes,
                                         bool noFollow);

}  // namespace corvane::platform
