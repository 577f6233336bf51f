// The panel's category commands: straight to the content bridges' category
// bridge, which runs the work on its own tasks.
#include <algorithm>

#include "shell/podcasts/categories.h"
#include "shell/panel_commands.h"

namespace sonavel::shell {

void PanelCommands::CloseCategory() {
  if (p_.categories) p_.categories->CloseCategory();
}

void PanelCommands::LoadCategories(const std::string& revision) {
  if (p_.categories) p_.categories->LoadCategories(revision);
}

void PanelCommands::LoadCategoryPodcasts(const std::string& id, const std::string& lang,
                                         bool more) {
  if (p_.categories) p_.categories->LoadCategoryPodcasts(id, lang, more);
}

void PanelCommands::MoreCategoryStations(const std::string& id, int64_t wanted) {
  if (p_.categories) p_.categories->MoreCategoryStations(id, size_t(std::max<int64_t>(wanted, 0)));
}

void PanelCommands::OpenCategory(const std::string& id, const std::string& country) {
  if (p_.categories) p_.categories->OpenCategory(id, country);
}

}  // namespace sonavel::shell
