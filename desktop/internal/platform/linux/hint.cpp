// The install advice for a missing AAC decoder, for the distribution the
// program runs on.
#include <mutex>

#include "platform/linux/aac_decoder.h"
#include "platform/linux/gst_lib.h"
#include "platform/linux/osrelease.h"

namespace sonavel::platform::linux {

namespace {

std::mutex filesMu;
OSReleaseFiles& ReleaseFiles() {  // guarded by filesMu
  static OSReleaseFiles files;
  return files;
}

}  // namespace

void SetAACReleaseFiles(OSReleaseFiles files) {
  std::scoped_lock lock(filesMu);
  ReleaseFiles() = std::move(files);
}

InstallHint AACInstallHint(bool base, bool good, bool libav) {
  OSReleaseFiles files;
  {
    std::scoped_lock lock(filesMu);
    files = ReleaseFiles();
  }
  return AACHint(base, good, libav, ReadOSRelease(files));
}

}  // namespace sonavel::platform::linux
