// Identifiers and show keys of the neighbouring contracts.
#include "contracts/account-sync/checks.h"
#include "contracts/flakeid/flakeid.h"
#include "contracts/podcasts/identity.h"

namespace sonavel::contracts::accountsync {

bool validFlake(std::string_view prefix, std::string_view text) {
  return flakeid::Valid(prefix, text);
}

bool isShowKey(std::string_view key) { return !podcasts::ShowKeyForm(key).empty(); }

}  // namespace sonavel::contracts::accountsync
