// A compute-heavy guest for measuring the interpreter: sonavel_step(n) hashes
// its 4 KiB work buffer n times (FNV-1a folded with a multiply-rotate) and
// returns the hash. Built freestanding with clang --target=wasm32.
#define EXPORT(name) __attribute__((export_name(name)))

static unsigned char inbox[262144];
static unsigned char outbox[262144];
static unsigned char work[4096];

EXPORT("_initialize") void initialize(void) {
  for (unsigned i = 0; i < sizeof work; ++i) work[i] = (unsigned char)(i * 31 + 7);
}
EXPORT("sonavel_abi_version") int abi_version(void) { return 1; }
EXPORT("sonavel_inbox_ptr") unsigned char* inbox_ptr(void) { return inbox; }
EXPORT("sonavel_outbox_ptr") unsigned char* outbox_ptr(void) { return outbox; }

EXPORT("sonavel_step") unsigned step(unsigned rounds) {
  unsigned h = 2166136261u;
  for (unsigned r = 0; r < rounds; ++r) {
    for (unsigned i = 0; i < sizeof work; ++i) {
      h = (h ^ work[i]) * 16777619u;
      h = (h << 5) | (h >> 27);
    }
    work[r % sizeof work] = (unsigned char)h;
  }
  return h;
}
