// A recording LAN command object for the LAN settings pages' tests and
// benchmark: every call is written down in order, a model record stands for
// the controller's published settings, chosen commands fail, and saves of
// the server configuration can be held until the test lets them through.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/lan.h"

namespace sonavel::ui::lantest {

// Stands in for the controller: calls are recorded as text lines, and the answers are chosen by
// the test. Most commands go through rec, which writes the line and looks up a failure under the
// command's name. SetLANServerConfig has its own path, because it can block until Release or
// Hold(false) and then publishes the configuration in the model. One mutex guards the recorded
// state, so the page's jobs may call in while the test thread inspects it. bareCmds wraps the same
// object but offers only the settings commands.
class recCmds : public app::LANSettingsCommands,
                public app::LANConnectionCommands,
                public app::LANPathPicker {
 public:
  // ---- what the test sets ----
  app::LANSettings Model() {
    // Returns a copy made under the lock, so the caller keeps a consistent state while a save
    // replaces the configuration.
    std::lock_guard lk(mu);
    return model;
  }
  void SetModel(const app::LANSettings& m) {
    std::lock_guard lk(mu);
    model = m;
  }
  std::vector<std::string> Calls() {
    std::lock_guard lk(mu);
    return calls;
  }
  std::vector<std::string> Take() {
    // Returns the calls so far and empties the list, so the next check sees only what came after
    // it.
    std::lock_guard lk(mu);
    return std::exchange(calls, {});
  }
  // The next calls of `name` fail with `err` (empty: succeed again).
  void Fail(const std::string& name, const base::ErrorId* err) {
    // Stores the pointer and not the error, so the ErrorId must live as long as calls can fail
    // with it.
    std::lock_guard lk(mu);
    fails[name] = err;
  }
  // Holds SetLANServerConfig until Release (each held call waits for one).
  void Hold(bool on) {
    // Switching it off wakes the waiting saves, which then pass without using a permit.
    std::lock_guard lk(mu);
    hold = on;
    cv.notify_all();
  }
  void Release(int n = 1) {
    // Permits add up and may be given before the calls arrive. After Release(20), twenty held
    // saves pass and the next one waits.
    std::lock_guard lk(mu);
    releases += n;
    cv.notify_all();
  }
  // Waits until `n` calls of SetLANServerConfig are waiting or done.
  void WaitSaves(int n) {
    // Counts from construction and not from the last wait: after two saves, a test that waits for
    // one more has to pass 3.
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return savesSeen >= n; });
  }
  // Also holds configurations whose save then failed.
  std::vector<app::LANServerConfig> sent;  // every configuration sent (under mu)
  std::vector<std::string> picks;          // answers of PickLANPath, front first
  // 21 modules per side is the smallest regular QR code. It is returned without taking mu, so a
  // test changes it before the page can ask for a code.
  app::LANQRCode qr{21, std::vector<bool>(21 * 21, true)};
  // Two entries, because the export dialog shows the host choice only for more than one.
  std::vector<std::string> hosts{"192.168.1.5", "10.0.0.2"};
  // Public so that a test can lock it to read sent and tokens. It is not recursive: calling a
  // method of this class while holding it would deadlock.
  std::mutex mu;
  // Signals both arriving saves and new permits. The waiters have different conditions, hence
  // notify_all.
  std::condition_variable cv;

  // ---- LANSettingsCommands ----
  base::Result<void> AcceptLANFingerprint(const std::string& fp) override {
    // The first string is the recorded line with its argument, the second the bare name that Fail
    // expects. One Fail entry thus covers the command for any argument.
    return rec("AcceptLANFingerprint " + fp, "AcceptLANFingerprint");
  }
  base::Result<void> ClearLANPin() override { return rec("ClearLANPin", "ClearLANPin"); }
  base::Result<void> CopyLANServerFingerprint() override {
    return rec("CopyLANServerFingerprint", "CopyLANServerFingerprint");
  }
  base::Result<void> CopyLANServerToken() override {
    return rec("CopyLANServerToken", "CopyLANServerToken");
  }
  // The interface returns nothing here, so a failure set for this name has no effect; the call is
  // still recorded.
  void DiscoverLAN() override { (void)rec("DiscoverLAN", "DiscoverLAN"); }
  base::Result<void> ExportLANServerConfig(const std::string& path) override {
    return rec("ExportLANServerConfig " + path, "ExportLANServerConfig");
  }
  base::Result<void> ForgetLANToken() override { return rec("ForgetLANToken", "ForgetLANToken"); }
  base::Result<void> GenerateLANServerToken() override {
    return rec("GenerateLANServerToken", "GenerateLANServerToken");
  }
  base::Result<void> MakeLANSelfSigned() override {
    return rec("MakeLANSelfSigned", "MakeLANSelfSigned");
  }
  base::Result<void> PickLANCandidate(const std::string& a) override {
    return rec("PickLANCandidate " + a, "PickLANCandidate");
  }
  base::Result<void> ReadLANMPDConf(const std::string& p) override {
    return rec("ReadLANMPDConf " + p, "ReadLANMPDConf");
  }
  base::Result<void> RebuildLANIndex() override {
    return rec("RebuildLANIndex", "RebuildLANIndex");
  }
  void RefreshLANServerSecrets() override {
    (void)rec("RefreshLANServerSecrets", "RefreshLANServerSecrets");
  }
  base::Result<void> RemoveLANServerToken() override {
    return rec("RemoveLANServerToken", "RemoveLANServerToken");
  }
  base::Result<void> ResetLANServerToken() override {
    return rec("ResetLANServerToken", "ResetLANServerToken");
  }
  base::Result<void> SetLANAllowHTTP(bool on) override {
    return rec(std::string("SetLANAllowHTTP ") + (on ? "true" : "false"), "SetLANAllowHTTP");
  }
  base::Result<void> SetLANMDNS(bool on) override {
    return rec(std::string("SetLANMDNS ") + (on ? "true" : "false"), "SetLANMDNS");
  }
  base::Result<void> SetLANOffline(bool on) override {
    return rec(std::string("SetLANOffline ") + (on ? "true" : "false"), "SetLANOffline");
  }
  base::Result<void> SetLANSRVName(const std::string& n) override {
    return rec("SetLANSRVName " + n, "SetLANSRVName");
  }
  base::Result<void> SetLANServer(const std::string& a) override {
    return rec("SetLANServer " + a, "SetLANServer");
  }
  // Does not use rec, because it has to wait in the middle and keep the whole configuration. The
  // calling thread stays blocked while the save is held.
  base::Result<void> SetLANServerConfig(const app::LANServerConfig& c) override {
    std::unique_lock lk(mu);
    // Counted and signalled before the wait, so WaitSaves can return while this call is still
    // held.
    ++savesSeen;
    cv.notify_all();
    // The wait gives up mu, so other calls and the test go on meanwhile.
    cv.wait(lk, [&] { return !hold || releases > 0; });
    // A permit is used up only while holding is on.
    if (hold) --releases;
    // Recorded after the wait: a held save appears neither in sent nor in Calls until it is let
    // through.
    sent.push_back(c);
    calls.push_back("SetLANServerConfig");
    // The lookup adds a null entry if the name is missing; rec treats such an entry as success
    // too. On failure the model keeps its old configuration.
    if (const base::ErrorId* e = fails["SetLANServerConfig"]) return *e;
    model.Server.Config = c;  // the controller publishes before it returns
    return {};
  }
  base::Result<void> SetLANServerEnabled(bool on) override {
    return rec(std::string("SetLANServerEnabled ") + (on ? "true" : "false"),
               "SetLANServerEnabled");
  }
  // The token itself is never written down.
  base::Result<void> SetLANToken(const std::string& t) override {
    {
      // This lock ends with its block, because rec takes mu again. The token is stored even if the
      // call is set to fail.
      std::lock_guard lk(mu);
      tokens.push_back(t);
    }
    return rec("SetLANToken", "SetLANToken");
  }
  void TestLANConnection() override { (void)rec("TestLANConnection", "TestLANConnection"); }

  // ---- LANConnectionCommands ----
  void CancelLANImport(uint64_t offer) override {
    (void)rec("CancelLANImport " + std::to_string(offer), "CancelLANImport");
  }
  base::Result<void> ConfirmLANImport(uint64_t offer) override {
    return rec("ConfirmLANImport " + std::to_string(offer), "ConfirmLANImport");
  }
  base::Result<void> ExportLANConnection(const std::string& path, bool withToken) override {
    // The suffix makes the token choice visible to a test: path "/tmp/a" with a token is recorded
    // as "ExportLANConnection /tmp/a token".
    return rec("ExportLANConnection " + path + (withToken ? " token" : " notoken"),
               "ExportLANConnection");
  }
  base::Result<void> ExportLANServerConnection(const std::string& path, const std::string& host,
                                               bool withToken) override {
    return rec(
        "ExportLANServerConnection " + path + " " + host + (withToken ? " token" : " notoken"),
        "ExportLANServerConnection");
  }
  // Cannot fail: the result of rec is dropped, and one of two fixed names comes back.
  std::string LANConnectionFileName(bool ownServer) override {
    (void)rec(std::string("LANConnectionFileName ") + (ownServer ? "server" : "client"), "");
    return ownServer ? "srv.sonavel-lan" : "client.sonavel-lan";
  }
  base::Result<app::LANQRCode> LANConnectionQR(bool withToken) override {
    if (auto r = rec(std::string("LANConnectionQR") + (withToken ? " token" : " notoken"),
                     "LANConnectionQR");
        !r)
      return r.error();
    return qr;
  }
  base::Result<std::vector<std::string>> LANServerConnectionHosts() override {
    // The call is recorded even if it then fails; the host list is returned only on success.
    if (auto r = rec("LANServerConnectionHosts", "LANServerConnectionHosts"); !r) return r.error();
    return hosts;
  }
  base::Result<app::LANQRCode> LANServerConnectionQR(const std::string& host,
                                                     bool withToken) override {
    if (auto r = rec("LANServerConnectionQR " + host + (withToken ? " token" : " notoken"),
                     "LANServerConnectionQR");
        !r)
      return r.error();
    return qr;
  }
  base::Result<void> ReadLANConnectionFile(const std::string& path) override {
    return rec("ReadLANConnectionFile " + path, "ReadLANConnectionFile");
  }

  // ---- LANPathPicker ----
  std::pair<std::string, bool> PickLANPath(app::LANPathKind kind,
                                           const std::string& text) override {
    // Does not look at fails. A cancelled choice is simulated through picks instead.
    std::lock_guard lk(mu);
    calls.push_back("PickLANPath " + std::to_string(kind) + " " + text);
    // Having no answers left acts like a cancelled picker, and so does an empty answer. With picks
    // {"/a", ""} the first call returns "/a" and true, and the later ones return an empty path and
    // false.
    if (picks.empty()) return {"", false};
    std::string p = picks.front();
    picks.erase(picks.begin());
    return {p, !p.empty()};
  }

  std::vector<std::string> tokens;  // what SetLANToken received (under mu)

 private:
  // The common path of the simple commands. It takes mu, so a caller must not hold it.
  base::Result<void> rec(const std::string& line, const std::string& name) {
    std::lock_guard lk(mu);
    calls.push_back(line);
    auto it = fails.find(name);
    // A null entry means that Fail was called to make the command succeed again.
    if (it != fails.end() && it->second != nullptr) return *it->second;
    return {};
  }
  app::LANSettings model;
  std::vector<std::string> calls;
  // The errors belong to the test; only pointers are kept here.
  std::map<std::string, const base::ErrorId*> fails;
  bool hold = false;
  // Unused permits remain after holding is switched off and would let a later held save pass at
  // once.
  int releases = 0;
  int savesSeen = 0;
};

// The same without the optional capabilities.
class bareCmds : public app::LANSettingsCommands {
 public:
  // Keeps a reference, so the recCmds object must outlive this one. A dynamic_cast from this class
  // to LANConnectionCommands or LANPathPicker gives null, which lets a test see the page without
  // the connection rows.
  explicit bareCmds(recCmds& r) : r_(r) {}
  base::Result<void> AcceptLANFingerprint(const std::string& fp) override {
    // Forwarding leaves recording and failures to the wrapped object, so the test inspects and
    // controls that one.
    return r_.AcceptLANFingerprint(fp);
  }
  base::Result<void> ClearLANPin() override { return r_.ClearLANPin(); }
  base::Result<void> CopyLANServerFingerprint() override { return r_.CopyLANServerFingerprint(); }
  base::Result<void> CopyLANServerToken() override { return r_.CopyLANServerToken(); }
  void DiscoverLAN() override { r_.DiscoverLAN(); }
  base::Result<void> ExportLANServerConfig(const std::string& p) override {
    return r_.ExportLANServerConfig(p);
  }
  base::Result<void> ForgetLANToken() override { return r_.ForgetLANToken(); }
  base::Result<void> GenerateLANServerToken() override { return r_.GenerateLANServerToken(); }
  base::Result<void> MakeLANSelfSigned() override { return r_.MakeLANSelfSigned(); }
  base::Result<void> PickLANCandidate(const std::string& a) override {
    return r_.PickLANCandidate(a);
  }
  base::Result<void> ReadLANMPDConf(const std::string& p) override { return r_.ReadLANMPDConf(p); }
  base::Result<void> RebuildLANIndex() override { return r_.RebuildLANIndex(); }
  void RefreshLANServerSecrets() override { r_.RefreshLANServerSecrets(); }
  base::Result<void> RemoveLANServerToken() override { return r_.RemoveLANServerToken(); }
  base::Result<void> ResetLANServerToken() override { return r_.ResetLANServerToken(); }
  base::Result<void> SetLANAllowHTTP(bool on) override { return r_.SetLANAllowHTTP(on); }
  base::Result<void> SetLANMDNS(bool on) override { return r_.SetLANMDNS(on); }
  base::Result<void> SetLANOffline(bool on) override { return r_.SetLANOffline(on); }
  base::Result<void> SetLANSRVName(const std::string& n) override { return r_.SetLANSRVName(n); }
  base::Result<void> SetLANServer(const std::string& a) override { return r_.SetLANServer(a); }
  base::Result<void> SetLANServerConfig(const app::LANServerConfig& c) override {
    // Blocks in the same way as the wrapped call while saves are held.
    return r_.SetLANServerConfig(c);
  }
  base::Result<void> SetLANServerEnabled(bool on) override { return r_.SetLANServerEnabled(on); }
  base::Result<void> SetLANToken(const std::string& t) override { return r_.SetLANToken(t); }
  void TestLANConnection() override { r_.TestLANConnection(); }

 private:
  recCmds& r_;
};

}  // namespace sonavel::ui::lantest
