// Scopes of variables: table scopes (top level, modules, globals) and
// activations with fixed slots (runtime/value.h describes both).
#pragma once
#include <cstdint>

#include "runtime/dict.h"
#include "runtime/state.h"
#include "runtime/value.h"

// A table scope with a new table of capacity 8 (a module's top level
// publishes its names in the table's slot order).
Env* env_new(Env* parent);

Env* env_new_activation_record(const ScopeLayout* layout, Env* parent);
void env_free_activation(Env* env);

// An activation laid out by layout, every slot unbound but the first
// `bound` (bound_by_call or bound_by_method), which the caller binds at once.
// The hot callers pass the current engine's scopes they already hold.
__attribute__((always_inline)) inline Env* env_new_activation(const ScopeLayout* layout, Env* parent, int32_t bound,
                                                              Scopes& scopes = rt().scopes) {
  int32_t n = layout->count;
  Env* e;
  if (n >= FREE_LISTS || !(e = scopes.free_activations[n])) return env_new_activation_record(layout, parent);
  scopes.free_activations[n] = e->parent;
  e->parent = parent;
  e->layout = layout;
  reset_unbound(e->slots, bound, n);
  return e;
}

// Hands a finished activation's record back to the allocator, unless it is
// kept (a closure captured it, or it is permanent). Scopes are not values, so
// nothing else can refer to an uncaptured one. Only activations come here.
__attribute__((always_inline)) inline void env_release(Env* env, Scopes& scopes = rt().scopes) {
  if (env->kept) return;
  int32_t n = env->layout->count;
  if (n >= FREE_LISTS) return env_free_activation(env);
  env->parent = scopes.free_activations[n];
  scopes.free_activations[n] = env;
}

// Drops the released activations kept for reuse, so that a collection
// frees them; called by the collector before it marks.
void env_forget_released();
// The nearest binding of the name from env outwards, or null.
Value* env_find(Env* env, const char* name, uint32_t hash);
// The same; an undefined name is fatal.
Value env_get(Env* env, const char* name);
// The slot of the name in an activation's layout, or -1.
int32_t layout_slot(const ScopeLayout* layout, const char* name, uint32_t hash);

inline Value* activation_find(Env* env, const char* name, uint32_t hash) {
  int32_t i = layout_slot(env->layout, name, hash);
  if (i < 0 || env->slots[i].tag == T_UNBOUND) return nullptr;
  return &env->slots[i];
}
