#include "artwork/lookup/text.h"

#include <cctype>

#include "base/unicode/case.h"
#include "base/unicode/props.h"

namespace sonavel::artwork::lookup {

namespace {

// Stream input's title vocabulary is linked in here once that component
// offers it. Until then the comparison is deliberately narrow: keys are
// the trimmed, lower-cased texts with runs of blanks collapsed, and only
// equal keys are similar. That finds fewer covers, never wrong ones.
class ExactKeys final : public TextMatch {
 public:
  std::string MatchKey(std::string_view s) const override {
    std::string lower = base::unicode::ToLower(base::unicode::TrimWhiteSpace(s));
    std::string out;
    bool blank = false;
    for (char c : lower) {
      if (c == ' ' || c == '\t') {
        blank = true;
        continue;
      }
      if (blank && !out.empty()) out.push_back(' ');
      blank = false;
      out.push_back(c);
    }
    return out;
  }
  double Similarity(std::string_view a, std::string_view b) const override {
    std::string ka = MatchKey(a), kb = MatchKey(b);
    return !ka.empty() && ka == kb ? 1.0 : 0.0;
  }
};

}  // namespace

const TextMatch& DefaultTextMatch() {
  static const ExactKeys kDefault;
  return kDefault;
}

}  // namespace sonavel::artwork::lookup
