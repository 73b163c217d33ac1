/*
 * Confines request paths to the resolved ".corvane" directory in the home directory and runs three
 * log-file tools on them: listing a file with its "name.*" siblings, checking that each non-blank
 * line is one JSON value, and renaming a grown file to a time-stamped name before pruning the
 * siblings that sort first. Each handler first runs validateAuditPath on the request path. The
 * read and the rename then call revalidatePathBeforeIO again just before touching the file, so a
 * link switched in between the two checks is refused. Every failure maps to a fixed status and
 * text, and nothing is kept between calls.
 */
#include "bridge/audit_ops.hpp"

#include <algorithm>
#include <filesystem>

#include "base/path_text.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "nativehost/secret.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"

namespace corvane::bridge {
namespace {

namespace fs = std::filesystem;

// Strictly below the directory: the directory itself and look-alike siblings (".corvane-x") are out.
bool inside(const std::string& path, const std::string& dir) {
  // The separator is added first, so a base of "/home/u/.corvane" becomes "/home/u/.corvane/".
  // Then "/home/u/.corvane-x/f" fails the prefix test, and the base itself fails the
  // strictly-longer test.
  std::string prefix = dir;
  if (prefix.empty() || prefix.back() != fs::path::preferred_separator)
    prefix += fs::path::preferred_separator;
  return path.size() > prefix.size() && path.starts_with(prefix);
}

// The base goes through the same absolute-path and link resolution as the candidate, so inside()
// compares like with like. A home directory reached through a link would otherwise refuse every
// path.
base::Result<std::string> resolvedBaseDir(const std::string& base) {
  auto abs = platform::AbsolutePath(base::PathFromUTF8(base));
  if (!abs) return base::Fail(base::Error::Wrap("cannot resolve base dir: ", abs.error()));
  auto resolved = platform::ResolveLinks(*abs);
  if (!resolved) return base::Fail(base::Error::Wrap("cannot resolve base dir: ", resolved.error()));
  return base::PathText(*resolved);
}

// The shared-secret file in the resolved data directory: its entry there, and the file that entry
// resolves to (it may be a link). Without it the next start finds no secret, so no tool here renames,
// prunes or counts it.
struct SharedSecretFile {
  fs::path dir;
  std::optional<std::string> target;

  // target stays empty when the secret's entry does not resolve, and names() then relies on the
  // name check alone.
  explicit SharedSecretFile(const std::string& resolvedBase) : dir(base::PathFromUTF8(resolvedBase)) {
    if (auto t = platform::ResolveLinks(dir / nativehost::kSharedSecretFileName)) target = base::PathText(*t);
  }

  // A resolved path names it: its entry (by its name in any case, as a file system that folds case
  // finds it) or what that resolves to.
  bool names(const std::string& resolved) const {
    if (target && resolved == *target) return true;
    const fs::path p = base::PathFromUTF8(resolved);
    return p.parent_path() == dir &&
           base::EqualFold(base::PathText(p.filename()), nativehost::kSharedSecretFileName);
  }
};

// The time stamp of a rotated name: RFC 3339 with its ":" and "." turned into "-".
std::string rotationStamp() {
  // After the replacements the stamp holds no ":" and no ".", so the only "." added is the one
  // that joins it to the original name. listAuditLogFilesLocal matches that "." as a sibling.
  std::string stamp = base::FormatRFC3339Nano(base::Now());
  std::replace(stamp.begin(), stamp.end(), ':', '-');
  std::replace(stamp.begin(), stamp.end(), '.', '-');
  return stamp;
}

Response errorAnswer(int status, std::string_view message) {
  return WriteJSON(status, base::Json{{"error", message}});
}

constexpr std::string_view kInvalidBody = "invalid request body";
constexpr std::string_view kNotAllowed = "path not allowed";
constexpr std::string_view kFailed = "operation failed";

bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

}  // namespace

// This path is not resolved through links; callers pass it through resolvedBaseDir before any
// comparison.
base::Result<std::string> auditAllowedBaseDir() {
  auto home = platform::HomeDir();
  if (!home) return base::Fail(home.error());
  return base::PathText(*home / ".corvane");
}

base::Result<std::string> validateAuditPath(std::string_view path) {
  if (blank(path)) return base::Fail("path must not be empty");
  auto base = auditAllowedBaseDir();
  if (!base) return base::Fail(base::Error::Wrap("cannot resolve audit base dir: ", base.error()));
  // The system calls stop at a NUL byte, so such a path would name something other than was checked.
  if (path.find('\0') != std::string_view::npos) return base::Fail(std::string(kNotAllowed));
  auto abs = platform::AbsolutePath(base::PathFromUTF8(path));
  if (!abs) return base::Fail(base::Error::Wrap("cannot resolve absolute path: ", abs.error()));

  std::string resolved;
  // A path that resolves fully is judged by its real target, so a link inside the directory that
  // points outside is caught by inside().
  if (auto full = platform::ResolveLinks(*abs)) {
    resolved = base::PathText(*full);
  } else {
    // A file that does not exist yet: its parent's links decide where it would be.
    auto parent = platform::ResolveLinks(abs->parent_path());
    // When the parent does not resolve either, the path is refused, so only a file whose directory
    // already exists can be named.
    if (!parent) return base::Fail(std::string(kNotAllowed));
    resolved = base::PathText(*parent / abs->filename());
  }

  auto bound = resolvedBaseDir(*base);
  if (!bound) return base::Fail(bound.error());
  if (!inside(resolved, *bound)) return base::Fail("path escapes allowed directory");
  if (SharedSecretFile(*bound).names(resolved)) return base::Fail("path names the shared-secret file");
  return resolved;
}

// Unlike validateAuditPath there is no parent fallback: a path that no longer exists fails here.
// Verify and rotate call this with the path the handler already validated.
base::Result<std::string> revalidatePathBeforeIO(std::string_view path) {
  auto base = auditAllowedBaseDir();
  if (!base) return base::Fail(base.error());
  auto bound = resolvedBaseDir(*base);
  if (!bound) return base::Fail(bound.error());
  auto resolved = platform::ResolveLinks(base::PathFromUTF8(path));
  if (!resolved) return base::Fail(base::Error::Wrap("path no longer valid: ", resolved.error()));
  if (!inside(base::PathText(*resolved), *bound))
    return base::Fail("path escaped allowed directory after re-validation");
  if (SharedSecretFile(*bound).names(base::PathText(*resolved)))
    return base::Fail("path names the shared-secret file after re-validation");
  return base::PathText(*resolved);
}

// No confinement happens here; callers pass a validated path. Siblings share the name plus ".", so
// for "app.log" both "app.log" and "app.log.x" match but "app.logx" does not.
base::Result<std::vector<std::string>> listAuditLogFilesLocal(std::string_view path) {
  fs::path p = base::PathFromUTF8(path);
  fs::path dir = p.parent_path();
  std::string name = base::PathText(p.filename());
  auto info = platform::StatPath(dir);
  if (!info) return base::Fail(info.error());
  if (!*info) return std::vector<std::string>{};
  auto entries = platform::ListDir(dir);
  if (!entries) return base::Fail(entries.error());

  // The shared-secret file is never a sibling ("corvane.shared.json" of "corvane" or "corvane.shared").
  std::optional<SharedSecretFile> secret;
  // When the home directory or its resolution fails, secret stays empty and no entry is filtered
  // out.
  if (auto home = auditAllowedBaseDir())
    if (auto bound = resolvedBaseDir(*home)) secret.emplace(*bound);
  std::vector<std::string> out;
  const std::string siblingPrefix = name + ".";
  for (const auto& e : *entries) {
    if (e.name != name && !e.name.starts_with(siblingPrefix)) continue;
    std::string sibling = base::PathText(dir / base::PathFromUTF8(e.name));
    if (!secret || !secret->names(sibling)) out.push_back(std::move(sibling));
  }
  // The sort is lexical, so the plain "name" comes before every "name.*" sibling because it is
  // their prefix.
  std::sort(out.begin(), out.end());
  return out;
}

base::Result<std::int64_t> verifyAuditLogIntegrityLocal(std::string_view path) {
  auto resolved = revalidatePathBeforeIO(path);
  if (!resolved) return base::Fail(resolved.error());
  auto info = platform::StatPath(base::PathFromUTF8(*resolved));
  if (!info) return base::Fail(info.error());
  if (!*info) return base::Fail("stat " + *resolved + ": no such file or directory");
  if ((*info)->size > kAuditVerifyMaxBytes) return base::Fail("file exceeds maximum allowed size");
  // The cap also holds for a file that grew since the stat; a link switched in as the last element
  // since the re-validation is refused.
  auto content = platform::ReadFileCapped(base::PathFromUTF8(*resolved),
                                          static_cast<std::size_t>(kAuditVerifyMaxBytes), true);
  if (!content) return base::Fail(content.error());

  // lines counts valid non-blank lines, while number counts every piece, so an error names the
  // line's position in the file. For "{}\n\n{}\n" the pieces are "{}", "", "{}" and "": lines ends
  // at 2 and number at 4. The trailing empty piece is blank and skipped.
  std::int64_t lines = 0;
  std::string_view rest = *content;
  std::int64_t number = 0;
  while (true) {
    std::size_t nl = rest.find('\n');
    std::string_view piece = rest.substr(0, nl);
    ++number;
    if (!blank(piece)) {
      // ParseJSON runs only to choose the message. When it accepts what IsValidJSON refused, the
      // message is "more than one JSON value"; otherwise it is the parser's own error.
      if (!base::IsValidJSON(piece)) {
        auto parsed = base::ParseJSON(piece);
        return base::Fail("line " + std::to_string(number) + ": " +
                          (parsed ? std::string("more than one JSON value") : parsed.error().message()));
      }
      ++lines;
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return lines;
}

base::Result<base::Json> rotateAuditLogIfNeededLocal(std::string_view path, std::int64_t thresholdBytes,
                                                     std::int64_t keep) {
  // The stat comes before revalidation, which demands that the file exist, so a missing file
  // answers "missing" instead of an error.
  auto info = platform::StatPath(base::PathFromUTF8(path));
  if (!info) return base::Fail(info.error());
  if (!*info) return base::Json{{"rotated", false}, {"reason", "missing"}};
  auto resolved = revalidatePathBeforeIO(path);
  if (!resolved) return base::Fail(resolved.error());
  // The threshold is capped at 1 GiB, so a request for a larger threshold still rotates once the
  // file reaches 1 GiB.
  if ((*info)->size < std::min(thresholdBytes, kAuditRotateMaxThreshold))
    return base::Json{{"rotated", false}, {"reason", "below-threshold"}};

  // The rotated name is built from the resolved path, so the rename lands beside the real file.
  std::string rotated = *resolved + "." + rotationStamp();
  if (auto st = platform::RenamePath(base::PathFromUTF8(*resolved), base::PathFromUTF8(rotated)); !st)
    return base::Fail(st.error());

  auto siblings = listAuditLogFilesLocal(path);
  if (!siblings) return base::Fail(siblings.error());
  // A new file under the old name may have appeared meanwhile; it is no rotation.
  std::erase(*siblings, std::string(path));
  // keep is clamped to 1..100, and the siblings sort first to last. With 7 siblings and keep 5,
  // i=0 and i=1 remove the first two and the loop stops at 7-2=5. Because limit is at least 1,
  // size()-i never wraps.
  const std::size_t limit = static_cast<std::size_t>(std::clamp<std::int64_t>(keep, 1, kAuditRotateMaxKeep));
  for (std::size_t i = 0; siblings->size() - i > limit; ++i)
    if (auto removed = platform::RemoveIfExists(base::PathFromUTF8((*siblings)[i])); !removed)
      return base::Fail(removed.error());
  return base::Json{{"rotated", true}, {"path", rotated}};
}

Response handleAuditListFiles(const AuditListFilesRequest& req) {
  // A blank path is checked before validation, so it answers 400 rather than 403.
  if (blank(req.basePath)) return errorAnswer(400, kInvalidBody);
  auto path = validateAuditPath(req.basePath);
  if (!path) return errorAnswer(403, kNotAllowed);
  auto files = listAuditLogFilesLocal(*path);
  if (!files) return errorAnswer(500, kFailed);
  return WriteJSON(200, base::Json{{"files", *files}});
}

Response handleAuditVerifyIntegrity(const AuditVerifyIntegrityRequest& req) {
  if (blank(req.filePath)) return errorAnswer(400, kInvalidBody);
  auto path = validateAuditPath(req.filePath);
  if (!path) return errorAnswer(403, kNotAllowed);
  auto lines = verifyAuditLogIntegrityLocal(*path);
  // Every verification failure, including I/O and confinement errors, answers 400 with the same
  // text.
  if (!lines) return errorAnswer(400, "integrity check failed");
  return WriteJSON(200, base::Json{{"valid", true}, {"lineCount", *lines}});
}

Response handleAuditRotateIfNeeded(const AuditRotateRequest& req) {
  if (blank(req.basePath)) return errorAnswer(400, kInvalidBody);
  auto path = validateAuditPath(req.basePath);
  if (!path) return errorAnswer(403, kNotAllowed);
  // Absent, zero or negative limits fall back to the defaults. For example, maxSizeBytes -1 gives
  // a 10 MiB threshold and maxFiles 0 keeps 5 files.
  std::int64_t threshold = req.maxSizeBytes.value_or(0);
  if (threshold < 1) threshold = kAuditRotateDefaultThreshold;
  std::int64_t keep = req.maxFiles.value_or(0);
  if (keep < 1) keep = kAuditRotateDefaultKeep;
  auto result = rotateAuditLogIfNeededLocal(*path, threshold, keep);
  if (!result) return errorAnswer(500, kFailed);
  return WriteJSON(200, *result);
}

}  // namespace corvane::bridge
