/*
 * Turns a host into display text, puts the question and keeps the approvals. Confirm takes the
 * single slot, looks for an approval again, then starts a task that asks, stores a yes, delivers
 * the answer and frees the slot, in that order. The caller waits on a queue shared with the task,
 * so it can leave early while the question stays up. Approvals sit in a map under one mutex, read
 * from the file at first use and written back whole after a change.
 */
#include "shell/content/localnet_gate.h"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstdio>

#include "base/crypto/hash.h"
#include "base/files/files.h"
#include "base/format.h"
#include "base/netaddr/netaddr.h"
#include "base/unicode/idna.h"
#include "base/utf8.h"
#include "contracts/flakeid/flakeid.h"
#include "ui/texts.h"

namespace sonavel::shell {

namespace dialogs = framework::dialogs;

namespace {

// 64 digits are 32 bytes at two digits a byte.
bool isHexDigest(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// Quoted-string escapes for everything outside printable ASCII.
std::string escapeASCII(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    auto d = base::utf8::DecodeRune(s);
    unsigned char b = (unsigned char)s[0];
    if (d.rune == base::utf8::kRuneError && d.width == 1) {
      out += fmt::format("\\x{:02x}", b);
    } else if (d.rune < 0x80) {
      std::string q = base::Quote(s.substr(0, 1));
      out += q.substr(1, q.size() - 2);
    } else if (d.rune < 0x10000) {
      out += fmt::format("\\u{:04x}", uint32_t(d.rune));
    } else {
      out += fmt::format("\\U{:08x}", uint32_t(d.rune));
    }
    s.remove_prefix(d.width);
  }
  return out;
}

}  // namespace

std::string urlDigest(std::string_view url) { return base::crypto::Sha256Hex(url); }

std::string localNetHostText(std::string_view host) {
  std::string out;
  if (auto a = base::netaddr::Addr::Parse(host)) {
    out = a->WithZone("").String();
  } else if (auto ascii = base::unicode::ToASCII(host); ascii && !ascii->empty()) {
    out = *ascii;
  } else {
    out = escapeASCII(host);
  }
  // 300 letters become 253 and the "…", which takes three bytes in UTF-8: 256 in all.
  if (out.size() > 253) out = out.substr(0, 253) + "…";
  return out;
}

localNetText localNetTexts(std::string_view lang, std::string_view hostText) {
  localNetText t;
  t.title = ui::Translate(lang, "Play a station on your local network?",
                          "Включить станцию из локальной сети?");
  std::string detail = ui::Translate(
      lang,
      "This station is at {host}, an address on your local network. Play it only if you trust "
      "this station.",
      "Эта станция находится по адресу {host} в вашей локальной сети. Включайте её, только если "
      "доверяете этой станции.");
  // The search goes on after the inserted text. A host that itself contained "{host}" would
  // otherwise be replaced without end. 6 is the length of "{host}".
  for (size_t at = detail.find("{host}"); at != std::string::npos;
       at = detail.find("{host}", at + hostText.size())) {
    detail.replace(at, 6, hostText);
  }
  t.detail = std::move(detail);
  t.play = ui::Translate(lang, "Play", "Включить");
  t.cancel = ui::Translate(lang, "Cancel", "Отмена");
  return t;
}

localNetAsk localNetDialog(std::function<std::shared_ptr<dialogs::Dialogs>()> get) {
  return [get = std::move(get)](const std::string& title, const std::string& detail,
                                const std::string& play,
                                const std::string& cancel) -> base::Result<bool> {
    std::shared_ptr<dialogs::Dialogs> d = get ? get() : nullptr;
    if (!d) return base::Error::New("shell: no dialogs");
    // Cancel is button 0 and both the default and the cancel choice, so play takes a deliberate
    // click. Play is index 1, which the return below tests.
    auto chosen = d->Message({.type = dialogs::MessageType::kWarning,
                              .message = title,
                              .detail = detail,
                              .buttons = {cancel, play},
                              .defaultIndex = 0,
                              .cancelIndex = 0});
    if (!chosen) return chosen.error();
    return *chosen == 1;
  };
}

// An empty folder must leave path_ empty: joined to the file name it would give a path relative to
// the working directory.
LocalNetworkGate::LocalNetworkGate(std::filesystem::path folder, localNetAsk ask,
                                   std::function<std::string()> locale)
    : path_(folder.empty() ? std::filesystem::path() : folder / kLocalNetFile),
      ask_(std::move(ask)),
      locale_(std::move(locale)) {}

// The task reaches ask_, approved_ and slot_ through `this`, so it must end before the members go.
LocalNetworkGate::~LocalNetworkGate() { Close(); }

void LocalNetworkGate::Close() { tasks_.Close(); }

// Needs mu_ held. The flag is set before reading, so a missing or malformed file is tried once per
// gate and leaves the map empty.
void LocalNetworkGate::loadLocked() {
  if (loaded_) return;
  loaded_ = true;
  approved_.clear();
  if (path_.empty()) return;
  auto text = base::files::ReadFile(path_, 1 << 20);
  if (!text) return;
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return;
  auto v = doc.find("version");
  if (v == doc.end() || !v->is_number_integer() || v->get<int64_t>() != 1) return;
  auto a = doc.find("approved");
  if (a == doc.end() || !a->is_object()) return;
  for (auto it = a->begin(); it != a->end(); ++it) {
    if (approved_.size() >= kMaxLocalNetApprovals) break;
    if (!contracts::flakeid::Valid("cs", it.key()) || !it.value().is_string()) continue;
    auto digest = it.value().get<std::string>();
    if (!isHexDigest(digest)) continue;
    approved_[it.key()] = digest;
  }
}

// Needs mu_ held and the map loaded: it replaces the whole file with what the map holds.
void LocalNetworkGate::saveLocked() {
  if (path_.empty()) return;
  if (approved_.empty()) {
    ::unlink(path_.c_str());
    return;
  }
  if (!base::files::MkdirAll(path_.parent_path(), 0700)) return;
  nlohmann::json doc = {{"version", 1}, {"approved", nlohmann::json::object()}};
  for (const auto& [id, digest] : approved_) doc["approved"][id] = digest;
  // The temporary file lies beside the target, so the rename stays in one file system and replaces
  // the old file in one step. If writing or renaming fails, the old file stays.
  std::string tmp = path_.string() + ".tmp";
  auto w = base::files::WriteInPlace(tmp, doc.dump(), 0600);
  if (!w || ::rename(tmp.c_str(), path_.c_str()) != 0) ::unlink(tmp.c_str());
}

// More than a lookup: a digest that differs removes the entry and saves, so going back to the
// earlier address asks again too.
bool LocalNetworkGate::Approved(const std::string& stationID, const std::string& url) {
  if (!contracts::flakeid::Valid("cs", stationID)) return false;
  std::scoped_lock lock(mu_);
  loadLocked();
  auto it = approved_.find(stationID);
  if (it == approved_.end()) return false;
  if (it->second == urlDigest(url)) return true;
  approved_.erase(it);
  saveLocked();
  return false;
}

void LocalNetworkGate::approve(const std::string& stationID, const std::string& url) {
  std::scoped_lock lock(mu_);
  loadLocked();
  // A full map refuses a new station but still lets a stored one take a new digest.
  if (!approved_.contains(stationID) && approved_.size() >= kMaxLocalNetApprovals) return;
  approved_[stationID] = urlDigest(url);
  saveLocked();
}

bool LocalNetworkGate::Confirm(const base::Context& ctx, const playback::LocalNetworkRequest& req) {
  if (!contracts::flakeid::Valid("cs", req.StationID)) return false;
  if (!slot_.Push(ctx, 1)) return false;
  auto freeSlot = [this] { (void)slot_.TryPop(); };
  if (ctx.Done()) {
    freeSlot();
    return false;
  }
  // Looked up with the slot held: a caller that waited behind a question for the same station and
  // address takes its yes without a second box.
  if (Approved(req.StationID, req.URL)) {
    freeSlot();
    return true;
  }
  localNetText t = localNetTexts(locale_ ? locale_() : "en", localNetHostText(req.Host));
  // Shared, because Confirm may return before the task pushes its answer.
  auto answer = std::make_shared<base::Queue<bool>>(1);
  // The task holds no reference to the gate: the gate's end waits for it.
  const bool started = tasks_.Start("shell.localNetConfirm", [this, t, ctx, req, answer, freeSlot] {
    bool yes = false;
    if (ask_) {
      auto r = ask_(t.title, t.detail, t.play, t.cancel);
      yes = r.has_value() && *r && !ctx.Done();
    }
    // Stored before the answer is delivered, so a caller that gets true finds the approval in
    // place, unless the map was full.
    if (yes) approve(req.StationID, req.URL);
    (void)answer->TryPush(yes);
    // Freed by the task, not by the waiting caller: the next question waits for this box even if
    // its caller has left.
    freeSlot();
  });
  if (!started) {
    // The task that would have freed the slot did not start, so it is freed here.
    freeSlot();
    return false;
  }
  auto got = answer->Pop(ctx);
  return got.has_value() && *got && !ctx.Done();
}

}  // namespace sonavel::shell
