// Searchable pickers: choose one option of a long list (countries,
// languages, filter values) by typing. Options carry folded search keys; a
// query is folded the same way and each option ranks by its best key: a key
// that starts with the query (0) beats one with a word that does (1), which
// beats one that merely contains it (2).
//
//   std::vector<ui::pickOption> opts = ...;            // keys from ui::foldedKeys
//   auto hits = ui::searchOptions(opts, "new");        // New Zealand, Papua New Guinea, Renewal
//   ui::searchSel& sel = pickers["pick:country"];      // kept by the caller across frames
//   auto [code, chosen] = ui::searchSelect(c, sel, "pick:country", "Country", current, 180,
//                                          opts, pal);
//
// UI thread only (searchSelect); the rest are pure functions.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/ui/ctx.h"
#include "ui/palette.h"

namespace sonavel::ui {

struct pickOption {
  std::string code;   // returned when chosen
  std::string label;  // shown, and the current-value text
  std::string secondary;
  std::vector<std::string> keys;  // folded (foldedKeys)
};

struct hit {
  pickOption o;
  int rank = 0;
};

// The shell's ranking: (every option's keys, raw query) → matching option
// indices in rank order.
using OptionMatcher =
    std::function<std::vector<int>(const std::vector<std::vector<std::string>>&, std::string_view)>;

// One picker's state, kept by the caller across frames.
struct searchSel {
  std::string text;
  bool focused = false;
  bool isOpen = false;
  OptionMatcher match;
};

// fold, then white space runs collapsed to single spaces, ends trimmed.
std::string foldQuery(std::string_view s);
// Each text folded; empty and repeated results dropped; order kept.
std::vector<std::string> foldedKeys(const std::vector<std::string>& texts);
// 0 prefix, 1 word prefix, 2 substring, −1 no match.
int matchRank(std::string_view key, std::string_view q);
// The matching options in rank order (stable); all of them for a blank query.
std::vector<pickOption> searchOptions(const std::vector<pickOption>& options,
                                      std::string_view query);

// The picker widget. Returns the chosen code and true in the frame the user
// chooses an option; else an empty code and false.
std::pair<std::string, bool> searchSelect(framework::ui::Ctx& c, searchSel& sel,
                                          std::string_view key, std::string_view label,
                                          std::string_view current, float width,
                                          const std::vector<pickOption>& options, const Palette& p);

// The identifier of the "No matches" row: a zero byte and "nomatch".
inline const std::string kNoMatchID = std::string(1, '\0') + "nomatch";

}  // namespace sonavel::ui
