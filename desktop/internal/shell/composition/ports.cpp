/*
 * Carries plugin commands over to the Application, using its optional interfaces where it has
 * them. Each command casts the application to the interface it needs and either calls it or
 * returns an unsupported error; commands bound to a playback generation go through one shared
 * template that can fall back to the model. Station stepping works out its target from a single
 * copy of the model and then selects it. The ports share ownership of the application, so it lives
 * at least as long as they do.
 */
#include "shell/composition/ports.h"

#include <fmt/format.h>

#include "contracts/stations/station_ref.h"
#include "playback/types.h"

namespace sonavel::shell::composition {

namespace {

namespace player = plugins::player;
namespace library = plugins::library;

// The generation check of the generation-bound player commands.
template <class Capability>
base::Result<void> At(Application& app, uint64_t gen, base::Error (Capability::*checked)(uint64_t),
                      void (Application::*plain)()) {
  // An application with the checked operation compares the generation itself, so the port passes
  // it on and does not look at the model.
  if (auto* c = dynamic_cast<Capability*>(&app)) {
    base::Error err = (c->*checked)(gen);
    if (!err) return base::Ok();
    if (base::Is(err, playback::ErrStaleGeneration)) {
      // Both errors are kept as causes, so base::Is finds either one. An error that is not about
      // staleness goes back unchanged below.
      return base::Error::Wrapping(
          fmt::format("{}: {}", player::ErrStaleGeneration.Text(), err.Text()),
          {base::Error(player::ErrStaleGeneration), err});
    }
    return err;
  }
  // With the model at 5, a call for 4 or for 6 is refused here and the plain operation is not
  // called.
  if (app.Model().Playback.Gen != gen) return player::ErrStaleGeneration;
  (app.*plain)();
  return base::Ok();
}

class playerPort final : public player::Port, public player::StationStepper {
 public:
  explicit playerPort(std::shared_ptr<Application> app) : app_(std::move(app)) {}

  base::Result<void> PauseIfPlaying() override {
    // A null cast means that the application lacks this optional interface; the other optional
    // commands test for theirs in the same way.
    auto* c = dynamic_cast<devicePauser*>(app_.get());
    if (!c) return player::ErrUnsupported;
    c->PauseIfPlaying();
    return base::Ok();
  }
  base::Result<void> RetryAt(uint64_t gen) override {
    return At<retryAt>(*app_, gen, &retryAt::RetryAt, &Application::Retry);
  }
  base::Result<void> Select(std::string_view id) override {
    auto* c = dynamic_cast<selector*>(app_.get());
    if (!c) return player::ErrUnsupported;
    c->Select(std::string(id));
    return base::Ok();
  }
  base::Result<void> SetSleepTimer(base::Duration d) override {
    auto* c = dynamic_cast<sleepTimer*>(app_.get());
    if (!c) return player::ErrUnsupported;
    c->SetSleepTimer(d);
    return base::Ok();
  }
  base::Result<void> SetVolume(double v) override {
    app_->SetVolume(v);
    return base::Ok();
  }
  base::Result<void> SkipToLiveAt(uint64_t gen) override {
    return At<skipToLiveAt>(*app_, gen, &skipToLiveAt::SkipToLiveAt, &Application::SkipToLive);
  }
  base::Result<void> Stop() override {
    app_->Stop();
    return base::Ok();
  }
  base::Result<void> ToggleAt(uint64_t gen) override {
    return At<toggleAt>(*app_, gen, &toggleAt::ToggleAt, &Application::Toggle);
  }
  base::Result<void> ToggleMute() override {
    app_->ToggleMute();
    return base::Ok();
  }

  base::Result<void> StepStation(int step) override {
    auto* sel = dynamic_cast<selector*>(app_.get());
    if (!sel) return player::ErrUnsupported;
    // The model has to stay in this local: favs is a view into it, and the id chosen below is a
    // reference into that view.
    app::Model m = app_->Model();
    const std::span<const std::string> favs = m.Favorites.Items();
    if (favs.empty() || step == 0) return base::Ok();
    const int64_t n = static_cast<int64_t>(favs.size());
    // Stays -1 without a current station, or when the current one is no favourite.
    int64_t pos = -1;
    if (m.Current) {
      for (int64_t i = 0; i < n; ++i) {
        if (favs[static_cast<size_t>(i)] == m.Current->ID) {
          pos = i;
          break;
        }
      }
    }
    // From outside the list only the sign of the step counts: +3 also goes to the first favourite.
    int64_t target = pos >= 0 ? pos + step : (step > 0 ? 0 : n - 1);
    // In C++ the remainder keeps the sign, hence the second one. With n = 3, pos = 1 and step = -5
    // the target is -4; -4 % 3 is -1, plus 3 is 2, the third favourite.
    const std::string& id = favs[static_cast<size_t>(((target % n) + n) % n)];
    // Selecting the current station again is avoided, as with a single favourite, where each step
    // lands on itself.
    if (m.Current && m.Current->ID == id) return base::Ok();
    sel->Select(id);
    return base::Ok();
  }

 private:
  const std::shared_ptr<Application> app_;
};

class libraryCommands final : public library::Commands, public library::CurrentFavoriteToggler {
 public:
  explicit libraryCommands(std::shared_ptr<Application> app) : app_(std::move(app)) {}

  base::Result<void> MoveFavorite(std::string_view id, int64_t index) override {
    auto* c = dynamic_cast<favoriteMover*>(app_.get());
    if (!c) return library::ErrUnsupported;
    c->MoveFavorite(std::string(id), static_cast<int>(index));
    return base::Ok();
  }
  base::Result<void> RecordSearch(std::string_view query) override {
    auto* c = dynamic_cast<searchRecorder*>(app_.get());
    if (!c) return library::ErrUnsupported;
    c->RecordSearch(std::string(query));
    return base::Ok();
  }
  base::Result<void> ToggleFavorite(std::string_view id) override {
    app_->ToggleFavorite(std::string(id));
    return base::Ok();
  }
  base::Result<void> ToggleCurrentFavorite() override {
    app::Model m = app_->Model();
    // Without a current station this is a success that does nothing.
    if (m.Current) app_->ToggleFavorite(m.Current->ID);
    return base::Ok();
  }

 private:
  const std::shared_ptr<Application> app_;
};

}  // namespace

std::shared_ptr<player::Port> NewPlayerPort(std::shared_ptr<Application> app) {
  // Callers see just the Port; stepping is reached by casting it to StationStepper.
  return std::make_shared<playerPort>(std::move(app));
}

std::shared_ptr<library::Commands> NewLibraryCommands(std::shared_ptr<Application> app) {
  return std::make_shared<libraryCommands>(std::move(app));
}

pluginhost::Value StationArgument(std::string_view stationID) {
  // The value holds the reference as JSON text: "cs_2k9" becomes
  // {"origin":"sonavel.custom","id":"cs_2k9"}.
  return pluginhost::StationRefValue(contracts::stations::MapStoredStationID(stationID).JSON());
}

}  // namespace sonavel::shell::composition
