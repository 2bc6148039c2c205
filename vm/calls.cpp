// Activation environments of functions, methods and initialisers.
#include "runtime/arena.h"
#include "runtime/dict.h"
#include "runtime/env.h"
#include "runtime/error.h"
#include "vm/ops.h"

namespace {

constexpr uint32_t const_hash(const char* s) {
  uint32_t h = 5381;
  while (*s) h = h * 33 + (unsigned char)*s++;
  return h;
}

void bind_params(Env* env, const Function* fn, const Value* args, int32_t argc) {
  const int32_t* slots = fn->layout->param_slots;
  for (int32_t i = 0; i < argc; i++) env->slots[slots[i]] = args[i];
}

// "self", then "super" when the class has a parent.
Env* method_env(Function* m, Class* cls, Instance* self) {
  Env* env = env_new_activation(m->layout, m->closure);
  const ScopeLayout* l = m->layout;
  if (l->self_slot >= 0) env->slots[l->self_slot] = vobj(T_INSTANCE, self);
  if (cls->parent && l->super_slot >= 0) {
    SuperRef* r = (SuperRef*)arena_alloc(sizeof(SuperRef));
    r->cls = cls->parent;
    r->self = self;
    env->slots[l->super_slot] = vobj(T_SUPER, r);
  }
  return env;
}

}  // namespace

const char* const INIT_NAME = "init";
const uint32_t INIT_HASH = const_hash("init");

Env* vm_bind_call(Function* fn, const Value* args, int32_t argc) {
  if (argc != fn->param_count) {
    vesk_error("%s() expects %d args, got %d", fn->name, fn->param_count, argc);
    return nullptr;
  }
  Env* env = env_new_activation(fn->layout, fn->closure);
  bind_params(env, fn, args, argc);
  return env;
}

Env* vm_bind_method(Function* m, Class* cls, Instance* self, const char* method_name, const Value* args,
                    int32_t argc) {
  if (argc != m->param_count) {
    vesk_error("%s.%s() expects %d args, got %d", cls->name, method_name, m->param_count, argc);
    return nullptr;
  }
  Env* env = method_env(m, cls, self);
  bind_params(env, m, args, argc);
  return env;
}

Env* vm_bind_init(Function* init, Class* cls, Instance* self, const Value* args, int32_t argc) {
  if (argc != init->param_count) {
    vesk_error("%s.init() expects %d args, got %d", cls->name, init->param_count, argc);
    return nullptr;
  }
  Env* env = method_env(init, cls, self);
  bind_params(env, init, args, argc);
  return env;
}

// Sized for the fields instances of the class had so far, usually all.
Instance* vm_new_instance(Class* cls) {
  int32_t cap = cls->field_count;
  Instance* inst = (Instance*)arena_alloc(sizeof(Instance) + (size_t)cap * sizeof(Value));
  inst->cls = cls;
  inst->fields = instance_inline_fields(inst);
  inst->cap = cap;
  set_unbound(inst->fields, 0, cap);
  return inst;
}
