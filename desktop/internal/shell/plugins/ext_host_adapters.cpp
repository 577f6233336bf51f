/*
 * Joins one ExternalHost to the plugin windows and the visualizer. Two thin adapters forward calls
 * from those sides to the host, and newExtDesktop builds both, plugs them into the ports and
 * constructs the extDesktop over them. Notifications run the other way, through callbacks set on
 * the host and cleared again when the bundle that owns everything is destroyed.
 */
#include "shell/plugins/ext_host_adapters.h"

#include "shell/extui/ext_ui.h"

namespace sonavel::shell {

namespace {

class hostWindows final : public extWindowHost {
 public:
  explicit hostWindows(std::shared_ptr<ExternalHost> h) : h_(std::move(h)) {}
  bool PackageOn(const std::string& pkg) override { return h_->PackageOn(pkg); }
  base::Result<void> PostWindow(const std::string& pkg, bool open) override {
    return h_->PostWindow(pkg, open);
  }
  base::Result<void> UIAction(std::string_view pkg, std::string_view view, uint64_t epoch,
                              uint64_t rev, std::string_view target, std::string_view action,
                              std::string_view value) override {
    return h_->UIAction(pkg, view, epoch, rev, target, action, value);
  }
  std::vector<ExtView> Views() override {
    // The cast yields null both when there is no UI data and when it is not an extUI, the type
    // newExtUIData makes. The local shared_ptr keeps the store alive during the call.
    auto ui = std::dynamic_pointer_cast<extUI>(h_->UIData());
    return ui ? ui->Views() : std::vector<ExtView>{};
  }
  std::optional<ExtWindow> Window(const std::string& pkg) override { return h_->Window(pkg); }
  std::vector<ExtWindow> WindowItems() override { return h_->WindowItems(); }

 private:
  const std::shared_ptr<ExternalHost> h_;
};

// Implements two interfaces on one object, so code holding the visualHost pointer can reach the
// retry with a dynamic_cast.
class hostVisuals final : public visualHost, public visualRetryHelper {
 public:
  explicit hostVisuals(std::shared_ptr<ExternalHost> h) : h_(std::move(h)) {}
  base::Result<void> DisableVisual(const std::string& pkg) override {
    return h_->DisableVisual(pkg);
  }
  void SetVisualProvider(const std::string& pkg, const std::string& provider) override {
    h_->SetVisualProvider(pkg, provider);
  }
  std::vector<std::string> VisualPackages() override { return h_->VisualPackages(); }
  std::optional<std::vector<std::string>> VisualProviders(const std::string& pkg) override {
    return h_->VisualProviders(pkg);
  }
  std::shared_ptr<visualRouter> VisualRouter(const std::string& pkg) override {
    return h_->VisualRouter(pkg);
  }
  void RetryVisualHelper(const std::string& pkg) override { h_->RetryVisualHelper(pkg); }

 private:
  const std::shared_ptr<ExternalHost> h_;
};

// The desktop side with the adapters it points at.
struct boundDesktop {
  std::shared_ptr<ExternalHost> host;
  std::unique_ptr<extWindowHost> windows;
  std::unique_ptr<visualHost> visuals;
  // Declared last so that it is destroyed first, while the adapters its ports point at still
  // exist.
  std::optional<extDesktop> ed;
  // The host no longer calls into the desktop side once it is gone.
  ~boundDesktop() {
    // The destructor body runs before any member is destroyed, so the callbacks are replaced with
    // empty ones while ed is still intact.
    host->SetUIDataChanged({});
    host->SetPackagesChanged({});
    host->SetVisualSink({});
    host->SetVisualChanged({});
  }
};

}  // namespace

std::shared_ptr<extUIData> newExtUIData(std::function<void()> changed) {
  return std::make_shared<extUI>(std::move(changed));
}

std::unique_ptr<extWindowHost> extWindowHostOf(std::shared_ptr<ExternalHost> host) {
  return std::make_unique<hostWindows>(std::move(host));
}

std::unique_ptr<visualHost> visualHostOf(std::shared_ptr<ExternalHost> host) {
  return std::make_unique<hostVisuals>(std::move(host));
}

std::shared_ptr<extDesktop> newExtDesktop(std::shared_ptr<ExternalHost> host, extDesktopPorts p) {
  auto b = std::make_shared<boundDesktop>();
  // Set first because the destructor dereferences host, even if a later step here throws.
  b->host = host;
  b->windows = extWindowHostOf(host);
  b->visuals = visualHostOf(host);
  p.Windows = b->windows.get();
  p.Visuals = b->visuals.get();
  p.SetPackagesChanged = [host](std::function<void()> fn) { host->SetPackagesChanged(fn); };
  p.SetVisualSink = [host](visualSinkFunc fn) { host->SetVisualSink(fn); };
  p.SetVisualChanged = [host](std::function<void()> fn) { host->SetVisualChanged(fn); };
  b->ed.emplace(std::move(p));
  // Installed only once ed exists. The capture is a raw pointer because an owning one would form a
  // cycle: host, callback, bundle, host.
  host->SetUIDataChanged([ed = &*b->ed] { ed->uiDataChanged(); });
  // Aliasing shared_ptr: it points at ed but shares ownership of the whole bundle, so the last
  // release runs ~boundDesktop.
  return {b, &*b->ed};
}

}  // namespace sonavel::shell
