// State sessions and the effects-started marker.
#include "pluginstate/manager.h"

namespace sonavel::pluginstate {

// The caller must hold mu_. A session is stale while a fence is up for its principal, or once the
// generation differs from the one it was opened with. A missing entry counts as 0, just as in
// Manager::Session.
bool Manager::staleLocked(const Principal& p, uint64_t gen) const {
  auto f = fencing_.find(p);
  if (f != fencing_.end() && f->second) return true;
  auto g = gen_.find(p);
  return (g == gen_.end() ? 0 : g->second) != gen;
}

base::Result<void> Manager::admitLocked(const Principal& p, uint64_t gen, std::string_view digest,
                                        int64_t epoch) {
  if (staleLocked(p, gen)) return ErrFenced;
  // effects_ holds the generation plus one, so generation 0 is matched by the entry 1. A match
  // skips the store call.
  if (auto e = effects_.find(p); e != effects_.end() && e->second == gen + 1) return base::Ok();
  if (auto r = rec_.PluginMarkEffectsStarted(p, digest, epoch); !r) {
    // The store's error is printed, not wrapped: callers must not mistake a
    // failed marker for the store's conflict.
    return base::Errorf("{}: {}", ErrEffectsMarker, r.error().Text());
  }
  // Set only after the store accepted the marker, so a failed attempt is repeated by the next
  // write.
  effects_[p] = gen + 1;
  return base::Ok();
}

base::Result<Session> Manager::Session(const Principal& p) {
  std::scoped_lock lock(mu_);
  SONAVEL_ASSIGN_OR_RETURN(auto r, rec_.PluginActivation(p));
  if (!r) return ErrNotInstalled;
  if (r->Status != library::kPluginActive) return ErrDisabled;
  pluginstate::Session s;
  // Epoch, digest and generation are taken under one lock and thus describe the same activation.
  // Later calls use these copies and do not read the record again.
  s.m_ = this;
  s.p_ = p;
  s.epoch_ = r->StateEpoch;
  s.dig_ = r->CodeDigest;
  auto g = gen_.find(p);
  s.gen_ = g == gen_.end() ? 0 : g->second;
  return s;
}

base::Result<void> Manager::AdmitEffect(const Principal& p) {
  std::scoped_lock lock(mu_);
  SONAVEL_ASSIGN_OR_RETURN(auto r, rec_.PluginActivation(p));
  if (!r) return ErrNotInstalled;
  if (r->Status != library::kPluginActive) return ErrDisabled;
  auto g = gen_.find(p);
  // Uses the current generation, so only a raised fence can make this ErrFenced.
  return admitLocked(p, g == gen_.end() ? 0 : g->second, r->CodeDigest, r->StateEpoch);
}

base::Result<std::optional<library::PluginStateValue>> Session::Get(std::string_view key) {
  if (!validKey(key)) return ErrInvalidKey;
  std::scoped_lock lock(m_->mu_);
  if (m_->staleLocked(p_, gen_)) return ErrFenced;
  return m_->rec_.PluginStateGet(p_, epoch_, key);
}

base::Result<std::vector<library::PluginStateValue>> Session::List() {
  std::scoped_lock lock(m_->mu_);
  if (m_->staleLocked(p_, gen_)) return ErrFenced;
  return m_->rec_.PluginStateList(p_, epoch_);
}

base::Result<int64_t> Session::Put(std::string_view key, std::string_view value, int64_t expected) {
  if (!validKey(key)) return ErrInvalidKey;
  // Checked before admission, so an oversized value leaves the effects marker unset. A value of
  // exactly MaxValueBytes passes.
  if (static_cast<int64_t>(value.size()) > kStateLimits.MaxValueBytes) {
    return base::Errorf("{}: value size", ErrStateLimit);
  }
  std::scoped_lock lock(m_->mu_);
  // The marker is stored before the value. If the store then refuses the Put, for example over its
  // revision, the marker remains.
  SONAVEL_RETURN_IF_ERROR(m_->admitLocked(p_, gen_, dig_, epoch_));
  return m_->rec_.PluginStatePut(p_, epoch_, key, value, expected, kStateLimits);
}

base::Result<void> Session::Delete(std::string_view key) {
  if (!validKey(key)) return ErrInvalidKey;
  std::scoped_lock lock(m_->mu_);
  SONAVEL_RETURN_IF_ERROR(m_->admitLocked(p_, gen_, dig_, epoch_));
  return m_->rec_.PluginStateDelete(p_, epoch_, key);
}

}  // namespace sonavel::pluginstate
