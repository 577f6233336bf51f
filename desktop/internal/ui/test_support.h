// Shared pieces of the ui component's tests: a recording command object,
// station and model builders, and a frame made inside a harness view.
#pragma once

#include <string>
#include <vector>

#include "app/model.h"
#include "catalog/station.h"
#include "framework/testkit/harness.h"
#include "ui/panel.h"
#include "ui/syscard.h"

namespace sonavel::ui::testsupport {

namespace testkit = framework::testkit;

// Records what the views ask of the shell.
class FakeCommands : public Commands {
 public:
  std::vector<std::string> calls;
  void MoveFavorite(const std::string& id, int i) override {
    calls.push_back("MoveFavorite " + id + " " + std::to_string(i));
  }
  void RecordSearch(const std::string& q) override { calls.push_back("RecordSearch " + q); }
  void Select(const std::string& id) override { calls.push_back("Select " + id); }
  void SetVolume(double) override { calls.push_back("SetVolume"); }
  void Toggle() override { calls.push_back("Toggle"); }
  void ToggleFavorite(const std::string& id) override { calls.push_back("ToggleFavorite " + id); }
  void ToggleMute() override { calls.push_back("ToggleMute"); }
};

class CheckingCommands : public FakeCommands, public systemChecker, public genRetrier {
 public:
  void CheckSystem() override { calls.push_back("CheckSystem"); }
  void RetryAt(uint64_t gen) override { calls.push_back("RetryAt " + std::to_string(gen)); }
};

inline catalog::Station Station(std::string id, std::string name, std::string genre = "jazz") {
  catalog::Station s;
  s.ID = std::move(id);
  s.Name = std::move(name);
  s.Genre = std::move(genre);
  return s;
}

// The frame of a test: the palette given, the text scale from the harness.
inline frame MakeFrame(tk::Ctx& c, const app::Model& m, const Palette& pal, bool list = false,
                       bool compact = false) {
  return frame{.c = c,
               .w = c.Width(),
               .m = m,
               .s = stringsFor(c.Language()),
               .pal = pal,
               .now = c.Now(),
               .k = textScale(c),
               .list = list,
               .compact = compact};
}

}  // namespace sonavel::ui::testsupport
