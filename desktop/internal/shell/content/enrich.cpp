#include "shell/content/enrich.h"

#include "contracts/flakeid/flakeid.h"

namespace sonavel::shell {

namespace {
const base::ErrorId ErrNoSeek{"shell: the remote cannot seek"};
}  // namespace

std::vector<modelEnrich::customStation> modelEnrich::customOf(const app::Model& m) {
  std::vector<customStation> out;
  for (const catalog::Station& st : m.Stations) {
    // The prefix test first: the walk goes through every station.
    if (!st.ID.starts_with("cs_") || !contracts::flakeid::Valid("cs", st.ID)) continue;
    out.push_back({st.ID, st.StreamURL});
  }
  return out;
}

app::SharedMap<std::string, app::CustomStation> modelEnrich::customMapOf(
    const std::vector<customStation>& custom) {
  // The stations come in identifier order as the library lists them, so
  // each goes in at the map's end.
  std::map<std::string, app::CustomStation> out;
  // How many of the flags' identifiers are in the map: when all are, no
  // flag is forgotten and the flags need no walk of their own.
  size_t flagged = 0;
  auto fill = [&](const std::unordered_map<std::string, bool>* flags) {
    for (const customStation& st : custom) {
      bool has = false;
      bool known = false;
      if (flags != nullptr) {
        auto it = flags->find(st.id);
        known = it != flags->end();
        has = known && it->second;
      }
      const size_t before = out.size();
      out.insert_or_assign(out.end(), st.id, app::CustomStation{st.url, has});
      if (known && out.size() > before) ++flagged;
    }
  };
  if (!logins_) {
    fill(nullptr);
  } else {
    logins_->withFlags([&](std::unordered_map<std::string, bool>& flags) {
      fill(&flags);
      if (flagged != flags.size()) {
        std::erase_if(flags, [&](const auto& kv) { return !out.contains(kv.first); });
      }
      return 0;
    });
  }
  return app::SharedMap<std::string, app::CustomStation>(std::move(out));
}

app::SharedMap<std::string, app::CustomStation> modelEnrich::customData(const app::Model& m) {
  std::scoped_lock lock(customMu_);
  // Read before the flags are: a change meanwhile moves it again.
  const uint64_t gen = logins_ ? logins_->generation() : 0;
  if (customValid_ && customList_.SameAs(m.Stations)) {
    if (customMapOK_ && gen == customGen_) return customMap_;
  } else if (prepared_ && prepared_->list.SameAs(m.Stations)) {
    // Made ahead for this very list: taken whole when no flag moved since.
    custom_ = std::move(prepared_->custom);
    customList_ = m.Stations;
    customValid_ = true;
    const bool current = prepared_->gen == gen;
    if (current) {
      customMap_ = std::move(prepared_->map);
      customMapOK_ = true;
      customGen_ = gen;
    }
    prepared_.reset();
    if (current) return customMap_;
  } else {
    custom_ = customOf(m);
    customList_ = m.Stations;
    customValid_ = true;
  }
  // Walked once per change of the stations or of the login flags, not per
  // frame.
  customMap_ = customMapOf(custom_);
  customMapOK_ = true;
  customGen_ = gen;
  return customMap_;
}

void modelEnrich::prepare(const app::Model& m) {
  if (fav_) fav_->PrepareNames(m);
  preparedCustom p;
  // Read before the flags are, as customData does.
  p.gen = logins_ ? logins_->generation() : 0;
  p.list = m.Stations;
  p.custom = customOf(m);
  p.map = customMapOf(p.custom);
  std::scoped_lock lock(customMu_);
  prepared_ = std::move(p);
}

void modelEnrich::enrich(app::Model& m) {
  if (fav_) {
    m.FavoriteNames = fav_->displayNames(m);
    m.RenameError = fav_->renameError();
    m.Recent = fav_->recentFor(m);
  }
  if (pinned_ != nullptr) m.PanelPinned = pinned_->load();
  m.Custom = customData(m);
  std::optional<catalog::Station> cur = local_ ? local_->localCurrent(m) : m.Current;
  if (!cur && m.Playback.Kind == playback::ContentKind::kEpisode) {
    catalog::Station st;
    st.ID = "episode:" + m.Playback.Episode.Key;
    st.Name = m.Playback.Episode.Show;
    cur = std::move(st);
  }
  m.Current = std::move(cur);
  if (local_) {
    m.LocalFavorites = local_->localFavModel();
    m.FavoriteOrder = local_->favoriteOrder(m);
  }
}

app::Model remoteWithNames::Model() {
  app::Model m = inner_->Model();
  return enrich_ ? enrich_(std::move(m)) : m;
}

void remoteWithNames::LANNext() {
  if (auto* l = dynamic_cast<lanStepper*>(inner_.get())) l->LANNext();
}

void remoteWithNames::LANPrevious() {
  if (auto* l = dynamic_cast<lanStepper*>(inner_.get())) l->LANPrevious();
}

bool remoteWithNames::StepCatalog(int step) {
  auto* c = dynamic_cast<catalogStepper*>(inner_.get());
  return c != nullptr && c->StepCatalog(step);
}

base::Error remoteWithNames::SeekAt(uint64_t gen, base::Duration pos) {
  auto* e = dynamic_cast<episodeSeeker*>(inner_.get());
  return e != nullptr ? e->SeekAt(gen, pos) : base::Error(ErrNoSeek);
}

base::Error remoteWithNames::SkipBackAt(uint64_t gen) {
  auto* e = dynamic_cast<episodeSeeker*>(inner_.get());
  return e != nullptr ? e->SkipBackAt(gen) : base::Error(ErrNoSeek);
}

base::Error remoteWithNames::SkipForwardAt(uint64_t gen) {
  auto* e = dynamic_cast<episodeSeeker*>(inner_.get());
  return e != nullptr ? e->SkipForwardAt(gen) : base::Error(ErrNoSeek);
}

}  // namespace sonavel::shell
