// The podcast directory's categories (with their cache file, so they show at
// once on the next start) and its trending shows.
#include <chrono>
#include <set>
#include <utility>

#include "base/files/files.h"
#include "base/json/number.h"
#include "base/json/scan.h"
#include "base/json/write.h"
#include "shell/podcasts/categories.h"
#include "shell/podcasts/podbridge.h"

namespace sonavel::shell {

namespace json = base::json;
namespace files = base::files;
using namespace std::chrono_literals;

namespace {

// Fills two lists that podBridge keeps under mu_, the categories in cats_ and the trending shows
// in trend_. Both loaders mark their list as loading, notify, and leave the service call to a task
// started with go. That task writes its result back under the lock and notifies again. Categories
// also pass through a JSON file: readCategories supplies a first list while the service is asked,
// and writeCategories stores the answer. Trending results go through resolveHits, which adds the
// subscription state and remembers shows in hits_.
constexpr size_t kCacheMax = 1 << 20;
constexpr size_t kMaxCategories = 300;
constexpr int kTrendingCount = 20;
// One limit spans a whole task, so for trending it covers both the lookup and the resolving of its
// shows.
constexpr base::Duration kLimit = 20s;

// Cuts whitespace at both ends and keeps it inside; text of whitespace alone becomes empty. For "
// News " a is 2 and b is 5, so four characters are kept.
std::string trimmed(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  size_t a = s.find_first_not_of(ws);
  if (a == std::string_view::npos) return "";
  size_t b = s.find_last_not_of(ws);
  return std::string(s.substr(a, b - a + 1));
}

}  // namespace

// The search's refusal may come back as text only (through the category
// pages' podcast port), so the text counts as well as the identity.
std::string listErrCode(const base::Error& err) {
  if (base::Is(err, podcasts::ErrSearchUnavailable) ||
      (err && err.Text() == podcasts::ErrSearchUnavailable.Text())) {
    return "notfound";
  }
  return errCode(err);
}

// Any problem with the file as a whole gives an empty list, which the caller treats as no cache. A
// bad entry is skipped on its own and the rest still count.
std::vector<ui::PodCategory> readCategories(const std::filesystem::path& folder) {
  std::vector<ui::PodCategory> out;
  if (folder.empty()) return out;
  auto text = files::ReadFile(folder / kCategoriesFile, kCacheMax);
  if (!text) return out;
  auto doc = json::Parse(*text);
  if (!doc || !doc->Root().IsObject()) return out;
  auto version = doc->Root().Find("schemaVersion");
  if (!version || !version->IsNumber()) return out;
  auto v = json::ParseInt64(version->Raw());
  // Only version 1 is read. A change to the layout that writeCategories produces needs another
  // number here and there, or old files would be read as the new form.
  if (!v || *v != 1) return out;
  auto list = doc->Root().Find("categories");
  if (!list || !list->IsArray()) return out;
  std::set<int64_t> taken;
  for (json::Value e : list->Elements()) {
    // Counts the entries kept, not those looked at, so skipped ones don't use up the limit.
    if (out.size() == kMaxCategories) break;
    if (!e.IsObject()) continue;
    auto id = e.Find("id");
    auto name = e.Find("name");
    if (!id || !id->IsNumber() || !name || !name->IsString()) continue;
    auto n = json::ParseInt64(id->Raw());
    // The range check makes the cast to int below lossless: 0 and 3000000000 are both skipped.
    if (!n || *n <= 0 || *n > std::numeric_limits<int>::max()) continue;
    std::string nm = trimmed(name->String());
    // The name is tested first, so an entry with a blank name doesn't claim its ID and a later one
    // with the same ID can still be kept. Among usable entries the first wins.
    if (nm.empty() || !taken.insert(*n).second) continue;
    out.push_back({static_cast<int>(*n), std::move(nm)});
  }
  return out;
}

void writeCategories(const std::filesystem::path& folder,
                     const std::vector<ui::PodCategory>& list) {
  // An empty list is not written, so the file from an earlier answer stays as it is.
  if (folder.empty() || list.empty()) return;
  json::Writer w(json::Escaping::kStandard);
  w.BeginObject().Member("schemaVersion", 1).Key("categories").BeginArray();
  for (const ui::PodCategory& c : list) {
    w.BeginObject().Member("id", c.ID).Member("name", c.Name).EndObject();
  }
  w.EndArray().EndObject();
  if (!files::MkdirAll(folder, 0700)) return;
  (void)files::WriteAtomic(folder / kCategoriesFile, w.Text(),
                           {.mode = 0600, .tempPrefix = std::string(kCategoriesFile) + "."});
}

void podBridge::loadCategories(const std::filesystem::path& stateDir) {
  bool empty = false;
  {
    std::scoped_lock lock(mu_);
    cats_.Loading = true;
    cats_.Err.clear();
    // Read under the lock and handed to the task, so the file is read only when there was nothing
    // to show at the request.
    empty = cats_.Items.empty();
  }
  notify();
  go([self = shared_from_this(), stateDir, empty] {
    if (empty) {
      if (auto cached = readCategories(stateDir); !cached.empty()) {
        {
          std::scoped_lock lock(self->mu_);
          // Tested again because another load may have filled the list while the file was being
          // read; the older cached names must not replace it.
          if (self->cats_.Items.empty()) self->cats_.Items = std::move(cached);
        }
        self->notify();
      }
    }
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), *self->clock, kLimit);
    auto r = self->svc_.Categories(ctx);
    cancel();
    std::vector<ui::PodCategory> fresh;
    {
      std::scoped_lock lock(self->mu_);
      self->cats_.Loading = false;
      if (!r) {
        // With a list on show, a failed refresh stays silent and the list remains. The error code
        // appears only when there is nothing else to show.
        if (self->cats_.Items.empty()) self->cats_.Err = listErrCode(r.error());
      } else {
        self->cats_.Err.clear();
        self->cats_.Items.clear();
        for (const podcasts::api::Category& c : *r) {
          self->cats_.Items.push_back({static_cast<int>(c.ID), c.Name});
        }
        // Copied under the lock so that the file can be written after it is released.
        fresh = self->cats_.Items;
      }
    }
    if (r) writeCategories(stateDir, fresh);
    self->notify();
  });
}

void podBridge::loadTrending(const std::string& lang, int cat) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), *clock, kLimit);
  {
    std::scoped_lock lock(mu_);
    // A newer request ends the one before it, whose context is shared by the lookup and the
    // resolving.
    if (trendCancel_) trendCancel_();
    trendCancel_ = cancel;
    // Replaces the whole state, so shows of the previous language or category vanish at once.
    trend_ = ui::PodTrending{.Lang = lang, .Cat = cat, .Loading = true};
  }
  notify();
  go([self = shared_from_this(), ctx, cancel, lang, cat] {
    // Only a starting value; both branches below replace it.
    base::Result<std::vector<ui::PodShow>> shows = base::Error();
    auto r = self->svc_.Trending(ctx, lang, cat, kTrendingCount);
    if (r) {
      shows = self->resolveHits(ctx, *r);
    } else {
      shows = r.error();
    }
    cancel();
    {
      std::scoped_lock lock(self->mu_);
      // The choice may have changed during the lookup. If "de" was asked for and "en" is chosen
      // before it ends, the "de" result is dropped without touching the "en" state.
      if (self->trend_.Lang != lang || self->trend_.Cat != cat) return;
      self->trend_.Loading = false;
      if (!shows) {
        // A cancelled lookup is no failure to the user, so it leaves no error code.
        if (!base::Is(shows.error(), base::ErrCanceled)) {
          self->trend_.Err = listErrCode(shows.error());
        }
      } else {
        self->trend_.Err.clear();
        for (ui::PodShow& s : *shows) self->trend_.Shows.push_back(std::move(s));
      }
    }
    self->notify();
  });
}

base::Result<std::vector<ui::PodShow>> podBridge::resolveHits(
    const base::Context& ctx, const std::vector<podcasts::api::Show>& shows) {
  auto resolved = svc_.ResolveShows(ctx, shows);
  if (!resolved) return resolved.error();
  std::vector<ui::PodShow> out;
  out.reserve(resolved->size());
  // Taken only after the service has answered, so its work doesn't hold up the other users of mu_.
  // loadTrending likewise calls this before it takes the lock.
  std::scoped_lock lock(mu_);
  for (size_t i = 0; i < resolved->size(); ++i) {
    const podcasts::Resolved& r = (*resolved)[i];
    ui::PodShow v = hitView(r.Show);
    v.Subscribed = r.Subscribed;
    // A show is remembered only if the entry at the same index was asked for under the same key.
    // One that came back under another key is still listed, but not stored in hits_.
    if (i < shows.size() && r.Show.ShowKey == shows[i].ShowKey) hits_[r.Show.ShowKey] = r.Show;
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace sonavel::shell
