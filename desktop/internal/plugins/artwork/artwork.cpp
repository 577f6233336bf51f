/*
 * Covers are looked up by asking providers one after another, behind a gate that opens on Start
 * and shuts on Stop. Outside callers and the Enricher take the same road: Plugin::Find copies the
 * run context under mu_, ties it to the caller's context and lets Service walk the providers
 * without the lock. Stop empties run_, cancel_ and enricher_ in one locked step, and only
 * afterwards cancels, closes and waits. The Chain is made in the constructor, so calls to it work
 * before Start and after Stop.
 */
#include "plugins/artwork/artwork.h"

#include <chrono>

#include "base/task.h"

namespace sonavel::plugins::artwork {

namespace {

using namespace std::chrono_literals;

class finderProvider final : public Provider {
 public:
  finderProvider(std::string name, std::shared_ptr<art::CoverFinder> f)
      : name_(std::move(name)), f_(std::move(f)) {}
  base::Result<art::Cover> Find(const base::Context& ctx, std::string_view artist,
                                std::string_view title) override {
    return f_->Find(ctx, artist, title);
  }
  std::string Name() const override { return name_; }

 private:
  const std::string name_;
  const std::shared_ptr<art::CoverFinder> f_;
};

// The plugin's cover finder as the Enricher holds it.
class gated final : public art::CoverFinder {
 public:
  explicit gated(Plugin& p) : p_(p) {}
  base::Result<art::Cover> Find(const base::Context& ctx, std::string_view artist,
                                std::string_view title) override {
    return p_.Find(ctx, artist, title);
  }

 private:
  // A reference, not ownership: the Enricher holding this object belongs to the plugin, whose
  // destructor closes it through Stop.
  Plugin& p_;
};

}  // namespace

std::shared_ptr<Provider> FromFinder(std::shared_ptr<art::CoverFinder> finder) {
  return std::make_shared<finderProvider>("finder", std::move(finder));
}

Service::Service(std::vector<std::shared_ptr<Provider>> providers)
    : providers_(std::move(providers)) {}

base::Result<art::Cover> Service::Find(const base::Context& ctx, std::string_view artist,
                                       std::string_view title) const {
  // With "no cover", "refused", "HTTP 500" in turn, this holds "no cover", then "refused", and
  // stays there.
  base::Error kept;
  for (const std::shared_ptr<Provider>& p : providers_) {
    // Checked before each provider, so an ended context also displaces a failure already kept.
    if (ctx.Done()) return ctx.Err();
    base::Result<art::Cover> c = p->Find(ctx, artist, title);
    if (c) return c;
    // A real failure outranks "no cover"; among real failures the first stays.
    if (!kept || (base::Is(kept, art::ErrNoCover) && !base::Is(c.error(), art::ErrNoCover))) {
      kept = c.error();
    }
  }
  if (!kept) return art::ErrNoCover;
  return kept;
}

pluginhost::Plugin Descriptor() {
  return {.ID = "sonavel.artwork", .Version = "1.0.0", .Active = true};
}

// The later members read cfg_, not the moved-from cfg, so cfg_ must stay declared before them.
Plugin::Plugin(Config cfg)
    : cfg_(std::move(cfg)),
      service_(cfg_.Providers),
      chain_(std::make_shared<art::Chain>(cfg_.OnImage)),
      warm_(std::make_shared<Warmups>()) {}

Plugin::~Plugin() { base::Ignore(Stop(base::Context::Background())); }

pluginhost::Lifecycle Plugin::Lifecycle() {
  return {.Start = [this](const base::Context& ctx) { return Start(ctx); },
          .Stop = [this](const base::Context& ctx) { return Stop(ctx); }};
}

base::Result<void> Plugin::Start(const base::Context&) {
  std::scoped_lock lock(mu_);
  if (run_) return base::Ok();
  auto [run, cancel] = base::WithCancel(base::Context::Background());
  run_ = run;
  cancel_ = cancel;
  // Each run gets a new Enricher because Stop closes the old one; all of them feed the same
  // chain_.
  enricher_ = std::make_shared<art::Enricher>(art::EnricherConfig{
      .Tracker = cfg_.Tracker,
      .Chain = chain_,
      .Finder = std::make_shared<gated>(*this),
      .Debounce = cfg_.Debounce > base::Duration::zero() ? cfg_.Debounce : base::Duration(300ms),
      .Enabled = cfg_.Enabled,
      .OnError = cfg_.OnError,
      .Clock = cfg_.Clock,
  });
  if (cfg_.Warm) {
    {
      // Counted before the task exists; otherwise a Stop right after Start could find zero and not
      // wait.
      std::scoped_lock w(warm_->mu);
      ++warm_->running;
    }
    // The task captures copies and no this, so a warm-up that outlives its Stop touches no plugin
    // member.
    base::StartTask("artwork.warm", [warm = warm_, fn = cfg_.Warm, run] {
      fn(run);
      std::scoped_lock w(warm->mu);
      // A count, not a flag: after a Stop that timed out and a new Start, two warm-ups may run,
      // and the next Stop waits for both.
      if (--warm->running == 0) warm->idle.NotifyAll();
    });
  }
  return base::Ok();
}

base::Result<void> Plugin::Stop(const base::Context& ctx) {
  std::shared_ptr<art::Enricher> enricher;
  base::CancelFunc cancel;
  bool running;
  {
    // Of two Stops at once, only the first finds run_ present; the other returns without waiting.
    std::scoped_lock lock(mu_);
    running = run_.has_value();
    run_.reset();
    cancel = std::exchange(cancel_, base::CancelFunc());
    enricher = std::move(enricher_);
  }
  if (!running) return base::Ok();
  cancel();  // ends the searches in flight and tells the warm-up
  // mu_ is free by now, because the Enricher's searches come back through gated into Find, which
  // locks it.
  enricher->Close();
  std::unique_lock w(warm_->mu);
  return warm_->idle.Wait(ctx, w, [&] { return warm_->running == 0; });
}

base::Result<art::Cover> Plugin::Find(const base::Context& ctx, std::string_view artist,
                                      std::string_view title) {
  std::optional<base::Context> run;
  {
    std::scoped_lock lock(mu_);
    run = run_;
  }
  if (!run) return base::Error::New("artwork plugin is not running");
  // The search ends with whichever ends first, the caller's context or the run.
  auto [search, cancel] = base::WithCancel(ctx);
  base::DoneRegistration reg = run->OnDone([cancel] { cancel(); });
  base::Result<art::Cover> c = service_.Find(search, artist, title);
  // Takes this search's callback off the run context, which lives on through many searches.
  reg.Stop();
  cancel();
  return c;
}

void Plugin::OnTrack(const metadata::Track& track) {
  if (!cfg_.Tracker) return;
  std::shared_ptr<art::Enricher> enricher;
  {
    std::scoped_lock lock(mu_);
    // The copy keeps the Enricher alive through the call below even if Stop drops the plugin's own
    // pointer meanwhile.
    enricher = enricher_;
  }
  if (enricher) enricher->OnTrack(track);
}

void Plugin::Begin(std::string_view station, uint64_t generation, art::StationArt a) {
  chain_->Begin(station, generation, std::move(a));
}

void Plugin::SetArt(std::string_view station, uint64_t generation, art::StationArt a) {
  chain_->SetArt(station, generation, std::move(a));
}

bool Plugin::ApplyCover(std::string_view station, uint64_t generation, uint64_t seq,
                        const art::Cover& cover) {
  return chain_->ApplyCover(station, generation, seq, cover);
}

art::Image Plugin::Image() const { return chain_->Image(); }

}  // namespace sonavel::plugins::artwork
