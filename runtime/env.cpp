#include "runtime/env.h"

#include <cstdlib>

#include "runtime/dict.h"
#include "runtime/error.h"

EnvPool* g_env_pool = nullptr;

Env* env_new(Env* parent) {
  if (!g_env_pool || g_env_pool->count >= 256) {
    EnvPool* p = (EnvPool*)calloc(1, sizeof(EnvPool));
    if (!p) vesk_fatal("Out of memory\n");
    p->next = g_env_pool;
    g_env_pool = p;
  }
  Env* e = &g_env_pool->records[g_env_pool->count++];
  e->vars = dict_new();
  e->parent = parent;
  return e;
}

DictEntry* env_find(Env* env, const char* name, uint32_t hash) {
  for (; env; env = env->parent) {
    DictEntry* e = dict_get_h(env->vars, name, hash);
    if (e) return e;
  }
  return nullptr;
}

Value env_get(Env* env, const char* name) {
  DictEntry* e = env_find(env, name, vesk_hash(name));
  if (!e) vesk_fatal("[Runtime Error] Undefined variable '%s'\n", name);
  return e->value;
}
