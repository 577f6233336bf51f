#include "shell/reports/reportupload.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/compress/compress.h"
#include "base/files/files.h"
#include "base/url/url.h"
#include "contracts/flakeid/flakeid.h"

namespace sonavel::shell {
namespace {

namespace http = base::http;
namespace flakeid = contracts::flakeid;

constexpr size_t kMaxSent = 20;
constexpr int64_t kMaxAnswer = 4096;
constexpr size_t kMaxSentFile = 64 * 1024;
constexpr auto kRequestLimit = std::chrono::seconds(30);

bool equalsRu(std::string_view field) {
  return field.size() == 2 && std::tolower(static_cast<unsigned char>(field[0])) == 'r' &&
         std::tolower(static_cast<unsigned char>(field[1])) == 'u';
}

}  // namespace

bool UploadAvailable(std::string_view locale, std::string_view uploadSwitch) {
  if (uploadSwitch != "on") return false;
  std::vector<std::string_view> fields;
  size_t start = 0;
  for (size_t i = 0; i <= locale.size(); ++i) {
    if (i == locale.size() || std::string_view("-._@").find(locale[i]) != std::string_view::npos) {
      if (i > start) fields.push_back(locale.substr(start, i - start));
      start = i + 1;
    }
  }
  for (size_t i = 0; i < fields.size() && i < 2; ++i) {
    if (equalsRu(fields[i])) return false;
  }
  return true;
}

base::Result<std::unique_ptr<Uploader>> NewUploader(std::string_view address,
                                                    std::shared_ptr<http::RoundTripper> transport) {
  base::Result<base::url::URL> u = base::url::Parse(address);
  if (!u || u->scheme != "https" || u->Hostname().empty() || u->user) {
    return std::unexpected(base::Error(ErrReportNotHTTPS));
  }
  auto up = std::unique_ptr<Uploader>(new Uploader());
  up->url_ = u->String();
  up->transport_ = transport ? std::move(transport) : http::DefaultTransport();
  return up;
}

base::Result<std::string> Uploader::Upload(const base::Context& ctx,
                                           std::string_view report) const {
  base::Result<std::string> gz = base::compress::GzipCompress(report, 6);
  if (!gz) return std::unexpected(gz.error());
  if (gz->size() > kMaxCompressedReport) return std::unexpected(base::Error(ErrReportTooLarge));

  http::Request req;
  req.method = "POST";
  req.url = url_;
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Content-Encoding", "gzip");
  // The transport adds no User-Agent of its own, so none is sent.
  req.body = std::move(*gz);
  req.maxBody = kMaxAnswer;

  auto [limited, cancel] = base::WithTimeout(ctx, base::SystemClock(), kRequestLimit);
  base::Result<http::Response> resp = transport_->RoundTrip(limited, std::move(req));
  if (!resp) {
    cancel();
    return std::unexpected(base::Error(ErrReportUnreachable));
  }
  base::Result<std::string> out = std::unexpected(base::Error(ErrReportRefused));
  switch (resp->status) {
    case 201: {
      base::Result<std::string> body = resp->body.ReadAll(kMaxAnswer);
      if (!body) break;
      nlohmann::json doc = nlohmann::json::parse(*body, nullptr, false);
      if (!doc.is_object()) break;
      auto it = doc.find("reportID");
      if (it == doc.end() || !it->is_string()) break;
      std::string id = it->get<std::string>();
      if (!flakeid::Valid("dr", id)) break;
      out = std::move(id);
      break;
    }
    case 413:
      out = std::unexpected(base::Error(ErrReportTooLarge));
      break;
    case 429:
      out = std::unexpected(base::Error(ErrTooManyReports));
      break;
    case 503:
      out = std::unexpected(base::Error(ErrUploadNotAvailable));
      break;
    default:
      break;
  }
  resp->body.Close();
  cancel();
  return out;
}

std::vector<SentReport> FileSentStore::loadLocked() const {
  std::vector<SentReport> out;
  base::Result<std::string> text = base::files::ReadFile(path_, kMaxSentFile);
  if (!text) return out;
  nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
  if (!doc.is_array()) return out;
  std::vector<SentReport> all;
  for (const nlohmann::json& e : doc) {
    if (!e.is_object()) return out;
    auto id = e.find("id");
    auto at = e.find("at");
    if (id == e.end() || !id->is_string() || at == e.end() || !at->is_string()) return out;
    base::Result<base::timeutil::Time> t =
        base::timeutil::ParseRFC3339(at->get_ref<const std::string&>());
    if (!t) return out;
    all.push_back({id->get<std::string>(), *t});
  }
  for (SentReport& r : all) {
    if (out.size() == kMaxSent) break;
    if (flakeid::Valid("dr", r.ID)) out.push_back(std::move(r));
  }
  return out;
}

std::vector<SentReport> FileSentStore::Load() {
  std::scoped_lock lock(mu_);
  return loadLocked();
}

base::Result<void> FileSentStore::Add(const SentReport& r) {
  std::scoped_lock lock(mu_);
  std::vector<SentReport> list = loadLocked();
  list.insert(list.begin(), r);
  if (list.size() > kMaxSent) list.resize(kMaxSent);
  nlohmann::json doc = nlohmann::json::array();
  for (const SentReport& e : list) {
    doc.push_back({{"id", e.ID}, {"at", base::timeutil::FormatRFC3339(e.At)}});
  }
  if (base::Result<void> made = base::files::MkdirAll(path_.parent_path(), 0700); !made) {
    return made;
  }
  base::files::WriteOptions opts;
  opts.mode = 0600;
  opts.tempPrefix = ".sent-";
  opts.ops = ops_;
  return base::files::WriteAtomic(path_, doc.dump(), opts);
}

}  // namespace sonavel::shell
