// The tagged value and the records every part of the engine shares.
#pragma once
#include <cstddef>
#include <cstdint>

#include "runtime/text.h"

enum ValueType : int32_t {
  T_NULL = 0,
  T_BOOL = 1,
  T_NUMBER = 2,
  T_STRING = 3,
  T_LIST = 4,
  T_DICT = 5,
  T_FUNCTION = 6,
  T_CLASS = 7,
  T_INSTANCE = 8,
  T_ITERATOR = 9,
  T_BUILTIN = 10,
  T_SUPER = 11,
  T_MODULE = 12,
  // Internal: the state of an activation slot whose name is not bound yet.
  // It is never a value a program can hold.
  T_UNBOUND = 13,
  T_HOST = 14,  // a function the embedding program supplies; shown and typed as a builtin
};

struct Value;
struct List;
struct Dict;
struct Env;
struct Function;
struct Class;
struct Instance;
struct Iterator;
struct SuperRef;
struct RunContext;
struct HostFunction;

// A builtin reads argc Values at args (owned by the caller; never kept) and
// returns one Value. On failure it calls vesk_error and returns null.
typedef Value (*BuiltinFn)(Value* args, int32_t argc, RunContext* ctx);

// Sixteen bytes: the tag, a zero word that fills the padding (so that a
// copied or hashed Value never carries undefined bytes), and the payload.
struct Value {
  int32_t tag;
  uint32_t extra;  // always zero
  union {
    uint64_t bits;
    double num;
    const char* str;
    List* list;
    Dict* dict;
    Function* fn;
    Class* cls;
    Instance* inst;
    Iterator* iter;
    SuperRef* sup;
    BuiltinFn builtin;
    HostFunction* host;
  } as;

  Value() = default;
  constexpr Value(int32_t t, uint64_t bits, uint64_t x) : tag(t), extra((uint32_t)x), as{bits} {}
  // A string value made at compile time (s: the bytes after a head).
  constexpr Value(int32_t t, const char* s) : tag(t), extra(0), as{.str = s} {}
  // Copies word by word: a Value is often read right after one of its
  // fields was written, and a wider load of it would have to wait for the
  // store to retire instead of taking the stored words directly.
  Value(const Value& o) { copy_from(o); }
  Value& operator=(const Value& o) {
    copy_from(o);
    return *this;
  }
  // A value just made is moved word by word too, but through plain reads:
  // one built inline then goes straight to its destination instead of
  // through a temporary in memory.
  Value(Value&& o) { move_from(o); }
  Value& operator=(Value&& o) {
    move_from(o);
    return *this;
  }

 private:
  // may_alias: the words are read and written as raw storage of a Value.
  typedef uint64_t __attribute__((may_alias)) Word;
  void move_from(const Value& o) {
    const Word* src = reinterpret_cast<const Word*>(&o);
    Word* dst = reinterpret_cast<Word*>(this);
    Word a = src[0], b = src[1];
    // Keeps the words apart, so that they are not read as one wide load.
    __asm__("" : "+r"(a), "+r"(b));
    dst[0] = a;
    dst[1] = b;
  }
  void copy_from(const Value& o) {
    const volatile Word* src = reinterpret_cast<const volatile Word*>(&o);
    Word* dst = reinterpret_cast<Word*>(this);
    dst[0] = src[0];
    dst[1] = src[1];
  }
};
static_assert(sizeof(Value) == 16);
// set_unbound and reset_unbound write the tag and the zero word as one
// little-endian word.
static_assert(offsetof(Value, tag) == 0 && offsetof(Value, extra) == 4);
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);

extern const Value VESK_TRUE;
extern const Value VESK_FALSE;
// The string value of each single byte (vesk_one_byte_string's), so that a
// read of a string's byte can hand out the address of a value, as a read of
// a list's element does.
struct OneByteValues {
  Value v[256];
};
extern const OneByteValues VESK_ONE_BYTE_VALUES;

const char* vesk_type_name(int32_t tag);

// clang-format off
inline Value vnull() { Value v; v.tag = T_NULL; v.as.bits = 0; v.extra = 0; return v; }
inline Value vbool(bool b) { Value v; v.tag = T_BOOL; v.as.bits = b ? 1 : 0; v.extra = 0; return v; }
inline Value vnum(double d) { Value v; v.tag = T_NUMBER; v.as.num = d; v.extra = 0; return v; }
// s: the bytes of a string value, after their head (runtime/text.h).
inline Value vstr(const char* s) { str_check(s); Value v; v.tag = T_STRING; v.as.str = s; v.extra = 0; return v; }
inline Value vlist(List* l) { Value v; v.tag = T_LIST; v.as.list = l; v.extra = 0; return v; }
inline Value vdict(Dict* d) { Value v; v.tag = T_DICT; v.as.dict = d; v.extra = 0; return v; }
inline Value vmodule(Dict* d) { Value v; v.tag = T_MODULE; v.as.dict = d; v.extra = 0; return v; }
inline Value vobj(int32_t tag, void* p) { Value v; v.tag = tag; v.as.bits = (uint64_t)(uintptr_t)p; v.extra = 0; return v; }
// clang-format on

inline Value vbuiltin(BuiltinFn fn) {
  Value v;
  v.tag = T_BUILTIN;
  v.as.builtin = fn;
  v.extra = 0;
  return v;
}

// Called like a builtin, with the record it was reached through. The record
// belongs to whoever made it and outlives every value that names it.
struct HostFunction {
  Value (*call)(HostFunction* self, Value* args, int32_t argc, RunContext* ctx);
  const char* name;
  void* data;
};

inline Value vhost(HostFunction* h) {
  Value v;
  v.tag = T_HOST;
  v.as.host = h;
  v.extra = 0;
  return v;
}

// Stores into a Value in place, field by field; a Value built in a
// temporary and copied whole is slower to read back.
inline void set_bool(Value* v, bool b) {
  v->tag = T_BOOL;
  v->as.bits = b ? 1 : 0;
  v->extra = 0;
}

// Marks values[from .. to) as slots that hold nothing yet (T_UNBOUND).
inline void set_unbound(Value* values, int32_t from, int32_t to) {
  typedef uint64_t __attribute__((may_alias)) Word;
  for (int32_t i = from; i < to; i++) {
    Word* w = reinterpret_cast<Word*>(&values[i]);
    w[0] = (uint64_t)T_UNBOUND;
    w[1] = 0;
  }
}

// The same for slots that already hold defined words: only the tag and the
// zero word are written, in one store. Nothing reads the payload of an
// unbound slot.
inline void reset_unbound(Value* values, int32_t from, int32_t to) {
  typedef uint64_t __attribute__((may_alias)) Word;
  for (int32_t i = from; i < to; i++) *reinterpret_cast<Word*>(&values[i]) = (uint64_t)T_UNBOUND;
}

inline bool vbool_of(Value v) { return (uint32_t)v.as.bits != 0; }

struct List {
  Value* items;
  int32_t count;
  int32_t capacity;
};

// A key and its value; key is null in an entry given up by a removal.
struct DictEntry {
  const char* key;
  Value value;
};

struct Dict {
  // The entries, capacity / 2 of them, in one block after the slots' tags
  // and entry indexes (runtime/dict.h). Only the first count + removed are
  // in use: a key that takes an unused slot takes the next entry, one that
  // takes a removed slot takes that slot's entry again. The slots' order is
  // the table's order; the entries' order means nothing.
  DictEntry* entries;
  int32_t capacity;  // slots, 8 * 2^k
  int32_t count;     // occupied slots
  int32_t removed;   // slots given up by removals, until the next rebuild
  int32_t scope;     // the table of a scope: see rt().scopes.epoch
};

// A scope. The top level, a module and the globals keep their names in a
// table (their slot order is observable); a function or method activation
// keeps them in fixed slots, one per name its code can bind, laid out when
// the function is loaded. A slot holds T_UNBOUND until its name is bound.
struct Env {
  Dict* vars;  // table scopes; null for an activation
  Env* parent;
  const struct ScopeLayout* layout;  // activations: the name of each slot
  Value* slots;                      // activations: layout->count values
  // Set when the record may not be handed back for reuse: it is permanent
  // (not collected), or a function or class made in this scope keeps it as
  // its closure; until then nothing but the running activation refers to it.
  int32_t kept;
  int32_t collected;  // allocated from the collected heap (not permanent)
  uint32_t gc_epoch;  // collection in which the scope was last reached
};

// The slots of an activation: parameters first (in order, a repeated name
// once), then self and super for methods, then every name the code
// defines or catches into.
struct ScopeLayout {
  const char** names;  // interned
  uint32_t* hashes;
  int32_t count;
  int32_t* param_slots;  // slot of each parameter
  // param_count when the parameters are distinct (slots 0 .. param_count - 1,
  // each written by every call), else 0: the slots a call need not clear.
  int32_t bound_by_call;
  // The same for a method call, which binds self as well: one more when
  // self's slot follows the parameters.
  int32_t bound_by_method;
  int32_t self_slot;  // -1 unless a method
  // -1 unless a method whose code, or code nested in it, can read the name
  // "super": only then does a call make the super reference.
  int32_t super_slot;
  bool names_super;  // this code or code nested in it refers to "super"
};

// Truth of a value, as used by JUMP_IF_FALSE and logical not.
bool vesk_truthy(Value v);
