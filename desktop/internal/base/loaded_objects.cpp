#include "base/loaded_objects.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sonavel::base {

namespace {

// One loaded object's table, as whole pages.
struct table {
  std::string name;  // empty: the program itself
  uintptr_t base = 0;
  uintptr_t lo = 0, hi = 0;
};

bool within(uintptr_t lo, uintptr_t hi, uintptr_t a, uintptr_t b) { return lo >= a && hi <= b; }

// The object's relocation table as whole pages of one read-only segment
// outside its RELRO part, or nothing.
std::optional<std::pair<uintptr_t, uintptr_t>> tablePages(const dl_phdr_info& info) {
  const ElfW(Dyn)* dyn = nullptr;
  for (int i = 0; i < info.dlpi_phnum; ++i) {
    if (info.dlpi_phdr[i].p_type == PT_DYNAMIC) {
      dyn = reinterpret_cast<const ElfW(Dyn)*>(info.dlpi_addr + info.dlpi_phdr[i].p_vaddr);
    }
  }
  if (dyn == nullptr) return std::nullopt;
  uintptr_t rela = 0, size = 0;
  for (const ElfW(Dyn)* d = dyn; d->d_tag != DT_NULL; ++d) {
    if (d->d_tag == DT_RELA) rela = d->d_un.d_ptr;
    if (d->d_tag == DT_RELASZ) size = d->d_un.d_val;
    // The loader wrote into the read-only segments of such an object: its
    // pages there may be the process's own copies, which must stay.
    if (d->d_tag == DT_TEXTREL || (d->d_tag == DT_FLAGS && (d->d_un.d_val & DF_TEXTREL) != 0)) {
      return std::nullopt;
    }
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

int collect(dl_phdr_info* info, size_t, void* out) {
  if (auto pages = tablePages(*info)) {
    static_cast<std::vector<table>*>(out)->push_back(
        {info->dlpi_name != nullptr ? info->dlpi_name : "", info->dlpi_addr, pages->first,
         pages->second});
  }
  return 0;
}

}  // namespace

size_t ReleaseRelocationTables() {
  std::vector<table> tables;
  ::dl_iterate_phdr(collect, &tables);
  size_t released = 0;
  for (const table& t : tables) {
    // Held open while its pages are given back: an unloading elsewhere
    // cannot unmap the range and hand it to other memory meanwhile. An
    // object no longer loaded, or loaded again elsewhere, is left alone.
    void* h = t.name.empty() ? ::dlopen(nullptr, RTLD_LAZY)
                             : ::dlopen(t.name.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (h == nullptr) continue;
    link_map* map = nullptr;
    if (::dlinfo(h, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_addr == t.base &&
        ::madvise(reinterpret_cast<void*>(t.lo), t.hi - t.lo, MADV_DONTNEED) == 0) {
      released += t.hi - t.lo;
    }
    ::dlclose(h);
  }
  return released;
}

}  // namespace sonavel::base
