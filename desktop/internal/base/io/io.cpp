#include "base/io/io.h"

namespace sonavel::base::io {

const Error& EOFError() noexcept {
  static const Error eof(ErrEOF);
  return eof;
}

}  // namespace sonavel::base::io
