// libFuzzer target: what the account side reads from outside (the service's
// token answers, the stored session record, pasted links, typed addresses
// and PINs, labels from the service) must never crash, and what it accepts
// must have the forms it promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "account/client.h"
#include "account/internal.h"
#include "account/manager.h"
#include "base/utf8.h"

namespace {

using namespace sonavel::account;

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);

  for (bool required : {false, true}) {
    if (auto t = internal::parseTokens(s, required)) {
      Check(tokenPattern().FullMatch(t->AccessToken.Reveal()));
      Check(tokenPattern().FullMatch(t->RefreshToken.Reveal()));
      Check(t->AccessExpiresIn > 0);
      Check(t->AccountCode.empty() ? !required : codePattern().FullMatch(t->AccountCode));
    } else {
      Check(KindOf(t.error()) == KindBadResponse);
    }
  }
  if (auto sess = decodeSession(s)) {
    Check(devicePattern().FullMatch(sess->DeviceID));
    auto again = decodeSession(encodeSession(*sess));
    Check(again.has_value() && again->RefreshToken == sess->RefreshToken &&
          again->AccountCode == sess->AccountCode);
  }
  if (auto token = ParseLinkInput(s, "sonavel.example")) {
    Check(linkTokenPattern().FullMatch(*token));
  }
  std::string label = CleanLabel(s);
  Check(label.size() <= 64 && sonavel::base::utf8::Valid(label));
  Check(CutLabel(s).size() <= 64);
  if (auto email = NormalizeEmail(s)) Check(email->size() >= 3 && email->size() <= 254);
  if (auto pin = NormalizePIN(s)) Check(pin->size() == 6);
  internal::RefusalBody body = internal::ReadRefusalBody(s);
  (void)body;
  return 0;
}
