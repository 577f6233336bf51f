/*
 * Hands out embedded modules only after checking them against a table of pinned digests. Load and
 * Activate both go through loadFrom, which parses the joined table, finds the row for the name,
 * checks its role, reads the bytes and has Verify compare their SHA-256. Activate then holds the
 * requested services and permissions against the profile of that role. The whole table is parsed
 * first, so one bad line fails every load, whichever module it belongs to.
 */
#include "pluginmodules/modules.h"

#include <fmt/format.h>

#include "base/crypto/hash.h"
#include "embedded/pluginmodules_roles.h"
#include "embedded/pluginmodules_wasm.h"
#include "pluginruntime/role.h"

namespace sonavel::pluginmodules {

namespace {

constexpr size_t kMaxLine = 64 * 1024;

// Newline is left out because ParseRows has already split the text at newlines.
bool Space(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && Space(s.front())) s.remove_prefix(1);
  while (!s.empty() && Space(s.back())) s.remove_suffix(1);
  return s;
}

// The fields are views into `s`, so they last only as long as the text behind it.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && Space(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !Space(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Upper-case digits are refused, since Verify compares the hex text character by character.
bool ValidDigest(std::string_view d) {
  if (d.size() != 64) return false;
  for (char c : d) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool ValidRoleWord(std::string_view r) {
  if (r.empty() || r.size() > 32) return false;
  for (char c : r) {
    if (!((c >= 'a' && c <= 'z') || c == '-')) return false;
  }
  return true;
}

std::string Text(const std::optional<std::string_view>& v) {
  return v ? std::string(*v) : std::string();
}

// The tree that holds the module, as a reader of its "modules" folder.
Reader TreeFor(std::string_view name) {
  std::string path = "modules/" + std::string(name);
  // A name found in neither tree also gets the second reader, which then returns nullopt.
  if (wasmtree::Find(path)) {
    return [](std::string_view n) { return wasmtree::Find("modules/" + std::string(n)); };
  }
  return [](std::string_view n) { return rolestree::Find("modules/" + std::string(n)); };
}

}  // namespace

std::pair<std::map<std::string, Row>, base::Error> ParseRows(std::string_view table) {
  std::map<std::string, Row> rows;
  int number = 0;
  size_t start = 0;
  while (start < table.size()) {
    size_t end = table.find('\n', start);
    std::string_view line =
        table.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // A last line without a newline is still read, and moving to table.size() ends the loop.
    start = end == std::string_view::npos ? table.size() : end + 1;
    ++number;
    if (line.size() > kMaxLine) {
      return {rows,
              base::Error::New(fmt::format("pluginmodules: table line {}: line too long", number))};
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = Trim(line);
    if (line.empty() || line.front() == '#') continue;
    std::vector<std::string_view> f = Fields(line);
    // Returns a copy of the rows read before the bad line, along with that line's number.
    auto fail = [&](std::string_view why) {
      return std::pair{
          rows, base::Error::New(fmt::format("pluginmodules: table line {}: {}", number, why))};
    };
    if (f.size() != 3) return fail("want digest, name, and role");
    if (!ValidDigest(f[0])) return fail("bad digest");
    // The name becomes the last part of a "modules/" path, so it must not be able to lead to
    // another folder.
    if (f[1].find('/') != std::string_view::npos || f[1] == ".." || f[1] == ".") {
      return fail("bad name");
    }
    if (!ValidRoleWord(f[2])) return fail("bad role");
    if (rows.contains(std::string(f[1]))) return fail("duplicate name");
    rows[std::string(f[1])] = Row{std::string(f[0]), std::string(f[2])};
  }
  return {rows, {}};
}

base::Result<void> Verify(const Table& table, std::string_view name, std::string_view module) {
  auto it = table.find(std::string(name));
  if (it == table.end()) return ErrNoPinnedDigest;
  std::string got = base::crypto::Sha256Hex(module);
  const std::string& want = it->second;
  // Equal lengths are needed before the loop, which uses one index for both strings.
  if (got.size() != want.size()) return ErrDigestDiffers;
  unsigned char diff = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    // Differences gather in `diff` without an early exit, so the time taken does not show where
    // the first mismatch lies.
    diff |= static_cast<unsigned char>(got[i] ^ want[i]);
  }
  if (diff != 0) return ErrDigestDiffers;
  return base::Ok();
}

// The added newlines keep the last row of one file from running into the first row of the next. A
// file that is not found counts as empty text, and its modules then end in ErrNoPinnedDigest. The
// first two files are joined once and kept.
std::string pinnedTable() {
  static const std::string first = Text(wasmtree::Find("modules/digests.txt")) + "\n" +
                                   Text(wasmtree::Find("modules/digests-wasm.txt"));
  return first + "\n" + Text(rolestree::Find("modules/digests-roles.txt"));
}

base::Result<std::string> loadFrom(const Reader& read, std::string_view table,
                                   std::string_view name) {
  auto [rows, err] = ParseRows(table);
  if (err) return err;
  auto it = rows.find(std::string(name));
  if (it == rows.end()) return ErrNoPinnedDigest;
  // The role is judged before the bytes are read, so a row with an unsuitable role costs no
  // hashing.
  if (!pluginruntime::CheckRole(it->second.Role)) return ErrNotWASMRole;
  std::optional<std::string_view> bytes = read(name);
  if (!bytes) return base::Error::New(fmt::format("pluginmodules: read {}: not found", name));
  SONAVEL_RETURN_IF_ERROR(Verify({{std::string(name), it->second.Digest}}, name, *bytes));
  return std::string(*bytes);
}

base::Result<std::string> Load(std::string_view name) {
  return loadFrom(TreeFor(name), pinnedTable(), name);
}

base::Result<Activation> Activate(std::string_view name, const std::map<std::string, int>& services,
                                  const std::vector<std::string>& permissions) {
  SONAVEL_ASSIGN_OR_RETURN(std::string module, loadFrom(TreeFor(name), pinnedTable(), name));
  auto [rows, err] = ParseRows(pinnedTable());
  if (err) return err;
  // at() cannot throw here, because loadFrom has just found this name in the same table.
  const std::string role = rows.at(std::string(name)).Role;
  if (!pluginruntime::CheckRoleProfile(role, services, permissions)) return ErrBeyondProfile;
  return Activation{std::move(module), role};
}

}  // namespace sonavel::pluginmodules
