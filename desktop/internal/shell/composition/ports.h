// The command ports: where the commands of the player and library plugins
// end. The player plugin knows nothing of the application; its Port is
// PlayerPort over the Application, and the library plugin's Commands are
// LibraryCommands over it. StationArgument turns a station identifier into
// the "station" argument of a registry command.
//
//   router.Invoke(ctx, facade, "playback.select",
//                 {{"station", composition::StationArgument("cs_2k9")}}, 0);
//   router.Invoke(ctx, facade, "playback.toggle", {}, adapter.Snapshot().Generation);
//
// Generation-bound commands (toggle, retry, go live): with the application's
// generation-checked operation its stale refusal becomes an error that is
// both player::ErrStaleGeneration and playback::ErrStaleGeneration by
// identity ("player: stale generation: playback: stale generation");
// without it the port compares the generation with the model's and answers
// player::ErrStaleGeneration itself. Either way the application is left
// untouched.
//
// Missing capabilities: Select, SetSleepTimer, PauseIfPlaying and
// StepStation fail with player::ErrUnsupported; MoveFavorite and
// RecordSearch with library::ErrUnsupported; nothing is called.
//
// Threads: the ports hold no state and take no lock; each call reads the
// model at most once and then calls the application.
#pragma once

#include <memory>
#include <string_view>

#include "pluginhost/plugin.h"
#include "plugins/library/library.h"
#include "plugins/player/player.h"
#include "shell/composition/application.h"

namespace sonavel::shell::composition {

// The player plugin's Port, with the optional StationStepper: +1 and -1
// step through the favourites, wrapping at both ends; the current station
// stays when the step lands on it; from a station that is no favourite a
// positive step goes to the first favourite, a negative one to the last.
std::shared_ptr<plugins::player::Port> NewPlayerPort(std::shared_ptr<Application> app);

// The library plugin's Commands, with the optional CurrentFavoriteToggler
// (the current station's favourite; nothing without a current station).
std::shared_ptr<plugins::library::Commands> NewLibraryCommands(std::shared_ptr<Application> app);

// The station-reference value of a stored identifier: origin
// "sonavel.custom" when it begins "cs_", else "sonavel.catalog".
pluginhost::Value StationArgument(std::string_view stationID);

}  // namespace sonavel::shell::composition
