// Classes, the method cache and attribute access.
#include "methods/str_methods.h"
#include "runtime/arena.h"
#include "runtime/dict.h"
#include "runtime/env.h"
#include "runtime/error.h"
#include "vm/engine.h"
#include "vm/frame.h"
#include "vm/ops.h"

// Direct-mapped and never invalidated while classes live: method tables are
// complete before a class value exists. A collection, which may free
// classes, clears it.

// By the class's id: classes are cells of one size, so the low bits of
// their addresses are alike and would put every class's entry for a name
// in one slot.
static inline uint32_t cache_slot(uint32_t name_hash, const Class* cls) {
  return (name_hash * 33 + (uint32_t)cls->id) % METHOD_CACHE_SIZE;
}

Value* class_lookup(Class* cls, const char* name) { return class_lookup_h(cls, name, str_hash(name)); }

// The search up the class chain, out of line: a hit in the cache then
// saves no registers.
__attribute__((noinline)) static Value* lookup_uncached(MethodCacheEntry* e, Class* cls, const char* name, uint32_t h) {
  for (Class* k = cls; k; k = k->parent) {
    DictEntry* d = dict_get_h(k->methods, name, h);
    if (d) {
      // Kept for the class the lookup started from, so that an inherited
      // method is found at once the next time too.
      *e = {cls, name, &d->value};
      return &d->value;
    }
  }
  return nullptr;
}

Value* class_lookup_h(Class* cls, const char* name, uint32_t h) {
  MethodCacheEntry* e = &engine().method_cache[cache_slot(h, cls)];
  if (e->cls == cls && e->name == name && e->method) return e->method;
  return lookup_uncached(e, cls, name, h);
}

bool vm_make_class(const ClassProto* proto, Env* env, Value* out) {
  Class* cls = (Class*)arena_alloc(sizeof(Class));
  cls->name = proto->name;
  cls->methods = dict_new();
  cls->parent = nullptr;
  cls->field_names = nullptr;
  cls->field_hashes = nullptr;
  cls->field_count = 0;
  cls->field_cap = 0;
  cls->id = ++engine().class_ids;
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

int32_t class_field_index(const Class* c, const char* name, uint32_t hash) {
  for (int32_t i = 0; i < c->field_count; i++)
    if (c->field_hashes[i] == hash && str_equal(c->field_names[i], name)) return i;
  return -1;
}

// The caller must have checked that the name is absent. Capacity goes 0, 4, 8, 16. Fields are only
// appended, so indexes already cached stay valid. The name is kept as a pointer and must live as
// long as the class.
static int32_t class_add_field(Class* c, const char* name, uint32_t hash) {
  if (c->field_count == c->field_cap) {
    int32_t cap = c->field_cap ? 2 * c->field_cap : 4;
    const char** names = (const char**)arena_alloc((size_t)cap * sizeof(char*));
    uint32_t* hashes = (uint32_t*)arena_alloc((size_t)cap * sizeof(uint32_t));
    for (int32_t i = 0; i < c->field_count; i++) {
      names[i] = c->field_names[i];
      hashes[i] = c->field_hashes[i];
    }
    c->field_names = names;
    c->field_hashes = hashes;
    c->field_cap = cap;
  }
  c->field_names[c->field_count] = name;
  c->field_hashes[c->field_count] = hash;
  return c->field_count++;
}

// Makes room for every field of the class's layout in the instance.
static void instance_grow(Instance* inst) {
  // Takes the class's capacity, not its count, so the next few new fields need no further copy.
  int32_t cap = inst->cls->field_cap;
  Value* fields = (Value*)arena_alloc((size_t)cap * sizeof(Value));
  for (int32_t i = 0; i < inst->cap; i++) fields[i] = inst->fields[i];
  set_unbound(fields, inst->cap, cap);
  inst->fields = fields;
  inst->cap = cap;
}

// Replaces *obj by the attribute; null and false after an error.
bool vm_get_attr(Value* obj, const char* name, uint32_t hash, Instr* in) {
  switch (obj->tag) {
    case T_INSTANCE: {
      Instance* inst = obj->as.inst;
      int32_t i = class_field_index(inst->cls, name, hash);
      if (i >= 0 && i < inst->cap && inst->fields[i].tag != T_UNBOUND) {
        if (in) {
          in->cache_id = inst->cls->id;
          in->cache_index = i;
        }
        *obj = inst->fields[i];
        return true;
      }
      Value* m = class_lookup_h(inst->cls, name, hash);
      if (m) {
        *obj = *m;
        return true;
      }
      vesk_error("'%s' has no attribute '%s'", inst->cls->name, name);
      break;
    }
    case T_SUPER: {
      Value* m = class_lookup_h(obj->as.sup->cls, name, hash);
      if (m) {
        *obj = *m;
        return true;
      }
      vesk_error("super has no attribute '%s'", name);
      break;
    }
    case T_DICT:
    case T_MODULE: {
      DictEntry* e = dict_get_h(obj->as.dict, name, hash);
      if (e) {
        *obj = e->value;
        return true;
      }
      vesk_error("Key '%s' not found in dict", name);
      break;
    }
    case T_STRING: *obj = str_method(obj->as.str, name, nullptr, 0); return !rt().exc.thrown;
    default: vesk_error("Cannot get attribute '%s' on %s", name, vesk_type_name(obj->tag)); break;
  }
  obj->tag = T_NULL;
  obj->as.bits = 0;
  obj->extra = 0;
  return false;
}

bool vm_set_attr(Value obj, const char* name, uint32_t hash, const Value& value, Instr* in) {
  if (obj.tag != T_INSTANCE) {
    vesk_error("Can only set attributes on instances");
    return false;
  }
  Instance* inst = obj.as.inst;
  Class* c = inst->cls;
  int32_t i = class_field_index(c, name, hash);
  // The first assignment of a name extends the layout for all instances of the class. Those made
  // earlier may then be too small, hence the capacity check, which must follow because
  // instance_grow reads the updated class.
  if (i < 0) i = class_add_field(c, name, hash);
  if (i >= inst->cap) instance_grow(inst);
  inst->fields[i] = value;
  if (in) {
    in->cache_id = c->id;
    in->cache_index = i;
  }
  return true;
}
