#include "module/driver.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "builtins/builtins.h"
#include "bytecode/loader.h"
#include "runtime/arena.h"
#include "runtime/dict.h"
#include "runtime/env.h"
#include "runtime/error.h"
#include "runtime/gc.h"
#include "runtime/state.h"
#include "vm/builtin_table.h"
#include "vm/compact.h"
#include "vm/engine.h"
#include "vm/frame.h"
#include "vm/vm.h"

namespace {

// LINE instructions that no jump, loop exit or catch lands on become NOP;
// line numbers were already taken into every instruction at load.
void prepare(Instr* code, int32_t count) {
  std::vector<char> target((size_t)count, 0);
  target[0] = 1;
  for (int32_t i = 0; i < count; i++) {
    int32_t t = code[i].op == SETUP_TRY ? code[i].arg_int : has_target(code[i].op) ? code[i].arg_int : -1;
    if (t > 0 && t < count) target[(size_t)t] = 1;
  }
  for (int32_t i = 0; i < count; i++)
    if (code[i].op == LINE && !target[(size_t)i]) code[i].op = NOP;
}

// VESK_NO_GC keeps every object for the whole process, for comparing the
// collector's cost.
struct KeepAllScope {
  int keep = getenv("VESK_NO_GC") != nullptr;
  KeepAllScope() { rt().gc.permanent += keep; }
  ~KeepAllScope() { rt().gc.permanent -= keep; }
};

// VESK_FUSE, read as each run starts: "0" runs the document's own
// instructions and "fallback" puts every superinstruction on its fallback,
// so that the golden programs can be checked to behave the same every way.
FuseMode fuse_mode() {
  const char* v = getenv("VESK_FUSE");
  if (!v) return FUSE_ON;
  if (strcmp(v, "0") == 0) return FUSE_OFF;
  if (strcmp(v, "fallback") == 0) return FUSE_FALLBACK;
  return FUSE_ON;
}

// Code loaded while the run lasts (its imports too) is transient
// (LoadState::transient_code) when no later run can want its document form.
struct TransientCodeScope {
  explicit TransientCodeScope(bool on) { rt().load.transient_code = on; }
  ~TransientCodeScope() { rt().load.transient_code = false; }
  TransientCodeScope(const TransientCodeScope&) = delete;
  TransientCodeScope& operator=(const TransientCodeScope&) = delete;
};

int run_document(const char* text, RunContext* ctx, const RunSetup& setup, Env** top_out) {
  gc_keep_reserve();
  arena_push_chunk();
  rt().exc.thrown = 0;
  rt().exc.stop = STOP_NONE;
  vm_reset();
  const char* stress = getenv("VESK_GC_STRESS");
  gc_set_fixed_threshold(stress ? (size_t)strtoull(stress, nullptr, 10) : setup.gc_threshold);
  const char* cursor = text;
  int32_t count = 0;
  rt().load.source = nullptr;
  const FuseMode fuse = fuse_mode();
  rt().load.fuse = fuse;
  const bool plain = setup.trace || fuse == FUSE_OFF;
  TransientCodeScope transient(setup.one_run && !plain);
  Instr* code;
  {
    PermanentScope permanent;
    code = jp_load_code(&cursor, &count);
    if (count > 0) prepare(code, count);
    if (!plain) code = compact_loaded(code, &count, fuse == FUSE_FALLBACK);
  }

  *ctx = RunContext{};
  ctx->trace = setup.trace;
  ctx->plain = plain;
  ctx->fallback = fuse == FUSE_FALLBACK;
  ctx->counting = setup.budget >= 0;
  ctx->budget = setup.budget;
  ctx->globals = env_new(nullptr);
  for (int32_t i = 0; i < builtin_count(); i++) dict_set(ctx->globals->vars, builtin_name(i), vbuiltin(builtin_fn(i)));
  if (setup.bind && !setup.bind(ctx->globals, setup.data)) return RUN_REFUSED;
  snprintf(ctx->base_dir, sizeof ctx->base_dir, "%s", setup.base_dir);
  Env* top = env_new(ctx->globals);
  if (top_out) *top_out = top;
  KeepAllScope keep_all;
  vm_run_frame(ctx, code, count, top, "<main>");
  return rt().exc.thrown ? RUN_THROWN : RUN_OK;
}

// Leaves the engine as a finished run does, whatever point a fatal
// condition left the run at. Objects of the abandoned run are garbage from
// here on; the scopes of its active frames are not reused.
void abandon_run() {
  vm_reset();
  rt().exc.thrown = 0;
  rt().exc.stop = STOP_NONE;
  rt().gc.permanent = 0;
  rt().load.source = nullptr;
}

}  // namespace

namespace {

void discard_scope(Env*& env) {
  if (!env) return;
  if (!env->vars) {
    env->kept = !env->collected;
    env_release(env);
  }
  env = nullptr;
}

}  // namespace

int vm_run_json(const char* text, const char* base_dir, int trace) {
  RunSetup setup;
  setup.base_dir = base_dir;
  setup.trace = trace;
  return vm_run_json_with(text, setup);
}

int vm_run_json_with(const char* text, const RunSetup& setup) {
  vm_release_run();
  LoadSpaceScope space(&engine().latest.space);
  return vm_run_json_in(text, &engine().latest.ctx, setup, &engine().latest.top);
}

void vm_release_run() {
  arena_release_space(&engine().latest.space);
  discard_scope(engine().latest.top);
  discard_scope(engine().latest.ctx.globals);
  rt().exc.value = vnull();
  vm_reset();
  vm_collect();
}

int vm_run_json_in(const char* text, RunContext* ctx, const RunSetup& setup, Env** top_out) {
  try {
    return run_document(text, ctx, setup, top_out);
  } catch (const VeskFatal& fatal) {
    vm_note_fatal(fatal);
    return RUN_FATAL;
  }
}

void vm_note_fatal(const VeskFatal& fatal) {
  engine().latest.fatal = fatal;
  abandon_run();
}

const VeskFatal& vm_last_fatal() { return engine().latest.fatal; }
