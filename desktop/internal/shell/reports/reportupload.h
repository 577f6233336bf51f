// Diagnostic report upload and the sent-report store.
//
//   if (UploadAvailable(locale)) {
//     auto up = NewUploader(buildinfo::kReportUploadURL, nullptr);
//     auto id = (*up)->Upload(ctx, reportJSON);      // "dr_…"
//   }
//   FileSentStore sent(configDir / "sent-reports.json");
//   (void)sent.Add({*id, clock.Now()});
//
// The upload switch is a build setting whose value in this build is "off":
// the program never makes an uploader then, and reports leave the machine
// only through save and mail.
//
// Threads: `Uploader::Upload` keeps no shared state and may run on many
// threads at once. `FileSentStore` serialises Load and Add with its mutex;
// the file is replaced atomically, so a reader never sees half a file.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/files/files.h"
#include "base/http/transport.h"
#include "base/timeutil/timeutil.h"
#include "buildinfo/buildinfo.h"

namespace sonavel::shell {

inline const base::ErrorId ErrReportNotHTTPS{"shell: the report address is not HTTPS"};
inline const base::ErrorId ErrReportTooLarge{"shell: the report is too large"};
inline const base::ErrorId ErrReportUnreachable{"shell: the report server is not reachable"};
inline const base::ErrorId ErrReportRefused{"shell: the report server refused the report"};
inline const base::ErrorId ErrTooManyReports{"shell: too many reports"};
inline const base::ErrorId ErrUploadNotAvailable{"shell: report upload is not available"};

// The largest compressed report sent (512 KiB; exactly this is accepted).
inline constexpr size_t kMaxCompressedReport = 524288;

// Whether uploads exist for a locale: only with the switch exactly "on",
// and never for a Russian language or region (the first or second field
// of the locale split at "-", ".", "_" and "@").
bool UploadAvailable(std::string_view locale,
                     std::string_view uploadSwitch = buildinfo::kReportUpload);

class Uploader {
 public:
  // Compresses the report (gzip, default level) and POSTs it. Returns the
  // server's "dr" report ID. Errors: ErrReportTooLarge (over 512 KiB
  // compressed, nothing sent; or 413), ErrReportUnreachable (any transport
  // failure), ErrTooManyReports (429), ErrUploadNotAvailable (503),
  // ErrReportRefused (any other status, a redirect, a bad 201 body), the
  // compressor's error.
  base::Result<std::string> Upload(const base::Context& ctx, std::string_view report) const;

  const std::string& URL() const { return url_; }

 private:
  friend base::Result<std::unique_ptr<Uploader>> NewUploader(
      std::string_view address, std::shared_ptr<base::http::RoundTripper> transport);
  std::string url_;                                      // immutable
  std::shared_ptr<base::http::RoundTripper> transport_;  // immutable
};

// An uploader for an HTTPS address without user information; `transport`
// null means the default one. Errors: ErrReportNotHTTPS.
base::Result<std::unique_ptr<Uploader>> NewUploader(
    std::string_view address, std::shared_ptr<base::http::RoundTripper> transport);

struct SentReport {
  std::string ID;             // "id": a "dr" flake ID
  base::timeutil::Time At{};  // "at": RFC 3339
  bool operator==(const SentReport&) const = default;
};

class SentStore {
 public:
  virtual ~SentStore() = default;
  virtual base::Result<void> Add(const SentReport& r) = 0;
  virtual std::vector<SentReport> Load() = 0;
};

// "sent-reports.json": a compact JSON array, newest first, at most 20.
class FileSentStore final : public SentStore {
 public:
  // `ops` replaces the writer's system calls in tests; null in production.
  explicit FileSentStore(std::filesystem::path path, const base::files::Ops* ops = nullptr)
      : path_(std::move(path)), ops_(ops) {}
  // Puts `r` first and keeps 20, through a ".sent-" temporary file (0600)
  // renamed over the file. On failure the old file stays. Errors: the file
  // system's.
  base::Result<void> Add(const SentReport& r) override;
  // The valid entries in file order, at most 20; empty for a missing or
  // damaged file. Entries whose ID is not a "dr" ID are dropped.
  std::vector<SentReport> Load() override;

 private:
  std::vector<SentReport> loadLocked() const;
  std::mutex mu_;                     // serialises Load and Add
  const std::filesystem::path path_;  // immutable
  const base::files::Ops* ops_;       // immutable
};

}  // namespace sonavel::shell
