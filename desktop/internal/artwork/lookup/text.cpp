/*
 * Binds the TextMatch interface to the metadata text functions and hands out one shared instance.
 */
#include "artwork/lookup/text.h"

#include "metadata/text/text.h"

namespace sonavel::artwork::lookup {

namespace {

// Stream input's title vocabulary.
class StreamTitles final : public TextMatch {
 public:
  std::string MatchKey(std::string_view s) const override { return metadata::text::MatchKey(s); }
  double Similarity(std::string_view a, std::string_view b) const override {
    return metadata::text::Similarity(a, b);
  }
};

}  // namespace

const TextMatch& DefaultTextMatch() {
  // Created on first call; C++ makes that initialisation happen once even with concurrent callers.
  static const StreamTitles kDefault;
  return kDefault;
}

}  // namespace sonavel::artwork::lookup
