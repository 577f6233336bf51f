// A test plugin that traps in every turn.
#define EXPORT(name) __attribute__((export_name(name)))

static unsigned char inbox[262144];  // the guest ABI's buffer size
static unsigned char outbox[262144];

EXPORT("_initialize") void initialize(void) {}
EXPORT("sonavel_abi_version") int abi_version(void) { return 1; }
EXPORT("sonavel_inbox_ptr") unsigned char* inbox_ptr(void) { return inbox; }
EXPORT("sonavel_outbox_ptr") unsigned char* outbox_ptr(void) { return outbox; }
EXPORT("sonavel_step") int step(unsigned n) {
  (void)n;
  __builtin_trap();
}
