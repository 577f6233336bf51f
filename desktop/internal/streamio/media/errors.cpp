#include "streamio/media/errors.h"

#include <fmt/format.h>

namespace sonavel::streamio::media {

base::Error Derived(const base::ErrorId& d) {
  const base::ErrorId* base = nullptr;
  if (&d == &errUnsupportedScheme) base = &ErrUnsupportedFormat;
  if (&d == &errDocumentTimeout) base = &ErrStalled;
  if (&d == &errLoop || &d == &errTooDeep || &d == &errDocumentTooLarge) base = &ErrInvalidPlaylist;
  if (base == nullptr) return d;
  return base::Error::Wrapping(std::string(d.Text()), {base::Error(d), base::Error(*base)});
}

std::string HTTPError::Text() const { return fmt::format("streamio: HTTP status {}", Status); }

base::Error MakeHTTPError(int status) { return base::Error::Of(HTTPError{status}); }

}  // namespace sonavel::streamio::media
