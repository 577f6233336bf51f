// The program and the libraries loaded into it.
//
// The dynamic loader reads an object's relocation table (DT_RELA) once,
// while it loads the object, and never again; its pages then stay in the
// process's memory for nothing: about half a megabyte for the program's own
// and as much again for the libraries (OpenSSL's alone is 424 KiB). The
// program gives them back at its start and after each library it opens.
//
//   base::ReleaseRelocationTables();  // after the objects are loaded
//   base::ReleaseLoadedPages();       // once the start's work is done
#pragma once

#include <cstddef>

namespace sonavel::base {

// Gives back the memory of the relocation tables of every object loaded so
// far; the tables stay in their files, from which a read of them (nothing
// does) loads them again. Only whole pages of a read-only segment that hold
// nothing but the table, each while the loader's list of objects is held
// (dl_iterate_phdr), so no other thread's unloading can turn the range into
// other memory; it opens no object, so it is safe while the program ends.
// Returns the size of the pages it went over (those given back before
// included).
size_t ReleaseRelocationTables();

// Gives back this process's pages of the read-only segments of every object
// loaded so far (code, read-only data, symbol tables): the start runs much
// code once, and its pages would stay resident while the program idles.
// They stay in the system's cache, and code that runs again maps its pages
// again from there. Pages the process holds copies of are kept, and so is
// what the loader wrote before making it read-only. Returns the size of the
// resident pages given back.
size_t ReleaseLoadedPages();

}  // namespace sonavel::base
