// Classes, the method cache and attribute access.
#include "methods/str_methods.h"
#include "runtime/arena.h"
#include "runtime/dict.h"
#include "runtime/env.h"
#include "runtime/error.h"
#include "vm/frame.h"
#include "vm/ops.h"

// Direct-mapped and never invalidated while classes live: method tables are
// complete before a class value exists. A collection, which may free
// classes, clears it.
MethodCacheEntry g_method_cache[64];

static inline uint32_t cache_slot(uint32_t name_hash, const Class* cls) {
  return (name_hash * 33 + (uint32_t)(uintptr_t)cls) % 64;
}

Value* class_lookup(Class* cls, const char* name) { return class_lookup_h(cls, name, vesk_hash(name)); }

Value* class_lookup_h(Class* cls, const char* name, uint32_t h) {
  MethodCacheEntry* e = &g_method_cache[cache_slot(h, cls)];
  if (e->cls == cls && e->name == name && e->method) return e->method;
  for (Class* k = cls; k; k = k->parent) {
    DictEntry* d = dict_get_h(k->methods, name, h);
    if (d) {
      g_method_cache[cache_slot(h, k)] = {k, name, &d->value};
      return &d->value;
    }
  }
  return nullptr;
}

bool vm_make_class(const ClassProto* proto, Env* env, Value* out) {
  Class* cls = (Class*)arena_alloc(sizeof(Class));
  cls->name = proto->name;
  cls->methods = dict_new();
  cls->parent = nullptr;
  if (proto->parent) {
    Value parent = env_get(env, proto->parent);
    if (parent.tag != T_CLASS) {
      vesk_error("'%s' is not a class", proto->parent);
      return false;
    }
    cls->parent = parent.as.cls;
  }
  for (int32_t i = 0; i < proto->method_count; i++) {
    Function* fn = (Function*)arena_alloc(sizeof(Function));
    *fn = *proto->method_protos[i];
    fn->closure = env;
    dict_set(cls->methods, proto->method_names[i], vobj(T_FUNCTION, fn));
  }
  *out = vobj(T_CLASS, cls);
  return true;
}

// Replaces *obj by the attribute; null after an error.
void vm_get_attr(Value* obj, const char* name, uint32_t hash) {
  switch (obj->tag) {
    case T_INSTANCE: {
      Instance* inst = obj->as.inst;
      DictEntry* e = dict_get_h(inst->fields, name, hash);
      if (e) { *obj = e->value; return; }
      Value* m = class_lookup_h(inst->cls, name, hash);
      if (m) { *obj = *m; return; }
      vesk_error("'%s' has no attribute '%s'", inst->cls->name, name);
      break;
    }
    case T_SUPER: {
      Value* m = class_lookup_h(obj->as.cls, name, hash);
      if (m) { *obj = *m; return; }
      vesk_error("super has no attribute '%s'", name);
      break;
    }
    case T_DICT:
    case T_MODULE: {
      DictEntry* e = dict_get_h(obj->as.dict, name, hash);
      if (e) { *obj = e->value; return; }
      vesk_error("Key '%s' not found in dict", name);
      break;
    }
    case T_STRING:
      *obj = str_method(obj->as.str, name, nullptr, 0);
      return;
    default:
      vesk_error("Cannot get attribute '%s' on %s", name, vesk_type_name(obj->tag));
      break;
  }
  obj->tag = T_NULL;
  obj->as.bits = 0;
  obj->extra = 0;
}

bool vm_set_attr(Value obj, const char* name, uint32_t hash, Value value) {
  if (obj.tag != T_INSTANCE) {
    vesk_error("Can only set attributes on instances");
    return false;
  }
  dict_set_h(obj.as.inst->fields, name, hash, value);
  return true;
}
