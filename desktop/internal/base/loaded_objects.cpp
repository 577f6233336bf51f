#include "base/loaded_objects.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <utility>

namespace sonavel::base {

namespace {

bool within(uintptr_t lo, uintptr_t hi, uintptr_t a, uintptr_t b) { return lo >= a && hi <= b; }

// Whether the object was relocated inside its read-only segments: its
// pages there may be the process's own copies, which must stay.
bool hasTextRelocations(const dl_phdr_info& info) {
  for (int i = 0; i < info.dlpi_phnum; ++i) {
    if (info.dlpi_phdr[i].p_type != PT_DYNAMIC) continue;
    for (auto* d = reinterpret_cast<const ElfW(Dyn)*>(info.dlpi_addr + info.dlpi_phdr[i].p_vaddr);
         d->d_tag != DT_NULL; ++d) {
      if (d->d_tag == DT_TEXTREL || (d->d_tag == DT_FLAGS && (d->d_un.d_val & DF_TEXTREL) != 0)) {
        return true;
      }
    }
  }
  return false;
}

// The object's relocation table as whole pages of one read-only segment
// outside its RELRO part, or nothing.
std::optional<std::pair<uintptr_t, uintptr_t>> tablePages(const dl_phdr_info& info) {
  const ElfW(Dyn)* dyn = nullptr;
  for (int i = 0; i < info.dlpi_phnum; ++i) {
    if (info.dlpi_phdr[i].p_type == PT_DYNAMIC) {
      dyn = reinterpret_cast<const ElfW(Dyn)*>(info.dlpi_addr + info.dlpi_phdr[i].p_vaddr);
    }
  }
  if (dyn == nullptr || hasTextRelocations(info)) return std::nullopt;
  uintptr_t rela = 0, size = 0;
  for (const ElfW(Dyn)* d = dyn; d->d_tag != DT_NULL; ++d) {
    if (d->d_tag == DT_RELA) rela = d->d_un.d_ptr;
    if (d->d_tag == DT_RELASZ) size = d->d_un.d_val;
  }
  if (rela == 0 || size == 0) return std::nullopt;
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  // The loader turns the address into the loaded one where the dynamic
  // section is writable, and leaves it an offset where it is not.
  for (uintptr_t start : {rela, rela + info.dlpi_addr}) {
    const uintptr_t end = start + size;
    const uintptr_t lo = (start + page - 1) & ~(page - 1), hi = end & ~(page - 1);
    if (hi <= lo) continue;
    bool readOnly = false, relro = false;
    for (int i = 0; i < info.dlpi_phnum; ++i) {
      const ElfW(Phdr)& p = info.dlpi_phdr[i];
      const uintptr_t a = info.dlpi_addr + p.p_vaddr, b = a + p.p_memsz;
      if (p.p_type == PT_LOAD && (p.p_flags & PF_W) == 0 && within(start, end, a, b)) {
        readOnly = true;
      }
      if (p.p_type == PT_GNU_RELRO && lo < b && hi > a) relro = true;
    }
    if (readOnly && !relro) return std::make_pair(lo, hi);
  }
  return std::nullopt;
}

// Gives back the pages of [lo, hi) the process holds only as views of the
// file; returns the size of those that were resident. A page it has its own
// copy of (a debugger's or a probe's breakpoint written into the code),
// resident or swapped, is kept: the file would not give it back. Only the
// span from the first resident page to the last is handed to the kernel,
// and none where nothing is resident: most of a library never is. Nothing
// is given back where the page map cannot be read.
size_t releaseFilePages(int pagemap, uintptr_t lo, uintptr_t hi, uintptr_t page) {
  constexpr uint64_t kPresent = 1ULL << 63, kSwapped = 1ULL << 62, kFile = 1ULL << 61;
  size_t released = 0, resident = 0;
  uintptr_t first = 0, last = 0;  // the resident pages of the run not yet given back
  auto flush = [&] {
    if (resident > 0 &&
        ::madvise(reinterpret_cast<void*>(first), last + page - first, MADV_DONTNEED) == 0) {
      released += resident * page;
    }
    resident = 0;
  };
  uint64_t entries[512];
  for (uintptr_t at = lo; at < hi;) {
    const size_t n = std::min<size_t>(std::size(entries), (hi - at) / page);
    const auto want = static_cast<ssize_t>(n * sizeof(uint64_t));
    if (::pread(pagemap, entries, static_cast<size_t>(want), static_cast<off_t>(at / page * 8)) !=
        want) {
      return released;
    }
    for (size_t i = 0; i < n; ++i, at += page) {
      const uint64_t e = entries[i];
      if ((e & kSwapped) != 0 || ((e & kPresent) != 0 && (e & kFile) == 0)) {
        flush();
      } else if ((e & kPresent) != 0) {
        if (resident++ == 0) first = at;
        last = at;
      }
    }
  }
  flush();
  return released;
}

// The callbacks below give back an object's pages while dl_iterate_phdr
// holds the loader's lock on the list of loaded objects, which dlclose holds
// too while it unmaps one: no other thread's unloading can unmap the range
// and hand it to other memory meanwhile. They open nothing: a dlopen, even
// of an object already loaded, runs the constructors of every object it
// reaches that has none run, and once exit() has run an object's
// destructors it counts as one (GLib's type system then aborts on
// registering its types twice). A task that opens a library on first use
// may still be here while the program ends.

// The relocation table of the object, where it is whole pages of its own.
int releaseTable(dl_phdr_info* info, size_t, void* released) {
  if (auto pages = tablePages(*info)) {
    const uintptr_t lo = pages->first, hi = pages->second;
    if (::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_DONTNEED) == 0) {
      *static_cast<size_t*>(released) += hi - lo;
    }
  }
  return 0;
}

struct segmentsRun {
  int pagemap = -1;
  uintptr_t page = 0;
  size_t released = 0;
};

// Every read-only segment of the object as whole pages, less any part the
// loader made read-only only after writing it (RELRO).
int releaseSegments(dl_phdr_info* info, size_t, void* out) {
  if (hasTextRelocations(*info)) return 0;
  auto& run = *static_cast<segmentsRun*>(out);
  const uintptr_t page = run.page;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& p = info->dlpi_phdr[i];
    if (p.p_type != PT_LOAD || (p.p_flags & PF_W) != 0) continue;
    uintptr_t lo = (info->dlpi_addr + p.p_vaddr + page - 1) & ~(page - 1);
    uintptr_t hi = (info->dlpi_addr + p.p_vaddr + p.p_memsz) & ~(page - 1);
    for (int j = 0; j < info->dlpi_phnum; ++j) {
      const ElfW(Phdr)& r = info->dlpi_phdr[j];
      if (r.p_type != PT_GNU_RELRO) continue;
      const uintptr_t a = (info->dlpi_addr + r.p_vaddr) & ~(page - 1);
      const uintptr_t b = (info->dlpi_addr + r.p_vaddr + r.p_memsz + page - 1) & ~(page - 1);
      if (a >= hi || b <= lo) continue;
      if (a <= lo) {
        lo = std::max(lo, b);
      } else {
        hi = std::min(hi, a);
      }
    }
    if (hi > lo) run.released += releaseFilePages(run.pagemap, lo, hi, page);
  }
  return 0;
}

}  // namespace

size_t ReleaseRelocationTables() {
  size_t released = 0;
  ::dl_iterate_phdr(releaseTable, &released);
  return released;
}

size_t ReleaseLoadedPages() {
  segmentsRun run;
  run.pagemap = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  if (run.pagemap < 0) return 0;
  run.page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  ::dl_iterate_phdr(releaseSegments, &run);
  ::close(run.pagemap);
  return run.released;
}

}  // namespace sonavel::base
