/*
 * Turns bad input and missing features into errors that callers can match by identity. Text checks
 * stop at the first broken rule, and CheckKey prefixes its words with the part at fault. The
 * secret check tests size alone, and the default account listing refuses, so a store overrides it
 * to offer one.
 */
#include "platform/secrets/secrets.h"

#include <fmt/format.h>

#include "base/utf8.h"

namespace sonavel::platform::secrets {
namespace {

// The words of the first rule the part breaks; empty when it passes.
std::string CheckPart(std::string_view part) {
  if (part.empty()) return "is empty";
  // The length test comes first, so an oversized text is refused without a scan of its bytes.
  if (part.size() > kMaxKeyBytes) return fmt::format("is longer than {} bytes", kMaxKeyBytes);
  if (!base::utf8::Valid(part)) return "is not UTF-8";
  // The char is read as unsigned: as a signed value, a byte from 0x80 up would be negative and
  // fall below 0x20.
  for (unsigned char c : part) {
    if (c < 0x20 || c == 0x7F) return "contains a control character";
  }
  return "";
}

}  // namespace

base::Result<std::vector<std::string>> Store::Accounts(std::string_view) {
  return base::Error(ErrUnsupported);
}

base::Result<void> CheckKey(std::string_view service, std::string_view account) {
  if (std::string why = CheckPart(service); !why.empty()) {
    return base::Errorf("{}: service {}", ErrInvalidInput, why);
  }
  if (service.find('/') != std::string_view::npos) {
    return base::Errorf("{}: service contains '/'", ErrInvalidInput);
  }
  if (std::string why = CheckPart(account); !why.empty()) {
    return base::Errorf("{}: account {}", ErrInvalidInput, why);
  }
  return base::Ok();
}

base::Result<void> CheckSecret(std::span<const uint8_t> secret) {
  if (secret.empty()) return base::Errorf("{}: empty secret", ErrInvalidInput);
  if (secret.size() > kMaxSecretBytes) {
    return base::Errorf("{}: secret is longer than {} bytes", ErrInvalidInput, kMaxSecretBytes);
  }
  return base::Ok();
}

base::Error Unavailable(base::Error cause) {
  if (!cause) return ErrUnavailable;
  return base::Errorf("{}: {}", ErrUnavailable, cause);
}

}  // namespace sonavel::platform::secrets
