/*
 * Builds the cover address of a podcast show and reads the show key back out of one. Address tests
 * the feed address first and leaves the key to URL; URL and Key share one show-key test, so a key
 * that URL accepts comes back from Key unchanged.
 */
#include "podcover/podcover.h"

#include "base/unicode/case.h"
#include "base/url/url.h"
#include "contracts/account-sync/checks.h"
#include "contracts/podcasts/identity.h"

namespace sonavel::podcover {

namespace {

bool ShowKey(std::string_view key) { return !contracts::podcasts::ShowKeyForm(key).empty(); }

}  // namespace

std::string URL(std::string_view showKey) {
  if (!ShowKey(showKey)) return "";
  // The key's alphabet needs no escaping.
  return std::string(kServiceAPI) + "/v1/artwork/podcast?show=" + std::string(showKey);
}

std::string Address(std::string_view showKey, std::string_view feedAddress) {
  if (feedAddress.empty() || !contracts::accountsync::CheckStationURL(feedAddress)) return "";
  return URL(showKey);
}

std::optional<std::string> Key(std::string_view address) {
  auto u = base::url::Parse(address);
  if (!u || u->scheme != "https" || u->user || u->path != "/v1/artwork/podcast") return {};
  // An address ending in a bare "#" has an empty fragment, so the text itself is searched for the
  // sign too.
  if (!u->fragment.empty() || !u->rawFragment.empty() ||
      address.find('#') != std::string_view::npos)
    return {};
  auto service = base::url::Parse(kServiceAPI);
  if (!service || !base::unicode::EqualFold(u->host, service->host)) return {};
  auto q = base::url::ParseQuery(u->rawQuery);
  // Pairs are counted, not names, so a repeated "show" fails as well.
  if (!q || q->Pairs().size() != 1 || q->Pairs()[0].first != "show") return {};
  const std::string& key = q->Pairs()[0].second;
  if (!ShowKey(key)) return {};
  return key;
}

}  // namespace sonavel::podcover
