// Heap records behind the reference tags: functions, classes, instances,
// iterators, and the per-run context that builtins receive.
#pragma once
#include <cstdint>

#include "runtime/value.h"

struct Instr;

// Also the layout of a loaded function definition (its closure is null).
struct Function {
  const char* name;
  const char** params;
  int32_t param_count;
  Instr* code;
  int32_t code_count;
  Env* closure;
  const char* source;  // module file path of the defining document; null for the main one
  Instr* fast_code;    // code without its no-op instructions, run when not tracing
  int32_t fast_count;
  const ScopeLayout* layout;  // the slots of an activation, fixed at load
};

struct Class {
  const char* name;
  Dict* methods;  // name -> T_FUNCTION; complete once the class value exists
  Class* parent;
  // Every field name set on an instance of the class, in the order first
  // set: the layout by which instances keep their field values.
  const char** field_names;
  uint32_t* field_hashes;
  int32_t field_count;
  int32_t field_cap;
  uint64_t id;  // never reused, so caches keyed by it outlive the class safely
};

// Field values at the indexes of the class's layout; a field that this
// instance has not set is T_UNBOUND. The values start inline, right after
// the record, and move to a block of their own when the layout outgrows them.
// cls_id repeats cls->id, so that a cached field or method is checked
// without reading the class; it costs no memory, since a cell's size is a
// multiple of 16 bytes.
struct Instance {
  Class* cls;
  Value* fields;
  int32_t cap;
  uint64_t cls_id;
};

inline Value* instance_inline_fields(Instance* inst) { return (Value*)(inst + 1); }

// The value of "super" in a method: the class above the receiver's class,
// and the receiver.
struct SuperRef {
  Class* cls;
  Instance* self;
};

enum IterKind : int32_t { ITER_LIST = 0, ITER_DICT = 1, ITER_STRING = 2, ITER_RANGE = 3 };

struct Iterator {
  int32_t kind;
  int32_t index;
  void* source;  // List*, Dict* or the string's bytes; null for a range
  int32_t slot;
};

// The numbers range(start, stop, step) would list, made one at a time:
// next, then next + step, while below stop (above it for a step of 0 or
// less).
struct RangeIterator {
  Iterator it;
  double next;
  double stop;
  double step;
};

constexpr int BASE_DIR_SIZE = 4096;

struct RunContext {
  Env* globals;
  char base_dir[BASE_DIR_SIZE];
  int32_t line;
  int32_t trace;
  // Runs the document's own code rather than the compacted one: while
  // tracing, so that traced indexes are those of the document, and under
  // VESK_FUSE=0.
  int32_t plain;
  // Superinstructions take their fallbacks (VESK_FUSE=fallback).
  int32_t fallback;
  int32_t counting;  // non-zero while the run has an instruction budget
  int64_t budget;    // instructions it may still execute
};
