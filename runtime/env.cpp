#include "runtime/env.h"

#include <cstdlib>
#include <cstring>

#include "runtime/dict.h"
#include "runtime/error.h"
#include "runtime/gc.h"

EnvPool* g_env_pool = nullptr;
static Env* g_free_envs = nullptr;  // linked through parent

Env* env_new(Env* parent) {
  if (g_free_envs) {
    Env* e = g_free_envs;
    g_free_envs = e->parent;
    e->parent = parent;
    return e;
  }
  if (!g_env_pool || g_env_pool->count >= 256) {
    EnvPool* p = (EnvPool*)calloc(1, sizeof(EnvPool));
    if (!p) vesk_fatal("Out of memory\n");
    p->next = g_env_pool;
    g_env_pool = p;
  }
  Env* e = &g_env_pool->records[g_env_pool->count++];
  e->vars = dict_new();
  e->parent = parent;
  e->captured = 0;
  return e;
}

Env* env_new_fresh(Env* parent) {
  Env* e = env_new(parent);
  if (e->vars->capacity != 8) e->vars = dict_new();
  return e;
}

void env_release(Env* env) {
  if (env->captured) return;
  // Only the slot states need clearing: nothing reads the key or value of
  // a slot that is not in use.
  Dict* d = env->vars;
  for (int32_t i = 0; i < d->capacity; i++) d->entries[i].used = 0;
  d->count = 0;
  d->removed = 0;
  env->parent = g_free_envs;
  g_free_envs = env;
}

void env_mark_free_scopes() {
  for (Env* e = g_free_envs; e; e = e->parent) gc_mark_dict(e->vars);
}

Value env_get(Env* env, const char* name) {
  DictEntry* e = env_find(env, name, vesk_hash(name));
  if (!e) vesk_fatal("[Runtime Error] Undefined variable '%s'\n", name);
  return e->value;
}
