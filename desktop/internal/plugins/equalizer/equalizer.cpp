/*
 * Decides which nine-value curve the equalizer uses and publishes it. With the eqAuto switch on,
 * effectiveLocked prefers the preset assigned to the current station, then one matched from the
 * genre, and otherwise the selected preset; a change of sound ends in apply, which sends the
 * result to the port. mu_ guards manual_ and current_, and methods whose names end in Locked
 * expect it held. Choices are written to the store after the lock is given up, and Load reads them
 * back. Picking a preset or moving a band turns eqAuto off, since the automatic choice would hide
 * it.
 */
#include "plugins/equalizer/equalizer.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>

#include "base/unicode/case.h"
#include "base/unicode/props.h"
#include "base/utf8.h"

namespace sonavel::plugins::equalizer {

namespace {

constexpr std::string_view kKeyManual = "eq.manual";
constexpr std::string_view kKeyCurrent = "eq.current";
constexpr std::string_view kSwitchEnabled = "eqEnabled";
constexpr std::string_view kSwitchAuto = "eqAuto";
constexpr std::string_view kFactoryRef = "eqf:";

float clamp(float x) {
  // NaN fails both comparisons below and would pass through, so it is turned into 0 first.
  if (std::isnan(x)) return 0;
  return x < -12 ? -12 : x > 12 ? 12 : x;
}

// Factory UIDs and the genre words that choose them, in order of preference.
struct GenreRow {
  const char* uid;
  std::vector<std::string_view> words;
};
const std::vector<GenreRow>& GenreTable() {
  static const std::vector<GenreRow>* table = new std::vector<GenreRow>{
      {"14", {"pop", "top40"}},
      {"9", {"jazz", "fusion", "swing", "bop", "sinatra", "bebop"}},
      {"4",
       {"classical", "baroque", "opera", "cello", "violin", "mozart", "chopin", "beethoven",
        "philharmonic", "soundtrack", "movie", "film", "score"}},
      {"5", {"dance", "disco", "club", "funk", "eurodance", "eurodisco"}},
      {"7",
       {"trance", "house", "dubstep", "electro", "electronic", "dj", "electronica", "psytrance",
        "jungle", "techno", "hardstyle", "synthpop"}},
      {"12",
       {"lounge", "chill", "relax", "groove", "r&b", "ambient", "chillout", "bossa", "spa", "calm",
        "yoga", "soul", "mood", "relaxing", "meditation"}},
      {"16",
       {"rock", "psychadelic", "reggae", "alternative", "punk", "emo", "grunge", "indie", "jam",
        "hard", "metal", "heavy", "gothic"}},
      {"18",
       {"news", "weather", "traffic", "information", "talk", "politics", "political", "sports",
        "racing", "football", "soccer", "basketball", "hockey", "golf", "comedy", "religious",
        "christian", "gospel"}},
      {"8", {"rap", "hiphop", "hip-hop", "rhythmic", "urban"}},
      {"0", {"blues", "country", "folk", "bluegrass", "acoustic", "americana"}},
  };
  return *table;
}

constexpr std::array<std::string_view, 7> kDrumAndBass = {
    "dnb", "d&b", "d'n'b", "drum&bass", "drum'n'bass", "drumnbass", "drumandbass"};
constexpr std::array<std::string_view, 6> kConnectors = {"&", "and", "n", "'n'", "n'", "'n"};

template <size_t N>
bool OneOf(const std::array<std::string_view, N>& set, std::string_view w) {
  for (std::string_view s : set) {
    if (s == w) return true;
  }
  return false;
}

bool IsSeparator(char32_t r) {
  return base::unicode::IsWhiteSpace(r) || r == ',' || r == ';' || r == '/' || r == '|' ||
         r == '(' || r == ')';
}

// Lower-cased words between white space and the marks , ; / | ( ).
std::vector<std::string> genreWords(std::string_view text) {
  std::string lower = base::unicode::SimpleLower(text);
  std::vector<std::string> words;
  std::string_view rest = lower;
  std::string cur;
  while (!rest.empty()) {
    base::utf8::Decoded d = base::utf8::DecodeRune(rest);
    // For "Pop/Rock (Indie)" this gives pop, rock and indie; marks such as & and - stay inside a
    // word, so "r&b" and "hip-hop" remain whole.
    if (IsSeparator(d.rune)) {
      if (!cur.empty()) words.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.append(rest.substr(0, d.width));
    }
    rest.remove_prefix(d.width);
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

// The drum-and-bass spellings become "jungle", "drum <connector> bass" one
// "jungle", "hip hop" one "hiphop".
std::vector<std::string> joinGenreAliases(const std::vector<std::string>& words) {
  std::vector<std::string> out;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (OneOf(kDrumAndBass, w)) {
      out.push_back("jungle");
    } else if (w == "drum" && i + 2 < words.size() && OneOf(kConnectors, words[i + 1]) &&
               words[i + 2] == "bass") {
      out.push_back("jungle");
      i += 2;
    } else if (w == "hip" && i + 1 < words.size() && words[i + 1] == "hop") {
      out.push_back("hiphop");
      i += 1;
    } else {
      out.push_back(w);
    }
  }
  return out;
}

std::string WithoutHyphens(std::string_view w) {
  std::string out;
  for (char c : w) {
    if (c != '-') out.push_back(c);
  }
  return out;
}

// The row with the most matching words (repeats count again); the earlier
// row on a tie; none for no match.
std::string matchGenre(const std::vector<std::string>& words) {
  std::string best;
  int bestCount = 0;
  for (const GenreRow& row : GenreTable()) {
    int count = 0;
    for (const std::string& w : words) {
      std::string bare = WithoutHyphens(w);
      for (std::string_view candidate : row.words) {
        // The bare form lets "synth-pop" match "synthpop", while the plain one still finds entries
        // that contain a hyphen. The break counts a word once per row.
        if (w == candidate || bare == candidate) {
          ++count;
          break;
        }
      }
    }
    // Strictly greater keeps the earlier row on a tie: "pop jazz" gives one match each for "14"
    // and "9" and returns "14", while "pop dance club" returns "5" with two matches.
    if (count > bestCount) {
      bestCount = count;
      best = row.uid;
    }
  }
  return best;
}

// Leading and trailing white space removed; 1 to 200 code points of valid
// UTF-8 without control characters.
base::Result<std::string> validName(std::string_view name) {
  std::string_view trimmed = base::unicode::TrimWhiteSpace(name);
  if (!base::utf8::Valid(trimmed)) return ErrInvalidArgument;
  // Counts code points, not bytes, so 200 two-byte letters (400 bytes) are still accepted.
  size_t n = base::utf8::RuneCount(trimmed);
  if (n < 1 || n > 200) return ErrInvalidArgument;
  for (auto [r, w] : base::utf8::Runes(trimmed)) {
    if (r <= 0x1F || (r >= 0x7F && r <= 0x9F)) return ErrInvalidArgument;
  }
  return std::string(trimmed);
}

// Slot 0 of the settings is the preamp and the band gains follow from slot 1, which is also how
// SetBand's index counts; SaveAs uses the same layout in the other direction. The values are not
// clamped here.
dsp::Preset FromLibrary(const library::EQPreset& p) {
  dsp::Preset out{.UID = p.ID, .Name = p.Name, .Editable = true, .Settings = {}};
  out.Settings[0] = static_cast<float>(p.PreampDB);
  for (size_t i = 0; i < p.GainsDB.size(); ++i)
    out.Settings[i + 1] = static_cast<float>(p.GainsDB[i]);
  return out;
}

// A 32-bit float as the text writes it, or nullopt.
std::optional<float> ReadFloat(std::string_view field) {
  // from_chars takes no leading plus, so "+3.5" is cut to "3.5". "+-3" and "++3" are left as they
  // are and fail to parse.
  if (field.size() > 1 && field[0] == '+' && field[1] != '-' && field[1] != '+') {
    field.remove_prefix(1);
  }
  float v = 0;
  auto [ptr, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
  // The whole field must be used up, so "3dB" is refused, as are "inf" and "nan", which from_chars
  // reads.
  if (ec != std::errc() || ptr != field.data() + field.size() || !std::isfinite(v)) {
    return std::nullopt;
  }
  return v;
}

}  // namespace

pluginhost::Plugin Descriptor() {
  pluginhost::Plugin p{.ID = "sonavel.equalizer", .Version = "1.0.0", .Active = true};
  p.Widgets = pluginhost::GroupWidgets("sonavel.equalizer.", {"curve", "sliders", "presets"});
  return p;
}

// Reads what formatSettings writes: exactly nine numbers separated by white space. One bad or
// missing number refuses the whole text, so Load keeps the curve it had; a number out of range is
// clamped instead, such as 15 to 12.
std::optional<dsp::Settings> parseSettings(std::string_view text) {
  std::vector<std::string_view> fields;
  std::string_view rest = text;
  while (true) {
    rest = base::unicode::TrimLeftWhiteSpace(rest);
    if (rest.empty()) break;
    size_t end = 0;
    while (end < rest.size()) {
      base::utf8::Decoded d = base::utf8::DecodeRune(rest.substr(end));
      if (base::unicode::IsWhiteSpace(d.rune)) break;
      end += d.width;
    }
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  if (fields.size() != 9) return std::nullopt;
  dsp::Settings s{};
  for (size_t i = 0; i < 9; ++i) {
    std::optional<float> v = ReadFloat(fields[i]);
    if (!v) return std::nullopt;
    s[i] = clamp(*v);
  }
  return s;
}

std::string formatSettings(const dsp::Settings& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Two decimals, then trailing zeros and a bare point go: -3.50 becomes "-3.5" and 12.00
    // becomes "12". The point is what stops the zeros of 10.00 from being cut to "1".
    std::string v = fmt::format("{:.2f}", s[i]);
    while (!v.empty() && v.back() == '0') v.pop_back();
    if (!v.empty() && v.back() == '.') v.pop_back();
    if (v.empty() || v == "-") v = "0";
    if (i) out += ' ';
    out += v;
  }
  return out;
}

Plugin::Plugin(Config cfg) : cfg_(std::move(cfg)) {}

pluginhost::Lifecycle Plugin::Lifecycle() {
  return {.Start =
              [this](const base::Context&) {
                // Must be cleared before apply, which returns at once while it is set. The apply
                // then publishes choices made while stopped, as these are still stored.
                stopped_ = false;
                apply();
                return base::Ok();
              },
          .Stop =
              [this](const base::Context&) {
                stopped_ = true;
                return base::Ok();
              }};
}

bool Plugin::switchOn(std::string_view key) { return cfg_.Switches && cfg_.Switches->Bool(key); }

void Plugin::setSwitch(std::string_view key, bool on) {
  if (cfg_.Switches) cfg_.Switches->SetBool(key, on);
}

void Plugin::used() {
  if (cfg_.OnUse) cfg_.OnUse();
}

bool Plugin::isFactory(std::string_view uid) const {
  // The manual curve counts as a factory entry even if the list lacks it, which makes Rename and
  // Delete refuse it with ErrReadOnly.
  if (uid == kManual) return true;
  for (const dsp::Preset& p : cfg_.Factory) {
    if (p.UID == uid) return true;
  }
  return false;
}

std::optional<::sonavel::catalog::Station> Plugin::station() {
  // A local genre hides the catalog station, so while it is set there is no station to assign a
  // preset to.
  if (local_.load() || !cfg_.Station) return std::nullopt;
  return cfg_.Station();
}

std::vector<dsp::Preset> Plugin::custom() {
  std::vector<dsp::Preset> out;
  if (!cfg_.Presets) return out;
  for (const library::EQPreset& p : cfg_.Presets->EQPresets()) out.push_back(FromLibrary(p));
  return out;
}

// Looks in a fixed order: the manual curve, the factory list, then the library presets, so a
// factory UID wins over an equal library ID. The caller holds mu_, since manual_ is read.
std::optional<dsp::Settings> Plugin::settingsOfLocked(std::string_view uid) {
  if (uid == kManual) return manual_;
  for (const dsp::Preset& p : cfg_.Factory) {
    if (p.UID == uid) return p.Settings;
  }
  for (const dsp::Preset& p : custom()) {
    if (p.UID == uid) return p.Settings;
  }
  return std::nullopt;
}

std::string Plugin::assignedLocked(std::string_view stationID) {
  if (!cfg_.Assign || stationID.empty()) return "";
  std::string ref = cfg_.Assign->StationPreset(stationID);
  if (ref.empty()) return "";
  std::string uid = ref.starts_with(kFactoryRef) ? ref.substr(kFactoryRef.size()) : ref;
  // A reference to a preset that no longer exists counts as no assignment, so effectiveLocked goes
  // on to the genre.
  if (uid == kManual || !settingsOfLocked(uid)) return "";
  return uid;
}

// With eqAuto on, no assignment and the genre "Jazz", matchGenre returns "9", which replaces
// current_ for this call without changing it. If nothing matches, current_ stands.
std::pair<std::string, dsp::Settings> Plugin::effectiveLocked() {
  std::string name = current_;
  if (switchOn(kSwitchAuto)) {
    if (std::optional<::sonavel::catalog::Station> st = station()) {
      std::string assigned = assignedLocked(st->ID);
      if (!assigned.empty()) {
        name = assigned;
      } else if (std::string genre = GenrePreset(*st); !genre.empty()) {
        name = genre;
      }
    } else if (std::shared_ptr<const localTrack> local = local_.load()) {
      if (std::string genre = GenrePresetForGenre(local->genre); !genre.empty()) name = genre;
    }
  }
  std::optional<dsp::Settings> s = settingsOfLocked(name);
  return {name, s ? *s : manual_};
}

void Plugin::apply() {
  if (stopped_.load()) return;
  dsp::Settings settings;
  {
    // The lock covers the reading only, so Publish runs without mu_.
    std::scoped_lock lock(mu_);
    settings = effectiveLocked().second;
  }
  bool enabled = switchOn(kSwitchEnabled);
  if (cfg_.Port)
    cfg_.Port->Publish({.Settings = settings, .Enabled = enabled, .AutoHeadroom = true});
}

void Plugin::save(std::string_view key, std::string_view value) {
  if (!cfg_.Store) return;
  if (base::Result<void> r = cfg_.Store->SetSetting(key, value); !r && cfg_.OnError) {
    cfg_.OnError(r.error());
  }
}

void Plugin::Load() {
  std::map<std::string, std::string> stored;
  if (cfg_.Store) stored = cfg_.Store->Settings();
  {
    std::scoped_lock lock(mu_);
    if (auto it = stored.find(std::string(kKeyManual)); it != stored.end()) {
      if (std::optional<dsp::Settings> s = parseSettings(it->second)) manual_ = *s;
    }
    if (auto it = stored.find(std::string(kKeyCurrent)); it != stored.end()) {
      // A selection whose preset is gone is ignored, and current_ keeps its value.
      if (!it->second.empty() && settingsOfLocked(it->second)) current_ = it->second;
    }
  }
  apply();
}

void Plugin::StationChanged() {
  if (switchOn(kSwitchAuto)) apply();
}

void Plugin::SetPlayingGenre(std::string_view genre) {
  local_.store(std::make_shared<const localTrack>(localTrack{std::string(genre)}));
  if (switchOn(kSwitchAuto)) apply();
}

void Plugin::ClearPlayingGenre() {
  std::shared_ptr<const localTrack> was = local_.exchange(nullptr);
  if (was && switchOn(kSwitchAuto)) apply();
}

void Plugin::SetEnabled(bool on) {
  setSwitch(kSwitchEnabled, on);
  apply();
  used();
}

void Plugin::SetAuto(bool on) {
  setSwitch(kSwitchAuto, on);
  apply();
  used();
}

void Plugin::SelectPreset(std::string_view uid) {
  {
    std::scoped_lock lock(mu_);
    // An unknown UID ends here, before anything is stored, switched or reported as used.
    if (!settingsOfLocked(uid)) return;
    current_ = std::string(uid);
  }
  save(kKeyCurrent, uid);
  setSwitch(kSwitchAuto, false);
  apply();
  used();
}

void Plugin::SetBand(int index, float gain) {
  if (index < 0 || index > 8) return;
  std::string text;
  {
    std::scoped_lock lock(mu_);
    // A move while a preset is in force starts from that preset.
    dsp::Settings s = effectiveLocked().second;
    // Gain 15 at index 3 is stored as 12 by the clamp below, which also brings the values taken
    // over from the preset into range.
    s[static_cast<size_t>(index)] = gain;
    for (float& v : s) v = clamp(v);
    manual_ = s;
    current_ = std::string(kManual);
    text = formatSettings(s);
  }
  // Saved before eq.current, so eq.current does not name the manual curve before its values are
  // stored.
  save(kKeyManual, text);
  save(kKeyCurrent, kManual);
  setSwitch(kSwitchAuto, false);
  apply();
  used();
}

equalizer::Model Plugin::Model() {
  std::scoped_lock lock(mu_);
  equalizer::Model m;
  auto [name, settings] = effectiveLocked();
  bool autoMode = switchOn(kSwitchAuto);
  m.State = {.Current = current_, .Enabled = switchOn(kSwitchEnabled), .AutoMode = autoMode};
  // In automatic mode the preset in force is shown, not the stored selection.
  if (autoMode) m.State.Current = name;
  m.Settings = settings;
  for (const dsp::Preset& p : cfg_.Factory) {
    if (p.UID == kManual) {
      m.Presets.push_back({.UID = p.UID, .Name = "", .Editable = true, .Settings = manual_});
    } else {
      m.Presets.push_back(p);
    }
  }
  for (dsp::Preset& p : custom()) m.Presets.push_back(std::move(p));
  if (std::optional<::sonavel::catalog::Station> st = station()) {
    m.Station = st->Name;
    m.StationID = st->ID;
    m.StationPreset = assignedLocked(st->ID);
  }
  return m;
}

base::Result<std::string> Plugin::SaveAs(std::string_view name) {
  SONAVEL_ASSIGN_OR_RETURN(std::string trimmed, validName(name));
  if (!cfg_.Editor) return ErrStoreUnavailable;
  dsp::Settings s;
  {
    std::scoped_lock lock(mu_);
    s = effectiveLocked().second;
  }
  library::EQPreset p{.Name = trimmed, .PreampDB = s[0]};
  for (size_t i = 0; i < p.GainsDB.size(); ++i) p.GainsDB[i] = s[i + 1];
  // mu_ is not held during the store call, and current_ is set from the ID in the saved preset, as
  // p goes in without one.
  SONAVEL_ASSIGN_OR_RETURN(library::EQPreset saved, cfg_.Editor->SaveEQPreset(p));
  {
    std::scoped_lock lock(mu_);
    current_ = saved.ID;
  }
  save(kKeyCurrent, saved.ID);
  setSwitch(kSwitchAuto, false);
  apply();
  used();
  return saved.ID;
}

base::Result<void> Plugin::Rename(std::string_view uid, std::string_view name) {
  bool readOnly = isFactory(uid);
  std::optional<library::EQPreset> found;
  if (!readOnly && cfg_.Presets) {
    std::scoped_lock lock(mu_);
    for (const library::EQPreset& p : cfg_.Presets->EQPresets()) {
      if (p.ID == uid) found = p;  // the last one listed with it
    }
  }
  // The order of the checks decides the error: a factory UID gives ErrReadOnly even with a bad
  // name, and a bad name wins over an unknown UID.
  if (readOnly) return ErrReadOnly;
  SONAVEL_ASSIGN_OR_RETURN(std::string trimmed, validName(name));
  if (!cfg_.Editor) return ErrStoreUnavailable;
  if (!found) return ErrInvalidArgument;
  found->Name = trimmed;
  SONAVEL_RETURN_IF_ERROR(cfg_.Editor->SaveEQPreset(*found));
  used();
  return base::Ok();
}

base::Result<void> Plugin::Delete(std::string_view uid) {
  std::optional<dsp::Settings> settings;
  {
    std::scoped_lock lock(mu_);
    if (isFactory(uid)) return ErrReadOnly;
    // Read before the deletion, as the preset can't be looked up afterwards.
    settings = settingsOfLocked(uid);
  }
  if (!settings) return ErrInvalidArgument;
  if (!cfg_.Editor) return ErrStoreUnavailable;
  SONAVEL_RETURN_IF_ERROR(cfg_.Editor->DeleteEQPreset(uid));
  std::optional<std::string> manualText;
  {
    std::scoped_lock lock(mu_);
    // Checked anew, since another preset may have been selected while the lock was given up.
    if (current_ == uid) {
      // The sound stays: the deleted preset's curve becomes the manual one.
      manual_ = *settings;
      current_ = std::string(kManual);
      manualText = formatSettings(manual_);
    }
  }
  if (manualText) {
    save(kKeyManual, *manualText);
    save(kKeyCurrent, kManual);
  }
  apply();
  used();
  return base::Ok();
}

// Accepts only the ID of the station current at this moment, so a call prepared for an earlier
// station fails with ErrStaleStation, as does a call while a local genre is set.
base::Result<void> Plugin::checkStation(std::string_view stationID) {
  std::optional<::sonavel::catalog::Station> st = station();
  if (!st || stationID.empty() || st->ID != stationID) return ErrStaleStation;
  return base::Ok();
}

base::Result<void> Plugin::AssignStation(std::string_view stationID, std::string_view uid) {
  if (!cfg_.Assign) return ErrStoreUnavailable;
  SONAVEL_RETURN_IF_ERROR(checkStation(stationID));
  bool valid, factory;
  {
    std::scoped_lock lock(mu_);
    valid = uid != kManual && settingsOfLocked(uid).has_value();
    factory = isFactory(uid);
  }
  if (!valid) return ErrInvalidArgument;
  // Factory UID "14" is stored as "eqf:14" and a library ID as it is; assignedLocked cuts the
  // prefix off again.
  std::string ref = factory ? std::string(kFactoryRef) + std::string(uid) : std::string(uid);
  SONAVEL_RETURN_IF_ERROR(cfg_.Assign->SetStationPreset(stationID, ref));
  // An assignment takes effect only in automatic mode.
  setSwitch(kSwitchAuto, true);
  apply();
  used();
  return base::Ok();
}

base::Result<void> Plugin::ClearStation(std::string_view stationID) {
  if (!cfg_.Assign) return ErrStoreUnavailable;
  SONAVEL_RETURN_IF_ERROR(checkStation(stationID));
  // An empty reference is read by assignedLocked as no assignment. eqAuto is left as it was, so
  // with it on the genre can take over.
  SONAVEL_RETURN_IF_ERROR(cfg_.Assign->SetStationPreset(stationID, ""));
  apply();
  used();
  return base::Ok();
}

std::string Plugin::GenrePreset(const ::sonavel::catalog::Station& station) const {
  // Categories count like genre words, so a word in both counts twice: genre "Rock" with the
  // categories "Rock" and "Pop" gives "16" two matches against one for "14".
  std::string text = station.Genre;
  text += ' ';
  for (size_t i = 0; i < station.Categories.size(); ++i) {
    if (i) text += ' ';
    text += station.Categories[i];
  }
  return matchGenre(genreWords(text));
}

// Joins split spellings first: "Drum & Bass / Hip Hop" becomes jungle and hiphop, one match each
// for "7" and "8", and "7" wins as the earlier row.
std::string Plugin::GenrePresetForGenre(std::string_view genre) const {
  return matchGenre(joinGenreAliases(genreWords(genre)));
}

}  // namespace sonavel::plugins::equalizer
