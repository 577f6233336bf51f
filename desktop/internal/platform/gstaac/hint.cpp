// The install advice for a missing AAC decoder. The distribution-aware
// advice (os-release families and their package names) belongs to the OS
// release reader of platform/linux; until it is wired in here, the advice is
// the one for a system outside the known families.
#include "platform/gstaac/gst_lib.h"

namespace sonavel::platform::linux {

InstallHint AACInstallHint(bool, bool, bool) {
  InstallHint h;
  h.Text = "Install the GStreamer libav plugin or FFmpeg from your distribution repository.";
  h.VerifyInQA = true;
  return h;
}

}  // namespace sonavel::platform::linux
