/*
 * Keeps window placements in a map that the constructor fills from the file and Save writes back
 * whole. Put changes only the map and marks it dirty, so nothing reaches the disk until Save is
 * called. Loading reports no error: a missing or malformed file leaves the map empty, and a bad
 * entry is skipped alone.
 */
#include "framework/app/placement.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

namespace sonavel::framework::app {

PlacementStore::PlacementStore(std::string path) : path_(std::move(path)) { Load(); }

std::string PlacementStore::DefaultPath() {
  // An empty or relative value falls through to the home directory.
  if (const char* s = std::getenv("XDG_STATE_HOME"); s && *s == '/') {
    return std::string(s) + "/sonavel/windows.json";
  }
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "/tmp") + "/.local/state/sonavel/windows.json";
}

void PlacementStore::Load() {
  if (path_.empty()) return;
  std::ifstream in(path_);
  if (!in) return;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.size() > 1 << 20) return;  // not ours; ignore rather than parse
  // With exceptions off, bad text gives a discarded value, which the object check below turns
  // away.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object()) return;
  for (auto& [key, v] : doc.items()) {
    if (!v.is_object()) continue;
    auto num = [&](const char* k) -> std::optional<float> {
      auto it = v.find(k);
      if (it == v.end() || !it->is_number()) return std::nullopt;
      return it->get<float>();
    };
    auto x = num("x"), y = num("y"), w = num("w"), h = num("h");
    // Negative x and y pass, but a width of 0 or 100001 drops the entry.
    if (!x || !y || !w || !h || *w <= 0 || *h <= 0 || *w > 100000 || *h > 100000) continue;
    Placement p{{*x, *y, *w, *h}, false};
    if (auto it = v.find("maximized"); it != v.end() && it->is_boolean())
      p.maximized = it->get<bool>();
    // Stored directly, not through Put, so loading leaves dirty_ false.
    entries_[key] = p;
  }
}

std::optional<Placement> PlacementStore::Get(const std::string& key) const {
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void PlacementStore::Put(const std::string& key, const Placement& p) {
  auto it = entries_.find(key);
  if (it != entries_.end() && it->second == p) return;
  entries_[key] = p;
  dirty_ = true;
}

base::Result<void> PlacementStore::Save() {
  if (!dirty_ || path_.empty()) return base::Ok();
  nlohmann::json doc = nlohmann::json::object();
  for (const auto& [k, p] : entries_) {
    doc[k] = {{"x", p.bounds.x},
              {"y", p.bounds.y},
              {"w", p.bounds.w},
              {"h", p.bounds.h},
              {"maximized", p.maximized}};
  }
  std::error_code ec;
  // A failure here is not checked; it shows when fopen fails.
  std::filesystem::create_directories(std::filesystem::path(path_).parent_path(), ec);
  std::string tmp = path_ + ".tmp";
  std::string body = doc.dump(2) + "\n";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) return base::Errorf("{}: {}: {}", ErrPlacementWrite, tmp, std::strerror(errno));
  bool ok = std::fwrite(body.data(), 1, body.size(), f) == body.size();
  // The call stands before ok so that it runs even after a short write; likewise fclose, which
  // must release the file.
  ok = std::fflush(f) == 0 && ok;
  ok = std::fclose(f) == 0 && ok;
  if (!ok || std::rename(tmp.c_str(), path_.c_str()) != 0) {
    std::remove(tmp.c_str());
    return base::Errorf("{}: {}: {}", ErrPlacementWrite, path_, std::strerror(errno));
  }
  // Reached only after the rename, so a failed save is tried again next time.
  dirty_ = false;
  return base::Ok();
}

}  // namespace sonavel::framework::app
