/*
 * Keeps the enrolled publisher keys in memory and in a JSON file of base64 texts. New loads the
 * file once; afterwards Ring and IDs answer from memory, and changes rewrite the whole file. The
 * mutex covers both the list and the writing, so saves cannot overlap.
 */
#include "shell/pluginmgr/keystore.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "base/encoding.h"
#include "base/files/files.h"
#include "shell/pluginmgr/lenient.h"
#include "shell/pluginmgr/private_file.h"

namespace sonavel::shell {

base::Result<std::unique_ptr<KeyStore>> KeyStore::New(std::filesystem::path path) {
  std::unique_ptr<KeyStore> ks(new KeyStore(std::move(path)));
  auto data = base::files::ReadFile(ks->path_, 1 << 20);
  if (!data) {
    std::error_code ec;
    // Only a file known to be missing gives an empty store. Other read failures are returned, or a
    // later save could replace an unreadable list with a nearly empty one.
    if (!std::filesystem::exists(ks->path_, ec) && !ec) return ks;
    return std::unexpected(data.error());
  }
  SONAVEL_ASSIGN_OR_RETURN(base::json::Document doc, lenientParse(*data));
  std::vector<std::string> texts;
  base::json::ObjectReader r(doc.Root(), kLenient);
  r.Optional("keys", texts);
  SONAVEL_RETURN_IF_ERROR(r.Finish());
  for (const std::string& t : texts) {
    auto raw = base::Base64Decode(t, base::kBase64Std);
    // One entry that does not decode to 32 bytes fails the whole load; no key is skipped silently.
    if (!raw || raw->size() != 32) return std::unexpected(base::Error(ErrNotPublicKey));
    ks->keys_.emplace_back(reinterpret_cast<const char*>(raw->data()), raw->size());
  }
  return ks;
}

pluginpkg::Keyring KeyStore::Ring() const {
  std::scoped_lock lock(mu_);
  pluginpkg::Keyring ring;
  for (const std::string& k : keys_) ring.Enroll(k);
  return ring;
}

// The set returns the IDs sorted and without repeats, whatever the enrolment order.
std::vector<std::string> KeyStore::IDs() const {
  std::set<std::string> ids;
  {
    std::scoped_lock lock(mu_);
    for (const std::string& k : keys_) ids.insert(pluginpkg::PublisherKeyID(k));
  }
  return {ids.begin(), ids.end()};
}

base::Result<void> KeyStore::Enroll(std::string_view publicKey) {
  std::scoped_lock lock(mu_);
  const std::string id = pluginpkg::PublisherKeyID(publicKey);
  for (const std::string& k : keys_) {
    // A known key is a success without writing the file.
    if (pluginpkg::PublisherKeyID(k) == id) return {};
  }
  keys_.emplace_back(publicKey);
  return saveLocked();
}

base::Result<void> KeyStore::Remove(std::string_view keyID) {
  std::scoped_lock lock(mu_);
  std::erase_if(keys_, [&](const std::string& k) { return pluginpkg::PublisherKeyID(k) == keyID; });
  return saveLocked();
}

// The caller holds mu_. Base64 text needs no JSON escaping, so the document is built by hand.
base::Result<void> KeyStore::saveLocked() {
  std::string out = R"({"keys":[)";
  for (size_t i = 0; i < keys_.size(); ++i) {
    if (i > 0) out += ',';
    out += '"' + base::Base64Encode(keys_[i], base::kBase64Std) + '"';
  }
  out += "]}";
  SONAVEL_RETURN_IF_ERROR(base::files::MkdirAll(path_.parent_path(), 0700));
  // The temporary file sits beside the target, so the rename stays in one directory and replaces
  // the old list in one step.
  std::filesystem::path tmp = path_;
  tmp += ".tmp";
  SONAVEL_RETURN_IF_ERROR(WritePrivateFile(tmp, out));
  if (::rename(tmp.c_str(), path_.c_str()) != 0) {
    // The error is built before unlink, which may change errno.
    base::Error err = base::files::SysError("rename", tmp, errno);
    ::unlink(tmp.c_str());
    return std::unexpected(err);
  }
  return {};
}

}  // namespace sonavel::shell
