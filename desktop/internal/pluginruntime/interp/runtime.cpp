/*
 * Turns module bytes into a guest that can be called, all on one interpreter store owned by the
 * Runtime. Compile decodes the bytes and caps the memories, Instantiate resolves imports against
 * the WASI host functions and binds the five exports, and Call checks its arguments before handing
 * over to SlicedCall. The GuestEnv carries what host functions need from a guest: its memory, its
 * sink and the stop probe of the running call. Compiled modules and guests hold a shared reference
 * to the Runtime, because their handles point into its store.
 */
#include <algorithm>
#include <string>
#include <utility>

#include "pluginruntime/interp/interp.h"
#include "pluginruntime/interp/sliced_call.h"
#include "pluginruntime/interp/wasi.h"
#include "wabt/binary-reader.h"
#include "wabt/error.h"
#include "wabt/feature.h"
#include "wabt/interp/binary-reader-interp.h"
#include "wabt/interp/interp.h"

namespace sonavel::pluginruntime::interp {

namespace {

namespace wi = wabt::interp;

// The core features a guest may use; every other proposal is off. Each is
// set explicitly so a change of the interpreter's defaults changes nothing
// here, and reference types go last because some proposals switch them on.
wabt::Features SandboxFeatures() {
  wabt::Features f;
// feature.def expands this once for each feature the library knows, so a proposal added by an
// upgrade starts switched off as well.
#define WABT_FEATURE(variable, flag, default_, help) f.disable_##variable();
#include "wabt/feature.def"
#undef WABT_FEATURE
  f.enable_bulk_memory();
  f.enable_multi_value();
  f.enable_mutable_globals();
  f.enable_sat_float_to_int();
  f.enable_sign_extension();
  f.enable_simd();
  f.disable_reference_types();
  return f;
}

// Caps every memory at kMaxMemoryPages, so growth beyond 128 MiB fails in the
// guest (memory.grow answers -1) instead of reaching the host's heap. False
// when a memory starts above the cap (the module check refuses that first).
bool ClampMemories(wi::ModuleDesc& desc, uint64_t* maxPages) {
  *maxPages = 0;
  for (wi::MemoryDesc& m : desc.memories) {
    wabt::Limits& l = m.type.limits;
    // Starting exactly at the cap is allowed: 2048 pages pass, 2049 do not.
    if (l.initial > kMaxMemoryPages) return false;
    // A declared maximum of 100 stays 100, 65536 becomes 2048, and a missing one becomes 2048.
    // has_max must be set too, or the new limit would not count.
    l.max = l.has_max ? std::min(l.max, kMaxMemoryPages) : kMaxMemoryPages;
    l.has_max = true;
    *maxPages = std::max(*maxPages, l.max);
  }
  return true;
}

}  // namespace

const char* ExportName(int number) {
  // The empty first entry lets an ABI number index the table directly.
  static const char* const kNames[] = {"",
                                       "_initialize",
                                       "sonavel_abi_version",
                                       "sonavel_inbox_ptr",
                                       "sonavel_outbox_ptr",
                                       "sonavel_step"};
  return number >= kInitialize && number <= kStep ? kNames[number] : "";
}

// ---- Runtime ----

struct Runtime::State {
  // Must stay above the store, which is constructed from it. Compile reads the same set, so
  // decoding and running agree.
  wabt::Features features = SandboxFeatures();
  wi::Store store{features};
  // Declared after the store: its handles go before the store does.
  internal::WasiHost wasi;
};

Runtime::Runtime() : state_(std::make_unique<State>()) {}
Runtime::~Runtime() = default;

std::shared_ptr<Runtime> Runtime::New(std::string* why) {
  // The constructor is private, out of make_shared's reach. The object must be in a shared_ptr
  // because Compile and Instantiate call shared_from_this.
  std::shared_ptr<Runtime> rt(new Runtime());
  if (!internal::MakeWasiHost(rt->state_->store, &rt->state_->wasi, why)) return nullptr;
  return rt;
}

// ---- CompiledModule ----

struct CompiledModule::State {
  std::shared_ptr<Runtime> rt;  // first: outlives the handle below
  wi::Module::Ptr module;
  uint64_t maxPages = 0;
};

CompiledModule::CompiledModule(std::unique_ptr<State> s) : state_(std::move(s)) {}
CompiledModule::~CompiledModule() = default;
uint64_t CompiledModule::MemoryMaxPages() const { return state_->maxPages; }

std::unique_ptr<CompiledModule> Runtime::Compile(const uint8_t* data, size_t size,
                                                 std::string* why) {
  wabt::Errors errors;
  wi::ModuleDesc desc;
  // Reading stops at the first error, so errors.front() below is the reason for the refusal. A
  // malformed custom section alone does not refuse a module.
  wabt::ReadBinaryOptions options(state_->features, /*log_stream=*/nullptr,
                                  /*read_debug_names=*/false, /*stop_on_first_error=*/true,
                                  /*fail_on_custom_section_error=*/false);
  if (wabt::Failed(wi::ReadBinaryInterp("guest", data, size, options, &errors, &desc))) {
    if (why) *why = errors.empty() ? "invalid module" : errors.front().message;
    return nullptr;
  }
  auto s = std::make_unique<CompiledModule::State>();
  // Has to come before Module::New, which takes the description over with the limits it holds by
  // then.
  if (!ClampMemories(desc, &s->maxPages)) {
    if (why) *why = "memory starts above the limit";
    return nullptr;
  }
  s->rt = shared_from_this();
  s->module = wi::Module::New(state_->store, std::move(desc));
  return std::unique_ptr<CompiledModule>(new CompiledModule(std::move(s)));
}

// ---- GuestModule ----

struct GuestModule::State {
  std::shared_ptr<Runtime> rt;  // first: outlives every handle below
  // On the heap so that its address stays fixed: the instance keeps a raw pointer to it. Declared
  // before the instance, it is also destroyed after it.
  std::unique_ptr<internal::GuestEnv> env = std::make_unique<internal::GuestEnv>();
  wi::Instance::Ptr instance;
  wi::Memory::Ptr memory;
  // Indexed by ABI number; slot 0 stays empty.
  wi::Func::Ptr funcs[kStep + 1];
  uint64_t instructions = 0;
  bool closed = false;

  wi::Store& store() { return rt->state_->store; }
};

GuestModule::GuestModule(std::unique_ptr<State> s) : state_(std::move(s)) {}
// Closing here, while state_ is whole, lets the store collect the guest's objects before the
// reference to the runtime is dropped.
GuestModule::~GuestModule() { Close(); }

std::unique_ptr<GuestModule> Runtime::Instantiate(const CompiledModule& compiled,
                                                  InstantiateFailure* failure) {
  *failure = InstantiateFailure::kInstantiate;
  const wi::Module::Ptr& module = compiled.state_->module;
  wi::RefVec imports;
  // Imports are passed by position, so they are gathered in the order the module declares them.
  // One from another module, or a name Find does not know, ends here with kInstantiate already
  // set.
  for (const wi::ImportType& import : module->import_types()) {
    wi::HostFunc::Ptr f;
    if (import.module == "wasi_snapshot_preview1") f = state_->wasi.Find(import.name);
    if (!f) return nullptr;
    imports.push_back(f.ref());
  }
  auto s = std::make_unique<GuestModule::State>();
  s->rt = shared_from_this();
  wi::Trap::Ptr trap;
  s->instance = wi::Instance::Instantiate(state_->store, module.ref(), imports, &trap);
  if (!s->instance) return nullptr;
  // From here on the GuestModule owns the state, so an early return also runs Close and frees the
  // instance.
  std::unique_ptr<GuestModule> g(new GuestModule(std::move(s)));
  GuestModule::State& st = *g->state_;
  st.instance->set_host_info(st.env.get());
  if (!st.instance->memories().empty()) {
    st.memory = state_->store.UnsafeGet<wi::Memory>(st.instance->memories()[0]);
    st.env->memory = st.memory.get();
  }
  const auto& exports = module->export_types();
  // The module's export types and the instance's exports run in parallel, so index i names the
  // same export in both.
  for (size_t i = 0; i < exports.size(); ++i) {
    // A memory or global that bears an ABI name is skipped, and so is reported as a missing
    // export.
    if (exports[i].type->kind != wabt::ExternalKind::Func) continue;
    for (int n = kInitialize; n <= kStep; ++n) {
      if (exports[i].name == ExportName(n)) {
        st.funcs[n] = state_->store.UnsafeGet<wi::Func>(st.instance->exports()[i]);
      }
    }
  }
  for (int n = kInitialize; n <= kStep; ++n) {
    if (!st.funcs[n]) {
      *failure = InstantiateFailure::kMissingExport;
      return nullptr;  // the destructor closes it
    }
  }
  *failure = InstantiateFailure::kNone;
  return g;
}

CallResult GuestModule::Call(int number, const uint64_t* params, size_t count,
                             const StopProbe& stop) {
  State& st = *state_;
  CallResult bad;
  bad.status = CallStatus::kTrap;
  // Close empties the function handles, so this check must come before they are used.
  if (st.closed || number < kInitialize || number > kStep) {
    bad.trap = "no such function";
    return bad;
  }
  const wi::Func::Ptr& f = st.funcs[number];
  const wi::ValueTypes& types = f->type().params;
  // Instantiate binds by name alone, so an export's parameters are first checked here.
  if (types.size() != count) {
    bad.trap = "wrong parameter count";
    return bad;
  }
  wi::Values values;
  for (size_t i = 0; i < count; ++i) {
    if (types[i] == wabt::Type::I32) {
      // Keeps the low 32 bits: 0x100000005 is passed as 5.
      values.push_back(wi::Value::Make(static_cast<uint32_t>(params[i])));
    } else if (types[i] == wabt::Type::I64) {
      values.push_back(wi::Value::Make(params[i]));
    } else {
      bad.trap = "unsupported parameter type";
      return bad;
    }
  }
  // The host functions see this call's probe while it runs, and no other
  // (an allocation failure may leave the call by exception).
  struct ProbeScope {
    internal::GuestEnv& env;
    ~ProbeScope() { env.stop = nullptr; }
  } scope{*st.env};
  // Only the address of the caller's probe is stored, which is good for this call alone; scope
  // clears it on every way out.
  st.env->stop = &stop;
  return internal::SlicedCall(st.store(), f, values, stop, &st.instructions);
}

uint64_t GuestModule::MemorySize() const { return state_->memory ? state_->memory->ByteSize() : 0; }

const uint8_t* GuestModule::View(uint64_t offset, uint64_t count) const {
  // Stands in for the data pointer of a memory with no bytes. An empty range there is valid and
  // must not return null, which means out of range.
  static const uint8_t kNothing = 0;
  const wi::Memory::Ptr& m = state_->memory;
  if (!m || !m->IsValidAccess(offset, 0, count)) return nullptr;
  uint8_t* base = m->UnsafeData();
  return base ? base + offset : &kNothing;
}

bool GuestModule::Write(uint64_t offset, const uint8_t* data, size_t count) {
  const wi::Memory::Ptr& m = state_->memory;
  if (!m || !m->IsValidAccess(offset, 0, count)) return false;
  // With nothing to copy, the base pointer may be null, so it is left untouched.
  if (count > 0) std::copy(data, data + count, m->UnsafeData() + offset);
  return true;
}

std::string GuestModule::SinkBytes() const {
  // The guest's thread may be appending meanwhile, so the copy is made under the lock. Close
  // leaves env in place, so the sink can still be read afterwards.
  std::scoped_lock lock(state_->env->sinkMu);
  return state_->env->sink;
}

uint64_t GuestModule::InstructionsRun() const { return state_->instructions; }

void GuestModule::Close() {
  State& st = *state_;
  if (st.closed) return;
  st.closed = true;
  // Each handle keeps its object reachable, so all of them must go before Collect or the guest's
  // memory would stay in the store.
  for (wi::Func::Ptr& f : st.funcs) f.reset();
  st.memory.reset();
  // A raw pointer, cleared before the collection can free what it points to.
  st.env->memory = nullptr;
  st.instance.reset();
  // The store frees unreachable objects only when asked: ask now, so the
  // guest's memory goes back before the runtime does.
  st.store().Collect();
}

}  // namespace sonavel::pluginruntime::interp
