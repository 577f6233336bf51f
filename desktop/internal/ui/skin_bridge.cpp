// The bridge to the skins' native widgets: the picture the cover widget
// shows, the favourites list with display names, and starting a station.
// They read the panel's hooks directly, outside the panel's frame.
#include <string_view>
#include <unordered_map>

#include "ui/genre_art.h"
#include "ui/panel.h"

namespace sonavel::ui {

// Gives the model a current station while LAN content plays, for code that can draw only a
// station. An existing station wins, and any other playback kind leaves the model untouched.
void lanStandIn(app::Model& m) {
  if (m.Current) return;
  playback::Snapshot& pb = m.Playback;
  if (pb.Kind == playback::ContentKind::kLanTrack) {
    catalog::Station s;
    s.ID = "lan:track:" + pb.Track.ID;
    s.Name = !pb.Track.Album.empty() ? pb.Track.Album : pb.Track.Title;
    m.Current = std::move(s);
  } else if (pb.Kind == playback::ContentKind::kLanChannel) {
    catalog::Station s;
    s.ID = "lan:channel:" + pb.Channel.ID;
    s.Name = pb.Channel.Name;
    m.Current = std::move(s);
    // A title that is already set is kept. Otherwise artist "Miles Davis" and title "So What" give
    // "Miles Davis - So What", and a missing artist leaves the title alone.
    if (pb.Title.empty() && !pb.Track.Title.empty()) {
      pb.Title =
          pb.Track.Artist.empty() ? pb.Track.Title : pb.Track.Artist + " - " + pb.Track.Title;
    }
  }
}

std::optional<Bitmap> Panel::SkinCover() {
  if (!model) return std::nullopt;
  app::Model m = model();
  lanStandIn(m);
  artwork::Image img = Cover ? Cover() : artwork::Image{};
  if (auto bm = heroCover(true, img)) return bm;
  if (!m.Current) return std::nullopt;
  // A logo still being decoded gives nothing here, so the call falls through to the scene and a
  // later call can return the logo.
  if (auto logo = logoBitmap(*m.Current)) return logo;
  if (heroKindOf(false, *m.Current) == 1) return sceneFull(sceneOf(*m.Current));
  return std::nullopt;
}

std::vector<SkinStation> Panel::SkinStations(std::string_view lang) {
  std::vector<SkinStation> out;
  if (!model) return out;
  app::Model m = model();
  const std::string& code = stringsFor(lang).lang;
  out.reserve(m.Favorites.size());
  // One walk through the list for all favourites; the first station with an
  // identifier wins.
  std::unordered_map<std::string_view, const catalog::Station*> byID;
  // The keys are views into the station IDs held by m, so m.Stations must not change while this
  // map is in use.
  byID.reserve(m.Stations.size());
  for (const catalog::Station& s : m.Stations) byID.try_emplace(s.ID, &s);
  for (const std::string& id : m.Favorites) {
    auto found = byID.find(id);
    // A favourite without a station is dropped, so the result can be shorter than the favourites,
    // but it keeps their order.
    if (found == byID.end()) continue;
    const catalog::Station* st = found->second;
    std::string name;
    // The first non-empty name wins: the user's own, the one for the language, the English one,
    // then the station's plain name.
    if (auto it = m.FavoriteNames.find(id);
        it != m.FavoriteNames.end() && it->second.Custom && !it->second.Name.empty()) {
      name = it->second.Name;
    } else if (auto n = st->Names.find(code); n != st->Names.end() && !n->second.empty()) {
      name = n->second;
    } else if (auto en = st->Names.find("en"); en != st->Names.end() && !en->second.empty()) {
      name = en->second;
    } else {
      name = st->Name;
    }
    out.push_back({id, std::move(name), m.Current && m.Current->ID == id});
  }
  return out;
}

void Panel::SkinSelect(const std::string& id) {
  if (cmd) cmd->Select(id);
}

std::optional<Bitmap> SkinCover(Panel* p) { return p ? p->SkinCover() : std::nullopt; }
std::vector<SkinStation> SkinStations(Panel* p, std::string_view lang) {
  return p ? p->SkinStations(lang) : std::vector<SkinStation>{};
}
void SkinSelect(Panel* p, const std::string& id) {
  if (p) p->SkinSelect(id);
}

}  // namespace sonavel::ui
