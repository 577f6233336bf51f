// The question before a custom station on a local-network address plays.
//
//   auto gate = std::make_shared<LocalNetworkGate>(configDir, dialogAsk(dialogs), locale);
//   coordinator.SetLocalNetworkGate(gate);
//   // the Coordinator: gate->Approved(id, url) || gate->Confirm(ctx, {gen, id, url, host})
//
// A stream address inside the user's network could be used to reach the
// devices there, so the first play of such a station asks the user. An
// approval is kept per custom station ("cs" identifiers only; any other
// station is never approved) and bound to the exact address by its SHA-256
// digest: a changed address is asked about again. Approvals live in
// "localnet-approved.json" ({"version":1,"approved":{id: digest}}, at most
// 4096) in the configuration folder, written through a temporary file (0600)
// renamed over it; the last removal deletes the file. Without a folder they
// live in memory only. A missing, unreadable, malformed or other-version
// file means no approvals; bad entries are dropped on load.
//
// One dialog at a time: a second station waits for the first answer (or
// for its own context to end). The dialog runs in the task
// "shell.localNetConfirm", so a playback attempt that is cancelled stops
// waiting at once while the dialog stays up; its answer is still recorded.
// That task is the gate's own: Close (and the destructor) waits for it, so
// whatever the ask reaches (the dialogs, their application) must stay
// until the gate is closed, and the dialog must end by then (a quit
// application answers every box).
//
// Threads: Approved and Confirm from the Coordinator's connect tasks; the
// mutex is never held while a dialog shows or the file is read for it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "base/queue.h"
#include "base/sync.h"
#include "framework/dialogs/dialogs.h"
#include "playback/session.h"

namespace sonavel::shell {

inline constexpr std::string_view kLocalNetFile = "localnet-approved.json";
inline constexpr size_t kMaxLocalNetApprovals = 4096;

// Shows the question: (title, detail, play label, cancel label) → whether
// play was chosen.
using localNetAsk =
    std::function<base::Result<bool>(const std::string& title, const std::string& detail,
                                     const std::string& play, const std::string& cancel)>;

// The framework's warning box with the buttons cancel, play (in this
// order): true only for play without an error. Blocks; never on the UI
// thread. A null dialogs getter result is an error.
localNetAsk localNetDialog(std::function<std::shared_ptr<framework::dialogs::Dialogs>()> dialogs);

// The host as the question shows it: an IP address canonical and without
// zone; a name in its ASCII ("xn--") form; else quoted with every non-ASCII
// or non-printable character escaped (without the quotes); cut to 253
// bytes and "…".
std::string localNetHostText(std::string_view host);

struct localNetText {
  std::string title, detail, play, cancel;
};
// In the language of the tag (English and Russian here, Korean and Chinese
// through the translation maps).
localNetText localNetTexts(std::string_view lang, std::string_view hostText);

// 64 lower-case hexadecimal digits of the address's SHA-256.
std::string urlDigest(std::string_view url);

class LocalNetworkGate final : public playback::LocalNetworkGate {
 public:
  // `folder` empty: approvals in memory only. `locale` empty: "en".
  LocalNetworkGate(std::filesystem::path folder, localNetAsk ask,
                   std::function<std::string()> locale = {});
  // Close().
  ~LocalNetworkGate() override;

  bool Approved(const std::string& stationID, const std::string& url) override;
  bool Confirm(const base::Context& ctx, const playback::LocalNetworkRequest& req) override;
  // Records an approval (nothing when 4096 others are stored).
  void approve(const std::string& stationID, const std::string& url);
  // Refuses later questions (Confirm answers false without asking) and
  // waits for the question under way to be answered. Calling it again only
  // waits. Never from the ask itself.
  void Close();

  const std::filesystem::path& path() const { return path_; }

 private:
  void loadLocked();
  void saveLocked();

  const std::filesystem::path path_;
  const localNetAsk ask_;
  const std::function<std::string()> locale_;
  base::Queue<int> slot_{1};  // one token while a dialog is asked for
  std::mutex mu_;
  bool loaded_ = false;                                    // guarded by mu_
  std::unordered_map<std::string, std::string> approved_;  // guarded by mu_
  base::TaskScope tasks_;  // the question's task: it reaches ask_ and the approvals
};

}  // namespace sonavel::shell
