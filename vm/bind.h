// Activation environments of functions, methods and initialisers, made on
// every call: inline, with the arity error and the super reference out of
// line. Each returns null after raising the arity error.
#pragma once
#include <cstdint>

#include "runtime/env.h"
#include "runtime/object.h"
#include "runtime/value.h"

// Raises "NAME() expects ..." (owner null) or "OWNER.NAME() expects ...";
// returns null. Kept out of line even by the link-time inliner, which
// would otherwise copy it into every call path of the dispatch loop as
// that grows.
__attribute__((noinline, cold)) Env* vm_arity_error(const char* owner, const char* name, int32_t expected,
                                                    int32_t argc);
// Binds "super" in a method's activation: the class above cls, and self.
void vm_bind_super(Env* env, int32_t slot, Class* cls, Instance* self);

__attribute__((always_inline)) inline void vm_bind_params(Env* env, const Function* fn, const Value* args,
                                                          int32_t argc) {
  const int32_t* slots = fn->layout->param_slots;
  for (int32_t i = 0; i < argc; i++) env->slots[slots[i]] = args[i];
}

__attribute__((always_inline)) inline Env* vm_bind_call(Function* fn, const Value* args, int32_t argc,
                                                        Scopes& scopes = rt().scopes) {
  if (__builtin_expect(argc != fn->param_count, 0)) return vm_arity_error(nullptr, fn->name, fn->param_count, argc);
  Env* env = env_new_activation(fn->layout, fn->closure, fn->layout->bound_by_call, scopes);
  vm_bind_params(env, fn, args, argc);
  return env;
}

// "self", then "super" when the class has a parent and the code names it.
__attribute__((always_inline)) inline Env* vm_bind_method(Function* m, Class* cls, Instance* self,
                                                          const char* method_name, const Value* args, int32_t argc,
                                                          Scopes& scopes = rt().scopes) {
  if (__builtin_expect(argc != m->param_count, 0)) return vm_arity_error(cls->name, method_name, m->param_count, argc);
  const ScopeLayout* l = m->layout;
  Env* env = env_new_activation(l, m->closure, l->bound_by_method, scopes);
  if (l->self_slot >= 0) env->slots[l->self_slot] = vobj(T_INSTANCE, self);
  if (__builtin_expect(l->super_slot >= 0, 0) && cls->parent) vm_bind_super(env, l->super_slot, cls, self);
  vm_bind_params(env, m, args, argc);
  return env;
}

extern const char* const INIT_NAME;

__attribute__((always_inline)) inline Env* vm_bind_init(Function* init, Class* cls, Instance* self, const Value* args,
                                                        int32_t argc, Scopes& scopes = rt().scopes) {
  return vm_bind_method(init, cls, self, INIT_NAME, args, argc, scopes);
}
