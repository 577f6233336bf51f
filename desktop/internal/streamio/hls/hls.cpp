#include "streamio/hls/hls.h"

#include <cctype>
#include <cmath>
#include <map>

#include "base/format.h"
#include "base/unicode/props.h"
#include "streamio/media/errors.h"
#include "streamio/media/text.h"
#include "streamio/playlist/playlist.h"

namespace sonavel::streamio::hls {

namespace {

constexpr size_t kMaxVariants = 100;
constexpr size_t kMaxSegments = 10000;
constexpr size_t kMaxCodecs = 8;
constexpr size_t kMaxAttrs = 64;

std::string_view Trim(std::string_view s) { return base::unicode::TrimWhiteSpace(s); }

std::optional<int64_t> Integer(std::string_view s, int64_t lo, int64_t hi) {
  s = Trim(s);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9' || v > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v < lo || v > hi) return std::nullopt;
  return v;
}

// A decimal number of seconds, 0 to 3600: digits with at most one point.
std::optional<double> Seconds(std::string_view s) {
  s = Trim(s);
  if (s.empty() || s.size() > 32 || s == ".") return std::nullopt;
  bool point = false;
  for (char c : s) {
    if (c == '.' && !point) {
      point = true;
    } else if (c < '0' || c > '9') {
      return std::nullopt;
    }
  }
  double v = std::strtod(std::string(s).c_str(), nullptr);
  if (v > 3600) return std::nullopt;
  return v;
}

std::map<std::string, std::string, std::less<>> ParseAttrs(std::string_view s) {
  std::map<std::string, std::string, std::less<>> out;
  while (!s.empty() && out.size() < kMaxAttrs) {
    size_t eq = s.find('=');
    if (eq == std::string_view::npos) break;
    std::string name(Trim(s.substr(0, eq)));
    s.remove_prefix(eq + 1);
    std::string_view value;
    if (!s.empty() && s[0] == '"') {
      size_t close = s.find('"', 1);
      value = s.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
      s = close == std::string_view::npos ? std::string_view() : s.substr(close + 1);
      size_t comma = s.find(',');
      s = comma == std::string_view::npos ? std::string_view() : s.substr(comma + 1);
    } else {
      size_t comma = s.find(',');
      value = s.substr(0, comma);
      s = comma == std::string_view::npos ? std::string_view() : s.substr(comma + 1);
    }
    out[name] = std::string(Trim(value));
  }
  return out;
}

std::vector<std::string> Codecs(std::string_view s) {
  std::vector<std::string> out;
  while (!s.empty() && out.size() < kMaxCodecs) {
    size_t comma = s.find(',');
    std::string_view c = Trim(s.substr(0, comma));
    if (!c.empty()) out.emplace_back(c);
    s = comma == std::string_view::npos ? std::string_view() : s.substr(comma + 1);
  }
  return out;
}

base::Error Bad(std::string_view tag) {
  return base::Errorf("{}: bad {}", media::ErrInvalidPlaylist, tag);
}

struct Pending {
  std::optional<Variant> variant;
  base::Duration duration{0};
  std::string title;
  bool discontinuity = false;
};

}  // namespace

base::Result<Playlist> ParseHLS(std::string_view data, const base::url::URL* base) {
  if (data.size() > playlist::kMaxDocument) return media::Derived(media::errDocumentTooLarge);
  SONAVEL_ASSIGN_OR_RETURN(auto lines, playlist::Lines(data));
  size_t i = 0;
  while (i < lines.size() && lines[i].empty()) ++i;
  if (i == lines.size() || lines[i] != "#EXTM3U") {
    return base::Errorf("{}: no #EXTM3U header", media::ErrInvalidPlaylist);
  }
  Playlist pl;
  Pending p;
  for (++i; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line.empty()) continue;
    size_t colon = line.find(':');
    std::string_view tag = line.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? "" : line.substr(colon + 1);
    if (tag == "#EXT-X-STREAM-INF") {
      auto attrs = ParseAttrs(value);
      Variant v;
      if (auto it = attrs.find("BANDWIDTH"); it != attrs.end()) {
        v.Bandwidth = Integer(it->second, 1, INT64_MAX).value_or(0);
      }
      if (auto it = attrs.find("CODECS"); it != attrs.end()) v.Codecs = Codecs(it->second);
      p.variant = std::move(v);
    } else if (tag == "#EXT-X-TARGETDURATION") {
      auto v = Integer(value, 1, 3600);
      if (!v) return Bad(tag);
      pl.TargetDuration = std::chrono::seconds(*v);
    } else if (tag == "#EXT-X-MEDIA-SEQUENCE") {
      auto v = Integer(value, 0, (int64_t{1} << 62) - 1);
      if (!v) return Bad(tag);
      pl.MediaSequence = *v;
    } else if (tag == "#EXTINF") {
      size_t comma = value.find(',');
      auto secs = Seconds(value.substr(0, comma));
      if (!secs) return Bad(tag);
      p.duration = std::chrono::milliseconds(std::llround(*secs * 1000));
      p.title =
          comma == std::string_view::npos ? "" : media::SanitizeTitle(value.substr(comma + 1));
    } else if (tag == "#EXT-X-DISCONTINUITY") {
      p.discontinuity = true;
    } else if (tag == "#EXT-X-ENDLIST") {
      pl.EndList = true;
    } else if (tag == "#EXT-X-KEY") {
      auto attrs = ParseAttrs(value);
      auto it = attrs.find("METHOD");
      std::string method = it == attrs.end() ? "" : it->second;
      if (method != "NONE") {
        return base::Errorf("{}: encrypted HLS ({})", media::ErrUnsupportedFormat,
                            base::S(method, 16));
      }
    } else if (tag == "#EXT-X-MAP") {
      return base::Errorf("{}: fMP4 HLS", media::ErrUnsupportedFormat);
    } else if (line[0] != '#') {
      if (auto u = playlist::ResolveRef(base, line)) {
        if (p.variant) {
          if (pl.Variants.size() < kMaxVariants) {
            p.variant->URL = *u;
            pl.Variants.push_back(std::move(*p.variant));
          }
        } else if (pl.Segments.size() < kMaxSegments) {
          pl.Segments.push_back({*u, 0, p.duration, p.title, p.discontinuity});
        }
      }
      p = Pending{};
    }
  }
  for (size_t k = 0; k < pl.Segments.size(); ++k) {
    pl.Segments[k].Seq = pl.MediaSequence + int64_t(k);
  }
  pl.Master = !pl.Variants.empty();
  if (pl.Master) {
    pl.Segments.clear();
    return pl;
  }
  if (pl.TargetDuration == base::Duration::zero()) return Bad("#EXT-X-TARGETDURATION");
  return pl;
}

CodecClass ClassOf(std::string_view codec) {
  std::string c(codec);
  for (char& ch : c) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (c == "mp4a.40.34" || c == "mp4a.6b" || c == "mp4a.69" || c == "mp3") return CodecClass::kMP3;
  if (c.starts_with("mp4a.40.") || c == "mp4a.66" || c == "mp4a.67" || c == "mp4a.68") {
    return CodecClass::kAAC;
  }
  for (std::string_view v :
       {"avc1", "avc3", "hvc1", "hev1", "vp09", "vp8", "av01", "mp4v", "dvh1", "dvhe"}) {
    if (c.starts_with(v)) return CodecClass::kVideo;
  }
  return CodecClass::kUnknown;
}

std::optional<Variant> SelectVariant(const std::vector<Variant>& variants,
                                     const std::function<bool(media::Format)>& accepts,
                                     int64_t maxBandwidth) {
  std::vector<const Variant*> groups[3];
  for (const Variant& v : variants) {
    if (v.Codecs.empty()) {
      groups[2].push_back(&v);
      continue;
    }
    bool video = false, audio = false, ok = true;
    for (const std::string& c : v.Codecs) {
      switch (ClassOf(c)) {
        case CodecClass::kVideo:
          video = true;
          break;
        case CodecClass::kMP3:
          audio = true;
          ok = ok && accepts(media::Format::kMP3);
          break;
        case CodecClass::kAAC:
          audio = true;
          ok = ok && accepts(media::Format::kAAC);
          break;
        case CodecClass::kUnknown:
          ok = false;
          break;
      }
    }
    if (!ok || !audio) continue;
    groups[video ? 1 : 0].push_back(&v);
  }
  for (const auto& g : groups) {
    if (g.empty()) continue;
    const Variant* best = nullptr;
    for (const Variant* v : g) {
      bool within = maxBandwidth <= 0 || v->Bandwidth <= maxBandwidth;
      if (within && (best == nullptr || v->Bandwidth > best->Bandwidth)) best = v;
    }
    if (best == nullptr) {
      for (const Variant* v : g) {
        if (best == nullptr || v->Bandwidth < best->Bandwidth) best = v;
      }
    }
    return *best;
  }
  return std::nullopt;
}

}  // namespace sonavel::streamio::hls
