#pragma once
// Log-file tools over files under the user's data directory: list a file with its rotated
// siblings, verify that it is JSON lines, rotate it when it has grown and prune old rotations.
// Every path from a request is confined to the data directory, and confined again right before it
// is read or renamed. Stateless; the journal's lock is never taken here.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "bridge/http.hpp"

namespace corvane::bridge {

inline constexpr std::int64_t kAuditVerifyMaxBytes = 52428800;        // 50 MiB
inline constexpr std::int64_t kAuditRotateMaxThreshold = 1073741824;  // 1 GiB
inline constexpr std::int64_t kAuditRotateDefaultThreshold = 10485760;
inline constexpr std::int64_t kAuditRotateDefaultKeep = 5;
inline constexpr std::int64_t kAuditRotateMaxKeep = 100;

// The data directory: ".corvane" in the home directory.
base::Result<std::string> auditAllowedBaseDir();
// First confinement: the absolute path with its links resolved (its parent's, when it does not exist
// yet), strictly inside the resolved data directory.
base::Result<std::string> validateAuditPath(std::string_view path);
// Second confinement, right before I/O: the path must exist now and still resolve inside.
base::Result<std::string> revalidatePathBeforeIO(std::string_view path);

// The file and its rotated siblings ("name" and "name.*"), sorted; empty when the directory is missing.
base::Result<std::vector<std::string>> listAuditLogFilesLocal(std::string_view path);
// The number of non-blank lines, each of which must be exactly one JSON value.
base::Result<std::int64_t> verifyAuditLogIntegrityLocal(std::string_view path);
// {"reason":"missing"|"below-threshold","rotated":false} or {"path":<rotated name>,"rotated":true}.
base::Result<base::Json> rotateAuditLogIfNeededLocal(std::string_view path, std::int64_t thresholdBytes,
                                                     std::int64_t keep);

struct AuditListFilesRequest {
  std::string basePath;
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("basePath", &AuditListFilesRequest::basePath)};
  }
};
struct AuditVerifyIntegrityRequest {
  std::string filePath;
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("filePath", &AuditVerifyIntegrityRequest::filePath)};
  }
};
struct AuditRotateRequest {
  std::string basePath;
  std::optional<std::int64_t> maxSizeBytes;
  std::optional<std::int64_t> maxFiles;
  static constexpr auto jsonFields() {
    return std::tuple{base::Field("basePath", &AuditRotateRequest::basePath),
                      base::Field("maxSizeBytes", &AuditRotateRequest::maxSizeBytes),
                      base::Field("maxFiles", &AuditRotateRequest::maxFiles)};
  }
};

// These answer only fixed texts; the operations' own errors are never shown.
Response handleAuditListFiles(const AuditListFilesRequest& req);
Response handleAuditVerifyIntegrity(const AuditVerifyIntegrityRequest& req);
Response handleAuditRotateIfNeeded(const AuditRotateRequest& req);

}  // namespace corvane::bridge
