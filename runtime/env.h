// Scopes of variables: table scopes (top level, modules, globals) and
// activations with fixed slots (runtime/value.h describes both).
#pragma once
#include <cstdint>

#include "runtime/dict.h"
#include "runtime/value.h"

// A table scope with a new table of capacity 8.
Env* env_new(Env* parent);
// The same; kept for scopes whose slot order is observable (a module's
// top level, published in slot order), which every table scope now has.
Env* env_new_fresh(Env* parent);
// An activation laid out by layout, every slot unbound.
Env* env_new_activation(const ScopeLayout* layout, Env* parent);
// Hands a finished activation's record back to the allocator, unless a
// closure captured it. Scopes are not values, so nothing else can refer to
// an uncaptured one.
void env_release(Env* env);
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
