/*
 * Moves the user's library in and out as one document: an export runs in a single call, while an
 * import advances through stored state. BeginFile and ConfirmAddress both end in preview, which
 * parses the bytes and keeps the plan; Confirm takes that plan and applies it. BeginLink only
 * stores a checked link for ConfirmAddress to download. Transitions go through set, which replaces
 * state, plan and pending link together under the mutex and runs the callback after releasing it.
 */
#include "plugins/librarytransfer/transfer.h"

#include <algorithm>
#include <cctype>

#include "base/netaddr/netaddr.h"
#include "base/url/url.h"
#include "streamio/destfilter/destfilter.h"

namespace sonavel::plugins::librarytransfer {

namespace {

// Forwards each call unchanged to the store, whose ownership it shares, so the plugin itself
// depends only on the Library interface.
class StoreLibrary final : public Library {
 public:
  explicit StoreLibrary(std::shared_ptr<store::Store> s) : s_(std::move(s)) {}
  base::Result<store::Preview> ApplyImport(const store::ImportPlan& plan) override {
    return s_->ApplyImport(plan);
  }
  base::Result<std::string> Export(const store::ExportOptions& opts) override {
    return s_->Export(opts);
  }
  std::vector<std::string> Favorites() override { return s_->Favorites(); }
  store::Preview PreviewImport(const store::ImportPlan& plan) override {
    return s_->PreviewImport(plan);
  }

 private:
  const std::shared_ptr<store::Store> s_;
};

std::string Lower(std::string s) {
  // The lambda takes unsigned char because std::tolower has undefined behaviour for negative
  // values other than EOF, and a non-ASCII byte in a plain char can be negative.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Expects the host as CheckAddress prepares it, lowercased and without its trailing dot. The
// suffixes start with a dot so that whole labels match: "db.corp.internal" is local,
// "notlocalhost" is not.
bool LocalName(std::string_view host) {
  return host == "localhost" || host.ends_with(".localhost") || host.ends_with(".local") ||
         host.ends_with(".internal");
}

}  // namespace

std::shared_ptr<Library> NewStoreLibrary(std::shared_ptr<store::Store> s) {
  return std::make_shared<StoreLibrary>(std::move(s));
}

pluginhost::Plugin Descriptor() {
  return {.ID = "sonavel.libraryTransfer", .Version = "1.0.0", .Active = true};
}

base::Result<void> CheckAddress(std::string_view link) {
  base::Result<base::url::URL> u = base::url::Parse(link);
  if (!u || u->scheme != "https" || u->Hostname().empty() || u->user) return ErrNotHTTPS;
  std::string host = u->Hostname();
  // "LOCALHOST." becomes "LOCALHOST" here and "localhost" on the next line; LocalName would match
  // neither of the earlier forms.
  if (host.ends_with('.')) host.pop_back();
  host = Lower(std::move(host));
  if (LocalName(host)) return ErrNotPublic;
  // Only address literals are judged here; the fetcher checks every address
  // a name resolves to when it connects.
  if (base::Result<base::netaddr::Addr> a = base::netaddr::Addr::Parse(host); a) {
    if (streamio::destfilter::IsBlockedAddr(*a)) return ErrNotPublic;
  }
  return base::Ok();
}

Plugin::Plugin(Config cfg) : cfg_(std::move(cfg)) {}

base::WallTime Plugin::now() const {
  return cfg_.Clock ? cfg_.Clock->Now() : base::SystemClock().Now();
}

void Plugin::OnChange(std::function<void()> fn) {
  std::scoped_lock lock(mu_);
  onChange_ = std::move(fn);
}

State Plugin::State() const {
  std::scoped_lock lock(mu_);
  return state_;
}

void Plugin::set(librarytransfer::State s, std::optional<store::ImportPlan> plan,
                 std::string address) {
  // The callback is copied under the mutex but run after its release, because it may call State(),
  // which locks the same non-recursive mutex.
  std::function<void()> changed;
  {
    std::scoped_lock lock(mu_);
    state_ = std::move(s);
    plan_ = std::move(plan);
    address_ = std::move(address);
    changed = onChange_;
  }
  if (changed) changed();
}

State Plugin::fail(std::string source, base::Error err) {
  // The type needs its namespace here: inside the class, plain State names the member function.
  librarytransfer::State s{.Phase = PhaseFailed, .Source = std::move(source), .Err = err};
  if (const auto* f = base::As<store::Failure>(err)) {
    s.ErrKind = f->Kind;
    s.ErrRule = f->Rule;
  }
  set(s, std::nullopt, "");
  return s;
}

State Plugin::preview(std::string source, std::string_view bytes) {
  base::Result<store::ImportPlan> plan = store::ParseImport(bytes);
  if (!plan) return fail(std::move(source), plan.error());
  // The preview is computed before the plan is moved into set; the other way round it would read a
  // moved-from plan.
  librarytransfer::State s{.Phase = PhasePreview,
                           .Source = std::move(source),
                           .Preview = cfg_.Library->PreviewImport(*plan)};
  set(s, std::move(*plan), "");
  return s;
}

base::Result<Plugin::exported> Plugin::exportAt(base::WallTime t) {
  // Export fills this through the pointer in its options, so it has to live until the call
  // returns.
  store::ExportReport report;
  base::Result<std::string> bytes = cfg_.Library->Export({.AppVersion = cfg_.Version,
                                                          .Platform = cfg_.Platform,
                                                          .CatalogRevision = cfg_.CatalogRevision,
                                                          .Snapshot = cfg_.Snapshot,
                                                          .Now = t,
                                                          .Report = &report});
  if (!bytes) return bytes.error();
  return exported{.bytes = std::move(*bytes), .skipped = report.Skipped};
}

base::Result<std::string> Plugin::ExportBytes(const ExportRequest& req) {
  // A default-constructed Now means the current time, so the zero time itself cannot be requested.
  base::WallTime t = req.Now == base::WallTime{} ? now() : req.Now;
  SONAVEL_ASSIGN_OR_RETURN(exported e, exportAt(t));
  return std::move(e.bytes);
}

ExportResult Plugin::ExportToFile() {
  if (!cfg_.Dialogs || !cfg_.Files) return {.Err = ErrNoFileDialog};
  // One time serves both the suggested name and the document, so their dates agree even if the
  // dialog stays open past midnight.
  base::WallTime t = now();
  base::Result<std::optional<std::string>> chosen =
      cfg_.Dialogs->SaveFile(store::ExportFileName(t));
  // Two layers are unwrapped: the Result carries a dialog failure, the optional inside it is empty
  // when the user cancelled.
  if (!chosen) return {.Err = chosen.error()};
  if (!*chosen) return {.Cancelled = true};
  const std::string& path = **chosen;
  base::Result<exported> e = exportAt(t);
  if (!e) return {.Path = path, .Err = e.error()};
  if (auto w = cfg_.Files->WriteAtomic(path, e->bytes); !w) return {.Path = path, .Err = w.error()};
  return {.Path = path,
          .Favorites = static_cast<int64_t>(cfg_.Library->Favorites().size()),
          .Skipped = e->skipped};
}

State Plugin::BeginFile() {
  if (!cfg_.Dialogs || !cfg_.Files) return fail("", ErrNoFileDialog);
  base::Result<std::optional<std::string>> chosen = cfg_.Dialogs->OpenFile();
  if (!chosen) return fail("", chosen.error());
  if (!*chosen) return State();  // cancelled: nothing changes, nobody is told
  std::string path = std::move(**chosen);
  base::Result<std::string> bytes = cfg_.Files->ReadCapped(path, kReadCap);
  if (!bytes) return fail(std::move(path), bytes.error());
  return preview(std::move(path), *bytes);
}

State Plugin::BeginLink(const std::string& link) {
  // A refused link is not kept in Source. Once it has passed the check, Source names it even when
  // links are off.
  if (auto ok = CheckAddress(link); !ok) return fail("", ok.error());
  if (!cfg_.Fetcher) return fail(link, ErrLinksOff);
  librarytransfer::State s{.Phase = PhaseAwaitingAddress, .Source = link};
  set(s, std::nullopt, link);
  return s;
}

State Plugin::ConfirmAddress() {
  std::string link;
  {
    std::scoped_lock lock(mu_);
    if (address_.empty()) return state_;
    link = address_;
  }
  base::Clock& clock = cfg_.Clock ? *cfg_.Clock : base::SystemClock();
  base::Context ctx = base::Context::Background();
  base::CancelFunc cancel;
  if (cfg_.Timeout > base::Duration::zero()) {
    std::tie(ctx, cancel) = base::WithTimeout(ctx, clock, cfg_.Timeout);
  }
  // The fetcher pointer needs no test here, since BeginLink stores a link only when a fetcher
  // exists and cfg_ is constant.
  base::Result<std::string> bytes = cfg_.Fetcher->Fetch(ctx, link);
  cancel();
  // Failing also clears the pending link, so another attempt has to start with BeginLink again.
  if (!bytes) return fail(std::move(link), base::Errorf("download: {}", bytes.error()));
  return preview(std::move(link), *bytes);
}

State Plugin::Confirm() {
  std::optional<store::ImportPlan> plan;
  std::string source;
  {
    std::scoped_lock lock(mu_);
    if (!plan_) return state_;
    // Taken and cleared at once: a second Confirm finds no plan.
    plan = std::move(plan_);
    // Moving from an optional leaves it engaged with a moved-from value; the reset is what makes
    // plan_ test as empty.
    plan_.reset();
    source = state_.Source;
  }
  // Until this returns, the stored phase remains PhasePreview unless another call changes it, and
  // that is what State() reports meanwhile.
  base::Result<store::Preview> applied = cfg_.Library->ApplyImport(*plan);
  if (!applied) return fail(std::move(source), applied.error());
  librarytransfer::State s{.Phase = PhaseDone, .Source = std::move(source), .Result = *applied};
  set(s, std::nullopt, "");
  return s;
}

void Plugin::Cancel() { set({}, std::nullopt, ""); }

void Plugin::Dismiss() { set({}, std::nullopt, ""); }

}  // namespace sonavel::plugins::librarytransfer
