// The Service's private records, shared by its files.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "podcasts/service.h"

namespace sonavel::podcasts {

// One running fetch of a show; later callers wait for it.
struct Service::Call {
  std::mutex mu;
  base::CondVar doneCv;
  bool done = false;  // guarded by mu
  base::Error err;    // guarded by mu; set before done
};

// A running transfer.
struct Service::DlJob {
  // A command that asked for the episode while the job was recording how it
  // ended: run again once the job is gone, against the row it left.
  enum class Again { kNone, kDownload, kResume };

  base::CancelFunc cancel;
  std::string reason;          // guarded by dl_.mu: "", "pause" or "cancel"
  bool finishing = false;      // guarded by dl_.mu: the transfer is over
  Again again = Again::kNone;  // guarded by dl_.mu
};

// A deleted download during its undo window.
struct Service::Trashed {
  store::Download dl;          // the row as it was
  std::string from, to;        // its file, and where it waits ("" without a file)
  std::function<bool()> stop;  // stops the expiry
  bool done = false;           // guarded by dl_.mu: undone or expired
};

// What a reading of the update signal gives a pass.
struct Service::Signal {
  std::set<std::string> prefixes;  // signalled update prefixes of public shows
  bool catchUp = false;
  int64_t catchUpHour = 0;       // Unix seconds
  std::function<void()> commit;  // writes the watermark; empty: nothing to write
};

// How a transfer ended.
struct Service::Outcome {
  std::string code;     // the failure code, empty when none
  std::string ext;      // the sniffed extension of a finished file
  bool paused = false;  // the program is closing
  bool retry = false;   // ask again without a range (a 416 to the first range request)
};

// The directory client as `T`, when search is available and it has that
// capability; null otherwise.
template <class T>
T* Service::capability() {
  if (!SearchAvailable()) return nullptr;
  return dynamic_cast<T*>(cfg_.API.get());
}

}  // namespace sonavel::podcasts
