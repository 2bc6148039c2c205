// Slow paths and helpers of the instructions, called from the loop.
#pragma once
#include <cmath>
#include <cstdint>
#include <new>

#include "bytecode/instr.h"
#include "runtime/error.h"
#include "runtime/object.h"
#include "runtime/value.h"

// Runs a builtin; memory its C++ containers cannot get raises "Out of memory".
inline Value vm_call_builtin(BuiltinFn fn, Value* args, int32_t argc, RunContext* ctx) {
  try {
    return fn(args, argc, ctx);
  } catch (const std::bad_alloc&) {
    vesk_out_of_memory();
    return vnull();
  }
}

// a % b as fmod computes it (the sign of a, exact), through integer
// division when both are integers below 2^53 in magnitude: the same value,
// zero included (fmod gives -0.0 for a negative a), at a fraction of fmod's
// cost. b must not be 0.
__attribute__((always_inline)) inline double vm_fmod(double a, double b) {
  constexpr double LIMIT = 9007199254740992.0;  // 2^53
  if (a > -LIMIT && a < LIMIT && b > -LIMIT && b < LIMIT) {
    int64_t ia = (int64_t)a, ib = (int64_t)b;
    if ((double)ia == a && (double)ib == b) {
      int64_t r = ia % ib;
      return r != 0 ? (double)r : std::copysign(0.0, a);
    }
  }
  return std::fmod(a, b);
}

// Slow paths of the loop return false after raising a runtime error
// (vesk_error), true otherwise.
//
// Operators. vm_binary replaces *a (the left operand) by the result; on
// failure it stores null.
bool vm_binary(const Instr* in, Value* a, Value b);
Value vm_negate(Value v);

// Collections.
Value vm_make_list(const Value* items, int32_t n);
bool vm_make_dict(const Value* items, int32_t n, DictTemplate* t, Value* out);
bool vm_index_get(Value container, Value key, Value* out);
bool vm_index_set(Value container, Value key, Value value);

// Iteration.
bool vm_make_iter(Value source, Value* out);
// Stores the next element and returns true, or returns false when exhausted.
bool vm_for_iter(Iterator* it, Value* out);
// RANGE_ITER's work when its callee is the builtin range: what MAKE_ITER
// would make of range(args), an iterator over its numbers, made without the
// list wherever that cannot be told (else over the list); false with
// range's error raised.
bool vm_range_iter(Value* args, int32_t argc, RunContext* ctx, Value* out);

// Classes and attributes.
bool vm_make_class(const ClassProto* proto, Env* env, Value* out);
Value* class_lookup(Class* cls, const char* name);
// The same with the name's hash already known.
Value* class_lookup_h(Class* cls, const char* name, uint32_t hash);
extern const uint32_t INIT_HASH;
// Attribute access; an instance field read or written fills the
// instruction's cache when in is given. vm_get_attr replaces *object by
// the attribute (null on failure).
bool vm_get_attr(Value* object, const char* name, uint32_t hash, Instr* in);
bool vm_set_attr(Value object, const char* name, uint32_t hash, const Value& value, Instr* in);
// Index of the field in the class's layout, or -1.
int32_t class_field_index(const Class* c, const char* name, uint32_t hash);

// Activation environments are in vm/bind.h.
Instance* vm_new_instance(Class* cls);
extern const char* const INIT_NAME;

// Modules: obtains and loads a module's code (false after raising), and
// publishes the bindings of its finished environment.
bool vm_import_load(RunContext* ctx, const char* path, Instr** code, int32_t* count, const char** source);
void vm_import_publish(RunContext* ctx, Env* module_env, const char* path, const char* alias);
