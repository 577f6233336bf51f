// The desktop's AAC decoder: a GStreamer 1.0 pipeline (appsrc ! aacparse !
// decoder ! audioconvert ! appsink) fed AAC bytes in ADTS or LOAS framing
// and giving back interleaved 32-bit float PCM. The GStreamer libraries are
// loaded at run time (dlopen) the first time a decoder is made; that outcome
// is kept for the life of the process, so a GStreamer installed while the
// program runs is seen after a restart.
//
//   auto d = linux::NewAACDecoder(platform::Container::kADTS);
//   if (!d && base::Is(d.error(), platform::ErrCodecMissing))
//     show(base::As<platform::ComponentMissingError>(d.error())->Hint);
//   (*d)->Write(bytes);  (*d)->CloseWrite();
//   while (!base::io::IsEOF((r = (*d)->Read(buf)).err)) ...   // 0 and no error: not yet
//
// Errors ("linux: …"): a missing GStreamer (libraries, functions, gst_init,
// or the elements) is a ComponentMissingError "AAC decoder" that matches
// platform::ErrCodecMissing and carries the install hint (AACHint) for the
// set of plugins missing on the running distribution, its os-release read
// when the error is made; other containers than ADTS and LOAS wrap
// platform::ErrUnsupported; pipeline failures are sticky "linux: GStreamer:
// <message>" errors; after Close every call but Close fails with
// platform::ErrClosed.
//
// Threads: GStreamer decodes on its own streaming threads; the calls into one
// decoder come from one thread at a time. Loading is once-only and safe from
// any thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/linux/osrelease.h"
#include "platform/platform.h"
#include "platform/probe/probe.h"

namespace sonavel::platform::linux {

// A GStreamer AAC decoder in the PLAYING state. Its Write pushes bytes as
// they come; Read never waits before CloseWrite (0 and no error: no PCM yet)
// and waits at most 5 s for each pull after it.
base::Result<std::unique_ptr<probe::Decoder>> NewAACDecoder(Container c);

// The name of the decoder element a new ADTS decoder uses ("avdec_aac",
// "fdkaacdec" or "avdec_aac_fixed"), or the load error. For diagnostics.
base::Result<std::string> ADTSElement();

// The ADTS decoder elements tried, in order; empty restores the program's
// own list. Tests point this at one of the fallbacks; the program never
// changes it. Any thread.
void SetADTSDecoders(std::vector<std::string> names);

// The library names tried, in order. Tests point this at names that do not
// exist before the first load; the program never changes it.
void SetGstLibraryNames(std::string core, std::string app, std::string glib);

// Where the install hint reads the running system's release. Tests point it
// at their own files; the program never changes it. Any thread.
void SetAACReleaseFiles(OSReleaseFiles files);

}  // namespace sonavel::platform::linux
