// The out-of-line parts of making activations (vm/bind.h), and new instances.
#include "runtime/arena.h"
#include "runtime/dict.h"
#include "runtime/env.h"
#include "runtime/error.h"
#include "vm/bind.h"
#include "vm/ops.h"

namespace {

constexpr StrLiteral INIT_TEXT("init");

}  // namespace

const char* const INIT_NAME = INIT_TEXT.text;
const uint32_t INIT_HASH = INIT_TEXT.head.hash;

Env* vm_arity_error(const char* owner, const char* name, int32_t expected, int32_t argc) {
  if (owner) vesk_error("%s.%s() expects %d args, got %d", owner, name, expected, argc);
  else vesk_error("%s() expects %d args, got %d", name, expected, argc);
  return nullptr;
}

void vm_bind_super(Env* env, int32_t slot, Class* cls, Instance* self) {
  SuperRef* r = (SuperRef*)arena_alloc(sizeof(SuperRef));
  r->cls = cls->parent;
  r->self = self;
  env->slots[slot] = vobj(T_SUPER, r);
}

// Sized for the fields instances of the class had so far, usually all.
Instance* vm_new_instance(Class* cls) {
  int32_t cap = cls->field_count;
  Instance* inst = (Instance*)arena_alloc(sizeof(Instance) + (size_t)cap * sizeof(Value));
  inst->cls = cls;
  inst->cls_id = cls->id;
  inst->fields = instance_inline_fields(inst);
  inst->cap = cap;
  set_unbound(inst->fields, 0, cap);
  return inst;
}
