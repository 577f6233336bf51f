#include "base/loaded_objects.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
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
  using sha256Fn = unsigned char* (*)(const unsigned char*, size_t, unsigned char*);
  auto sha256 = reinterpret_cast<sha256Fn>(::dlsym(lib, "SHA256"));
  ASSERT_NE(sha256, nullptr);
  unsigned char md[32] = {};
  sha256(reinterpret_cast<const unsigned char*>("abc"), 3, md);
  static const unsigned char want[32] = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea,
                                         0x41, 0x41, 0x40, 0xde, 0x5d, 0xae, 0x22, 0x23,
                                         0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17, 0x7a, 0x9c,
                                         0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
  EXPECT_EQ(0, std::memcmp(md, want, sizeof want));
  ::dlclose(lib);
}

}  // namespace
}  // namespace sonavel::base
