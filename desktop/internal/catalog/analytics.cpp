// The analytics switch that signed manifests set, kept in
// "analytics-switch.json" of the catalog folder. A damaged file switches
// analytics off until a manifest with an analytics member replaces it.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "base/files/files.h"
#include "base/json/write.h"
#include "base/timeutil/timeutil.h"
#include "catalog/folder.h"
#include "catalog/lenient_json.h"
#include "catalog/manifest.h"

namespace sonavel::catalog {

namespace files = base::files;

AnalyticsState Store::readAnalytics() const {
  // Present is set with a default time, so unreadable content reads as a stored switch that is
  // off, not as a missing one.
  const AnalyticsState damaged{true, "", base::WallTime{}, true};
  std::filesystem::path path = Dir() / "analytics-switch.json";
  auto text = files::ReadFile(path, 1 << 20);
  if (!text) {
    // A missing file is no damage: it gives the default state.
    if (base::Is(text.error(), files::ErrNotExist)) return AnalyticsState{};
    return damaged;
  }
  auto doc = lenient::Parse(*text);
  if (!doc || !doc->Root().IsObject()) return damaged;
  AnalyticsState s{false, "", base::WallTime{}, true};
  // An absent or null member leaves the switch at not disabled; a value of any other type than
  // bool counts as damage.
  if (auto d = lenient::Member(doc->Root(), "disabled"); d && !d->IsNull()) {
    if (!d->IsBool()) return damaged;
    s.Disabled = d->Bool();
  }
  bool bad = false;
  // An absent createdAt becomes "", which is no RFC 3339 time, so it ends as damage too.
  s.CreatedAt = lenient::String(doc->Root(), "createdAt", &bad).value_or("");
  auto t = base::timeutil::ParseRFC3339(s.CreatedAt);
  if (bad || !t) return damaged;
  s.CreatedAtTime = *t;
  return s;
}

bool Store::AnalyticsDisabled() const { return readAnalytics().Disabled; }

Store::Applied Store::applyAnalytics(const Manifest& m) const {
  auto created = base::timeutil::ParseRFC3339(m.CreatedAt);
  if (!created) return {};
  AnalyticsState stored = readAnalytics();
  // Only a strictly older manifest is turned away, so an older one can't undo a newer decision;
  // one with an equal time is applied again.
  if (stored.Present && *created < stored.CreatedAtTime) return {};
  bool disabled = m.Analytics && !m.Analytics->Enabled;
  base::json::Writer w(base::json::Escaping::kHtmlSafe);
  w.BeginObject().Member("disabled", disabled).Member("createdAt", m.CreatedAt).EndObject();
  auto text = w.Finish();
  std::filesystem::path target = Dir() / "analytics-switch.json";
  std::filesystem::path temp = Dir() / "analytics-switch.json.tmp";
  if (text && files::MkdirAll(Dir(), 0700)) {
    // The text goes to a temporary name first, so the target is never seen half written.
    // O_NOFOLLOW makes the open fail if that name is a symbolic link.
    files::Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    bool written =
        fd && ::write(fd.Get(), text->data(), text->size()) == static_cast<ssize_t>(text->size());
    // Close is called before written is tested, so the descriptor is closed after a short write as
    // well. The rename needs both to succeed; otherwise the earlier file stays in place.
    if (fd && fd.Close() && written) {
      std::error_code ec;
      std::filesystem::rename(temp, target, ec);
    }
  }
  return {disabled, true};
}

}  // namespace sonavel::catalog
