// The program's relative relocations are packed (DT_RELR): a bitmap entry
// covers 63 words where a RELA entry takes 24 bytes for one, so the loader
// reads a few kilobytes at start instead of about a megabyte. glibc loads
// such a program only when it names glibc's version GLIBC_ABI_DT_RELR; this
// linker packs them without adding that name, so one reference to the
// version's own symbol adds it. The symbol is libc's absolute zero, read by
// no one.
#if defined(__x86_64__) && defined(__ELF__)
        .file   "relr_abi.S"
        .section .data.rel.ro.sonavel_relr_abi,"awR",@progbits
        .balign 8
        .symver sonavel_relr_abi, GLIBC_ABI_DT_RELR@GLIBC_ABI_DT_RELR
        .quad   sonavel_relr_abi
#endif
        .section .note.GNU-stack,"",@progbits
