// The program's application model (app::App) as every interface of
// application.h: the Adapter's Application with all command capabilities,
// and the catalog, search and discover views with all optional ones.
//
//   auto bridge = composition::NewAppBridge(*app);
//   SONAVEL_ASSIGN_OR_RETURN(auto adapter, composition::Adapter::New(bridge));
//   auto source = composition::NewSearchSource(bridge);
//
// Each method forwards to the App; the App must outlive the bridge and
// everything built over it. Threads: as the App's (any thread).
#pragma once

#include <memory>

#include "app/app.h"
#include "shell/composition/application.h"

namespace sonavel::shell::composition {

class AppBridge : public Application,
                  public toggleAt,
                  public retryAt,
                  public skipToLiveAt,
                  public selector,
                  public sleepTimer,
                  public devicePauser,
                  public favoriteMover,
                  public searchRecorder,
                  public SearchApp,
                  public DiscoverApp,
                  public catalogDatabase,
                  public facetReader,
                  public catalogBrowser,
                  public stationLookup,
                  public rowPreparer {
 public:
  // Model() is both Application's and SearchApp's.
  using Application::Model;
};

std::shared_ptr<AppBridge> NewAppBridge(app::App& app);

}  // namespace sonavel::shell::composition
