// What the desktop services and their users share, whatever the system: the
// error of a missing desktop component with the advice that fixes it, the
// sample format and AAC framing of host decoders, the errors every host
// facility returns, and the validation of time-zone names.
//
//   return platform::MissingComponent({.Component = "AAC decoder",
//                                      .Hint = linux::AACHint(false, false, true, rel),
//                                      .Cause = err});
//   if (base::Is(err, platform::ErrCodecMissing)) ...     // a codec is missing
//   if (auto* m = base::As<platform::ComponentMissingError>(err)) show(m->Hint);
//
//   platform::ZoneFromTZ(" :Europe/Berlin ")                   // "Europe/Berlin"
//   platform::ZoneFromPath("/usr/share/zoneinfo/posix/Asia/Tokyo")  // "Asia/Tokyo"
//
// Nothing here talks to the system. Every function is pure; any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace sonavel::platform {

// A host facility that has no implementation on this system.
inline const base::ErrorId ErrUnsupported{"platform: not supported on this OS"};
// A call on a closed media session or decoder.
inline const base::ErrorId ErrClosed{"platform: closed"};
// A host decoder whose output format changed mid-stream.
inline const base::ErrorId ErrFormatChanged{"platform: format changed"};
// Never returned alone: an error holding a missing codec component matches it.
inline const base::ErrorId ErrCodecMissing{"codec_missing"};

// The sample format a host decoder delivers.
struct Format {
  int SampleRate = 0;  // samples per second per channel
  int Channels = 0;    // interleaved channels
  bool operator==(const Format&) const = default;
};

// The framing of an AAC stream.
enum class Container : int { kADTS = 1, kLOAS = 2 };
// "ADTS", "LOAS"; "unknown" for every other value, 0 included.
std::string_view String(Container c) noexcept;

// Advice that fixes a missing component on one system; every text may be
// empty. Shown to the user as it is.
struct InstallHint {
  std::string System;   // "Fedora", "Flatpak", a distribution's pretty name
  std::string Command;  // a command line to copy and run
  std::string Text;     // one sentence of advice
  bool VerifyInQA = false;
  bool NeedsRestart = false;
  bool operator==(const InstallHint&) const = default;
};

// A desktop component the program needs is missing. Travels inside a
// base::Error made by MissingComponent; read it back with
// base::As<ComponentMissingError>.
struct ComponentMissingError {
  std::string Component;  // "AAC decoder", "Secret Service", "Media Feature Pack"
  InstallHint Hint;
  base::Error Cause;  // what revealed the absence; may be empty

  // "platform: missing " + Component, then ": " + the cause's text.
  std::string Text() const;
  // "codec_missing" for a codec, else "component_missing"; the UI compares
  // with "codec_missing".
  std::string_view Code() const noexcept;
  // Component is exactly "AAC decoder" or "Media Feature Pack".
  bool IsCodec() const noexcept;
  // The link to what the error wraps: the cause, and ErrCodecMissing too
  // for a codec, so that `base::Is(err, ErrCodecMissing)` holds exactly for
  // missing codecs.
  base::Error Unwrap() const;
};

// The error carrying `e`.
base::Error MissingComponent(ComponentMissingError e);

// The zone name in the value of a TZ-style setting, or empty: trimmed, one
// leading ":" dropped, a path ("/…", "./…") read by ZoneFromPath, anything
// else kept when it is a valid zone name.
std::string ZoneFromTZ(std::string_view tz);
// The zone name after the last "zoneinfo/" of a path (a leading "posix/",
// then "right/", dropped), when it is a valid zone name; else empty.
std::string ZoneFromPath(std::string_view path);
// 1 to 64 bytes; "/"-separated parts that are non-empty, neither "." nor
// "..", and made of ASCII letters, digits, "_", "-", "+" and ".". No zone
// database is consulted.
bool ValidZoneName(std::string_view name) noexcept;

}  // namespace sonavel::platform
