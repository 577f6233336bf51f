#include "library/conn.h"

namespace sonavel::library {

base::Result<void> Conn::Close() {
  std::scoped_lock lock(mu_);
  if (!db_) return base::Ok();
  base::Result<void> r = db_->Close();
  db_.reset();  // a failed close is finished by the destructor (close_v2)
  return r;
}

}  // namespace sonavel::library
