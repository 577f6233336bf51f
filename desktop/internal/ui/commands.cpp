// The panel's operations that wrap commands: play and pause, retry, toast
// closing and favourite removal, each through the best capability cmd offers.
#include "ui/commands.h"

#include "ui/messages.h"
#include "ui/panel.h"
#include "ui/screens.h"

namespace sonavel::ui {

void Panel::toggle(uint64_t gen) {
  if (model) {
    app::Model m = model();
    lanStandIn(m);
    if (screens->lanChannelToggle(*this, m)) return;
  }
  if (auto* g = ask<genToggler>(cmd)) {
    g->ToggleAt(gen);
  } else if (cmd) {
    cmd->Toggle();
  }
}

void Panel::retry(uint64_t gen) {
  if (auto* g = ask<genRetrier>(cmd)) {
    g->RetryAt(gen);
  } else if (auto* r = ask<retrier>(cmd)) {
    r->Retry();
  } else if (cmd) {
    cmd->Toggle();
  }
}

std::function<void()> Panel::toastClosed(const std::string& id) {
  if (!ask<toastCloser>(cmd)) return {};
  return [this, id] {
    // Asked again when the toast goes: the shell may have changed since.
    if (auto* t = ask<toastCloser>(cmd)) t->ToastClosed(id);
  };
}

void Panel::removeOrToggle(const frame& f, const std::string& id, bool favorite) {
  auto* remover = ask<favoriteRemover>(cmd);
  if (!favorite || !remover) {
    if (cmd) cmd->ToggleFavorite(id);
    // Said as the removal's toast is, which a star turned on has none of.
    if (cmd) f.c.Announce(f.s.t(favorite ? "toastRemoved" : "toastAdded"));
    return;
  }
  remover->RemoveFavorite(id);
  if (!ask<favoriteRestorer>(cmd)) return;
  tk::ToastSpec t;
  t.key = "unfav";
  t.title = std::string(f.s.t("toastRemoved"));
  t.actionLabel = std::string(f.s.t("undo"));
  t.action = [this, id] {
    if (auto* r = ask<favoriteRestorer>(cmd)) r->UndoRemoveFavorite(id);
  };
  t.onClose = toastClosed("unfav");
  t.closeLabel = std::string(f.s.t("close"));
  f.c.Toast(std::move(t));
}

}  // namespace sonavel::ui
