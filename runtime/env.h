// Scopes of variables, taken from a pool of 256-record blocks.
#pragma once
#include <cstdint>

#include "runtime/dict.h"
#include "runtime/value.h"

struct EnvPool {
  Env records[256];
  int32_t count;
  EnvPool* next;
};

extern EnvPool* g_env_pool;

// A scope may be a reused one whose table grew in an earlier activation;
// that changes only its slot order, which nothing observes for activation
// scopes.
Env* env_new(Env* parent);
// A scope with a new table of capacity 8, for scopes whose slot order is
// observable (a module's top level, published in slot order).
Env* env_new_fresh(Env* parent);
// Hands the scope of a finished activation back for reuse, unless a closure
// captured it. Scopes are not values, so nothing else can refer to it.
void env_release(Env* env);
// Keeps the tables of the scopes waiting for reuse alive across a collection.
void env_mark_free_scopes();
// The nearest binding of the name; an undefined name is fatal.
Value env_get(Env* env, const char* name);
inline DictEntry* env_find(Env* env, const char* name, uint32_t hash) {
  for (; env; env = env->parent) {
    DictEntry* e = dict_get_h(env->vars, name, hash);
    if (e) return e;
  }
  return nullptr;
}
