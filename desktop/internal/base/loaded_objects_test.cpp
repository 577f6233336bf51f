#include "base/loaded_objects.h"

#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace sonavel::base {
namespace {

// Resident KiB of this process's mappings of files whose path holds `part`.
long residentKiB(const std::string& part) {
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool in = false;
  long kib = 0;
  while (std::getline(smaps, line)) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
        line.find('-') < line.find(' ')) {
      in = line.find(part) != std::string::npos;
    } else if (in && line.starts_with("Rss:")) {
      kib += std::stol(line.substr(4));
    }
  }
  return kib;
}

using sha256Fn = unsigned char* (*)(const unsigned char*, size_t, unsigned char*);

// OpenSSL's digest of "abc", through `lib`'s SHA256.
bool digestsRight(void* lib) {
  auto sha256 = reinterpret_cast<sha256Fn>(::dlsym(lib, "SHA256"));
  if (sha256 == nullptr) return false;
  unsigned char md[32] = {};
  sha256(reinterpret_cast<const unsigned char*>("abc"), 3, md);
  static const unsigned char want[32] = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea,
                                         0x41, 0x41, 0x40, 0xde, 0x5d, 0xae, 0x22, 0x23,
                                         0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17, 0x7a, 0x9c,
                                         0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
  return std::memcmp(md, want, sizeof want) == 0;
}

// OpenSSL's library, opened here (the tests link none of it): its
// relocation table, read as it loaded, is 424 KiB in Debian 12's build.
TEST(ReleaseRelocationTables, GivesBackALoadedLibrarysTableAndTheLibraryStillWorks) {
  void* lib = ::dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << ::dlerror();
  const long before = residentKiB("libcrypto.so.3");

  ReleaseRelocationTables();
  const long after = residentKiB("libcrypto.so.3");
  EXPECT_LE(after, before - 256) << "before " << before << " KiB, after " << after << " KiB";

  // What it relocated stays: its digest of "abc" is still the right one.
  EXPECT_TRUE(digestsRight(lib));
  ::dlclose(lib);
}

TEST(ReleaseLoadedPages, GivesBackTheCodeALibraryRanAndTheLibraryRunsOn) {
  void* lib = ::dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << ::dlerror();
  ASSERT_TRUE(digestsRight(lib));
  const long before = residentKiB("libcrypto.so.3");

  EXPECT_GT(ReleaseLoadedPages(), 0u);
  const long after = residentKiB("libcrypto.so.3");
  // What stays is what the loader wrote: the relocated pointers (RELRO)
  // and the writable data, under 600 KiB of the more than 1 MiB resident.
  EXPECT_LE(after, before / 2) << "before " << before << " KiB, after " << after << " KiB";
  EXPECT_TRUE(digestsRight(lib));
  ::dlclose(lib);
}

// The start of an object's first read-only segment: its ELF header.
int firstReadOnly(dl_phdr_info* info, size_t, void* out) {
  if (info->dlpi_name == nullptr || std::strstr(info->dlpi_name, "libcrypto.so.3") == nullptr) {
    return 0;
  }
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& p = info->dlpi_phdr[i];
    if (p.p_type == PT_LOAD && (p.p_flags & PF_W) == 0 && p.p_offset == 0) {
      *static_cast<unsigned char**>(out) =
          reinterpret_cast<unsigned char*>(info->dlpi_addr + p.p_vaddr);
      return 1;
    }
  }
  return 0;
}

// A page the process wrote its own copy of (as a debugger's breakpoint
// does) is not the file's to give back: it keeps what was written.
TEST(ReleaseLoadedPages, KeepsAPageTheProcessWroteItsOwnCopyOf) {
  void* lib = ::dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << ::dlerror();
  unsigned char* header = nullptr;
  ::dl_iterate_phdr(firstReadOnly, &header);
  ASSERT_NE(header, nullptr);
  ASSERT_EQ(0, std::memcmp(header, ELFMAG, SELFMAG));
  const long page = ::sysconf(_SC_PAGESIZE);
  // The last byte of the header's padding: 0 in the file, read by nothing.
  ASSERT_EQ(0, ::mprotect(header, static_cast<size_t>(page), PROT_READ | PROT_WRITE));
  header[EI_NIDENT - 1] = 0x5a;
  ASSERT_EQ(0, ::mprotect(header, static_cast<size_t>(page), PROT_READ));

  ReleaseLoadedPages();
  EXPECT_EQ(header[EI_NIDENT - 1], 0x5a);
  EXPECT_TRUE(digestsRight(lib));
  ::dlclose(lib);
}

// A library that a task opens on first use gives its relocation tables
// back, going over every loaded object, and the task may still be at it
// while the program ends, after exit() has run the destructors of some.
// That must not run their constructors again: GLib's, run twice, abort with
// "cannot register existing fundamental type 'gchar'". Here the release
// runs from the destructor of a library finalised after GLib's.
TEST(ReleaseRelocationTables, RunsNoConstructorAgainWhileTheProgramEnds) {
  EXPECT_EXIT(
      {
        // GObject, whose constructor registers the fundamental types, comes
        // along as a library that another needs, as at the program's start:
        // the loader has not opened it by itself yet.
        if (::dlopen("libgio-2.0.so.0", RTLD_NOW | RTLD_LOCAL) == nullptr) std::_Exit(2);
        void* late = ::dlopen(SONAVEL_EXIT_HOOK_LIB, RTLD_NOW | RTLD_LOCAL);
        if (late == nullptr) std::_Exit(3);
        *reinterpret_cast<void (**)()>(::dlsym(late, "sonavel_exit_hook")) = [] {
          ReleaseRelocationTables();
          ReleaseLoadedPages();
          std::fputs("released\n", stderr);
        };
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "released");
}

}  // namespace
}  // namespace sonavel::base
