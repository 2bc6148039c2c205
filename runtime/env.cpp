/*
 * Allocates scope records and resolves names outwards along the parent chain. A record holds its
 * variables either in a table (vars) or, when vars is null, in slots that its layout names;
 * env_find tells the two apart by vars alone.
 */
#include "runtime/env.h"

#include <cstring>

#include "runtime/arena.h"
#include "runtime/dict.h"
#include "runtime/error.h"
#include "runtime/gc.h"
#include "runtime/state.h"

static Env* new_record(size_t size, Env* parent) {
  Env* e = (Env*)arena_alloc(size);
  e->vars = nullptr;
  e->parent = parent;
  e->layout = nullptr;
  e->slots = nullptr;
  // A record made while permanent is nonzero starts out kept, so env_release never recycles it.
  e->collected = rt().gc.permanent == 0;
  e->kept = !e->collected;
  e->gc_epoch = 0;
  return e;
}

Env* env_new(Env* parent) {
  Env* e = new_record(sizeof(Env), parent);
  e->vars = dict_new();
  e->vars->scope = 1;
  rt().scopes.epoch++;
  return e;
}

Env* env_new_activation_record(const ScopeLayout* layout, Env* parent) {
  Env* e = new_record(sizeof(Env) + (size_t)layout->count * sizeof(Value), parent);
  // The slots sit directly behind the Env in one block, hence the combined size here and in
  // env_free_activation.
  e->slots = (Value*)(e + 1);
  e->layout = layout;
  set_unbound(e->slots, 0, layout->count);
  return e;
}

void env_free_activation(Env* env) { gc_free(env, sizeof(Env) + (size_t)env->layout->count * sizeof(Value)); }

void env_forget_released() {
  for (Env*& head : rt().scopes.free_activations) head = nullptr;
}

int32_t layout_slot(const ScopeLayout* layout, const char* name, uint32_t hash) {
  for (int32_t i = 0; i < layout->count; i++)
    if (layout->hashes[i] == hash && str_equal(layout->names[i], name)) return i;
  return -1;
}

Value* env_find(Env* env, const char* name, uint32_t hash) {
  for (; env; env = env->parent) {
    // An activation's unbound slot counts as absent, so the search goes on to the parent.
    if (env->vars) {
      DictEntry* e = dict_get_h(env->vars, name, hash);
      if (e) return &e->value;
    } else if (Value* v = activation_find(env, name, hash)) {
      return v;
    }
  }
  return nullptr;
}

Value env_get(Env* env, const char* name) {
  Value* v = env_find(env, name, str_hash(name));
  // vesk_fatal does not return, so a null v is never dereferenced.
  if (!v) vesk_fatal("[Runtime Error] Undefined variable '%s'\n", name);
  return *v;
}
