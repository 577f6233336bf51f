/*
 * Turns a missing component into an error with a text, a code and a wrapped cause, and pulls a
 * time-zone name out of a setting or a file path. ZoneFromTZ hands paths to ZoneFromPath, and both
 * pass their candidate through ValidZoneName, so a non-empty answer has met its rules. A rejected
 * name comes back as an empty string, not as an error.
 */
#include "platform/platform.h"

#include "base/unicode/props.h"

namespace sonavel::platform {

std::string_view String(Container c) noexcept {
  switch (c) {
    case Container::kADTS:
      return "ADTS";
    case Container::kLOAS:
      return "LOAS";
  }
  // Reached by a value cast from an integer outside the enumerators.
  return "unknown";
}

std::string ComponentMissingError::Text() const {
  std::string t = "platform: missing " + Component;
  if (Cause) t += ": " + Cause.Text();
  return t;
}

bool ComponentMissingError::IsCodec() const noexcept {
  return Component == "AAC decoder" || Component == "Media Feature Pack";
}

std::string_view ComponentMissingError::Code() const noexcept {
  return IsCodec() ? "codec_missing" : "component_missing";
}

base::Error ComponentMissingError::Unwrap() const {
  if (!IsCodec()) return Cause;
  // One link holding both, so the chain keeps the cause and the codec mark.
  return base::Error::Wrapping(Cause ? Cause.Text() : std::string(ErrCodecMissing.Text()),
                               {Cause, ErrCodecMissing});
}

base::Error MissingComponent(ComponentMissingError e) { return base::Error::Of(std::move(e)); }

bool ValidZoneName(std::string_view name) noexcept {
  if (name.empty() || name.size() > 64) return false;
  size_t start = 0;
  while (true) {
    size_t end = name.find('/', start);
    // For "Asia/Tokyo" the parts are [0, 4) and then everything from 5. A trailing "/" leaves an
    // empty last part, which the next check rejects.
    std::string_view part = name.substr(start, end == std::string_view::npos ? end : end - start);
    if (part.empty() || part == "." || part == "..") return false;
    for (char c : part) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '_' || c == '-' || c == '+' || c == '.';
      if (!ok) return false;
    }
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

std::string ZoneFromPath(std::string_view path) {
  constexpr std::string_view kMark = "zoneinfo/";
  size_t at = path.rfind(kMark);
  if (at == std::string_view::npos) return "";
  std::string_view rest = path.substr(at + kMark.size());
  if (rest.starts_with("posix/")) rest.remove_prefix(6);
  if (rest.starts_with("right/")) rest.remove_prefix(6);
  return ValidZoneName(rest) ? std::string(rest) : "";
}

std::string ZoneFromTZ(std::string_view tz) {
  std::string_view v = base::unicode::TrimWhiteSpace(tz);
  if (v.starts_with(':')) v.remove_prefix(1);
  // Any leading "." means a path, so "../x" goes to ZoneFromPath, has no "zoneinfo/" in it and
  // gives "".
  if (v.starts_with('/') || v.starts_with('.')) return ZoneFromPath(v);
  return ValidZoneName(v) ? std::string(v) : "";
}

}  // namespace sonavel::platform
