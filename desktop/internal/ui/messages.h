// Keyed messages and message maps: the texts the interface addresses by a
// key rather than writing them at the call site.
//
//   s.t("toastAdded")                           // "Added to favorites", in s's language
//   ui::errorKey(playback::ErrorKind::kForbidden)   // "http_4xx"
//   const ui::uxMsg& m = s.x().ux.at("geo");    // Short, Detail, Action
//   s.x().component("AAC decoder")              // "Декодер AAC" in Russian
//   ui::accountSyncProblem(3).in(s)             // "Sync is paused. …"
//
// The tables are built once at package start and read-only afterwards; every
// function may run on any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "playback/types.h"
#include "ui/texts.h"

namespace sonavel::ui {

// One keyed message in the four languages.
struct msg {
  std::string_view en, ru, ko, zh;
};

// The keyed message table (70 identifiers), in a fixed order.
struct keyedMsg {
  std::string_view id;
  msg m;
};
std::span<const keyedMsg> msgs();
// The message of an identifier; an empty message for an unknown one.
const msg& msgOf(std::string_view id);

// The error key of a playback error kind: timeout → timeout, network →
// offline, forbidden and notFound → http_4xx, server → unknown, format →
// unsupported_format; none → "".
std::string_view errorKey(playback::ErrorKind kind);

// The system component key of a component's English display name: "AAC
// decoder" → aac, "AppIndicator" → indicator, "Secret Service" → secrets,
// "Media Feature Pack" → mfp, "Global shortcuts portal" → shortcuts; any
// other name → "" (no key).
std::string_view sysKey(std::string_view component);

// The welcome tagline of the record's language; the record's `welcomeSub`
// when the tagline map has none.
std::string welcomeSubtitle(const strs& s);

// Account-sync problem texts by `AccountSyncProblem` (1 to 5); an empty pair
// for any other value.
i18n accountSyncProblem(int problem);

// Discover shelf title templates "T1" to "T10"; an empty pair for any other
// key. Korean and Chinese come from the translation maps (`in`).
i18n discoverTitle(std::string_view key);

// ---- the records (built at package start, read through stringsFor) ----
const strs& stringsEn();
const strs& stringsRu();
const strs& stringsKo();
const strs& stringsZh();
const xstrs& xstrsEn();
const xstrs& xstrsRu();
const xstrs& xstrsKo();
const xstrs& xstrsZh();

}  // namespace sonavel::ui
