// Loaded instructions and the definitions they carry.
#pragma once
#include <cstdint>

#include "runtime/object.h"
#include "runtime/value.h"

// Every instruction a document can hold, in opcode order (NOP is 0), with
// its facts: the kind of its operand, where control goes after it, its
// stack effect when it does not jump (the values it pops, plus per_operand
// for each unit of its count, and pushes), and the values it pops when it
// jumps. The enum, the names the loader reads, the loader's and the
// compaction's reading of operands and targets, the loop's dispatch table
// and _zorv.opcodes() are all made from this one list.
//   X(name, operand, flow, pops, pushes, per_operand, jump_pops)
#define VESK_OPCODES(X)                                     \
  X(NOP, OPERAND_NONE, FLOW_NEXT, 0, 0, 0, 0)               \
  X(LOAD_CONST, OPERAND_CONST, FLOW_NEXT, 0, 1, 0, 0)       \
  X(LOAD_NAME, OPERAND_NAME, FLOW_NEXT, 0, 1, 0, 0)         \
  X(STORE_NAME, OPERAND_NAME, FLOW_NEXT, 1, 0, 0, 0)        \
  X(DEFINE_NAME, OPERAND_NAME, FLOW_NEXT, 1, 0, 0, 0)       \
  X(BINARY_OP, OPERAND_OPERATOR, FLOW_NEXT, 2, 1, 0, 0)     \
  X(UNARY_OP, OPERAND_OPERATOR, FLOW_NEXT, 1, 1, 0, 0)      \
  X(JUMP, OPERAND_TARGET, FLOW_JUMP, 0, 0, 0, 0)            \
  X(JUMP_IF_FALSE, OPERAND_TARGET, FLOW_BRANCH, 1, 0, 0, 1) \
  X(POP, OPERAND_NONE, FLOW_NEXT, 1, 0, 0, 0)               \
  X(RETURN, OPERAND_NONE, FLOW_END, 1, 0, 0, 0)             \
  X(CALL, OPERAND_COUNT, FLOW_CALL, 1, 1, 1, 0)             \
  X(MAKE_LIST, OPERAND_COUNT, FLOW_NEXT, 0, 1, 1, 0)        \
  X(MAKE_DICT, OPERAND_COUNT, FLOW_NEXT, 0, 1, 2, 0)        \
  X(INDEX_GET, OPERAND_NONE, FLOW_NEXT, 2, 1, 0, 0)         \
  X(INDEX_SET, OPERAND_NONE, FLOW_NEXT, 3, 1, 0, 0)         \
  X(GET_ATTR, OPERAND_NAME, FLOW_NEXT, 1, 1, 0, 0)          \
  X(SET_ATTR, OPERAND_NAME, FLOW_NEXT, 2, 1, 0, 0)          \
  X(METHOD_CALL, OPERAND_METHOD, FLOW_CALL, 1, 1, 1, 0)     \
  X(MAKE_FUNCTION, OPERAND_FUNCTION, FLOW_NEXT, 0, 1, 0, 0) \
  X(MAKE_CLASS, OPERAND_CLASS, FLOW_NEXT, 0, 1, 0, 0)       \
  X(THROW, OPERAND_NONE, FLOW_END, 1, 0, 0, 0)              \
  X(SETUP_TRY, OPERAND_TRY, FLOW_NEXT, 0, 0, 0, 0)          \
  X(END_TRY, OPERAND_NONE, FLOW_NEXT, 0, 0, 0, 0)           \
  X(IMPORT, OPERAND_IMPORT, FLOW_CALL, 0, 0, 0, 0)          \
  X(MAKE_ITER, OPERAND_NONE, FLOW_NEXT, 1, 1, 0, 0)         \
  X(FOR_ITER, OPERAND_TARGET, FLOW_BRANCH, 0, 1, 0, 1)      \
  X(LINE, OPERAND_LINE, FLOW_NEXT, 0, 0, 0, 0)              \
  X(DUP, OPERAND_NONE, FLOW_NEXT, 1, 2, 0, 0)               \
  X(RANGE_ITER, OPERAND_COUNT, FLOW_CALL, 1, 1, 1, 0)

// What an instruction's "arg" holds in a document.
enum OperandKind : int32_t {
  OPERAND_NONE,      // nothing (an arg present is skipped)
  OPERAND_CONST,     // a constant: {"t": "s"|"n"|"b"|"null", "v": ...}
  OPERAND_NAME,      // a name: of a variable, or of a field
  OPERAND_OPERATOR,  // an operator's text ("+", "<=", "!", ...)
  OPERAND_COUNT,     // a count: of arguments, of elements, of pairs
  OPERAND_LINE,      // a source line
  OPERAND_TARGET,    // the index of an instruction of the same array
  OPERAND_METHOD,    // {"method": NAME, "argc": N}
  OPERAND_TRY,       // {"catch_ip": TARGET, "err_var": NAME or absent}
  OPERAND_IMPORT,    // {"path": PATH, "alias": NAME or null}
  OPERAND_FUNCTION,  // a function definition
  OPERAND_CLASS,     // a class definition
};

// Where control goes after an instruction.
enum Flow : int32_t {
  FLOW_NEXT,    // the next instruction
  FLOW_JUMP,    // its target, always
  FLOW_BRANCH,  // its target or the next instruction
  FLOW_CALL,    // a frame of the callee (or module), then the next instruction
  FLOW_END,     // out of the frame (or, for a throw, to a catch)
};

struct OpcodeFacts {
  const char* name;
  OperandKind operand;
  Flow flow;
  int32_t pops, pushes, per_operand, jump_pops;
};

enum Opcode : int32_t {
#define VESK_OPCODE_ENUM(name, operand, flow, pops, pushes, per_operand, jump_pops) name,
  VESK_OPCODES(VESK_OPCODE_ENUM)
#undef VESK_OPCODE_ENUM
      OPCODE_COUNT
};
static_assert(OPCODE_COUNT == 30 && DUP == 28 && RANGE_ITER == 29);

inline constexpr OpcodeFacts OPCODE_FACTS[OPCODE_COUNT] = {
#define VESK_OPCODE_FACTS(name, operand, flow, pops, pushes, per_operand, jump_pops) \
  {#name, operand, flow, pops, pushes, per_operand, jump_pops},
    VESK_OPCODES(VESK_OPCODE_FACTS)
#undef VESK_OPCODE_FACTS
};

// The facts of a document opcode (an internal one has none).
constexpr const OpcodeFacts& opcode_facts(int32_t op) { return OPCODE_FACTS[op]; }
// An instruction whose operand is a target in its own array.
constexpr bool has_target(int32_t op) {
  return op >= 0 && op < OPCODE_COUNT && OPCODE_FACTS[op].operand == OPERAND_TARGET;
}

// Internal instructions, never read from a document, numbered after the
// document's. END_CODE ends every code array, at index count, so the loop
// needs no bounds test to notice the end of the code. The others are the
// fused forms, which appear only in code run untraced (see compact.h): the
// rows of vm/fused_forms.cpp give the instructions each stands for
// and the operands it carries (docs/fused-forms.md is made from them); a
// superinstruction's first instruction carries what it needs of the
// others, slots as 1 + index.
// Each with the document instruction it starts from, whose name messages
// use (END_CODE has none), and the instruction whose handler it falls back
// to when its operands are not at hand: a superinstruction's is the
// instruction it starts with (or a shorter superinstruction of the same
// start); a fold, which keeps no instruction to fall back to, names itself.
#define VESK_INTERNAL_OPCODES(X)                        \
  X(END_CODE, NOP, END_CODE)                            \
  X(COMPARE_JUMP, BINARY_OP, COMPARE_JUMP)              \
  X(SET_ATTR_POP, SET_ATTR, SET_ATTR_POP)               \
  X(INDEX_SET_POP, INDEX_SET, INDEX_SET_POP)            \
  X(CONST_DEFINE, LOAD_CONST, CONST_DEFINE)             \
  X(AND_JUMP, DUP, AND_JUMP)                            \
  X(OR_JUMP, DUP, OR_JUMP)                              \
  X(CONST_BINARY, BINARY_OP, CONST_BINARY)              \
  X(CONST_COMPARE_JUMP, BINARY_OP, CONST_COMPARE_JUMP)  \
  X(CALL_POP, CALL, CALL_POP)                           \
  X(METHOD_CALL_POP, METHOD_CALL, METHOD_CALL_POP)      \
  X(LOCAL_ATTR, LOAD_NAME, LOAD_NAME)                   \
  X(LOCAL_ATTR_STORE, LOAD_NAME, LOAD_NAME)             \
  X(LOCAL_PAIR, LOAD_NAME, LOAD_NAME)                   \
  X(LOCAL_INDEX, LOAD_NAME, LOAD_NAME)                  \
  X(LOCAL_ATTR_INDEX, LOAD_NAME, LOCAL_ATTR)            \
  X(LOCAL_CONST, LOAD_NAME, LOAD_NAME)                  \
  X(CONST_SET_ATTR, SET_ATTR, CONST_SET_ATTR)           \
  X(CONST_INDEX_SET, INDEX_SET, CONST_INDEX_SET)        \
  X(LOCAL_CONST_OP, LOAD_NAME, LOAD_NAME)               \
  X(LOCAL_LOCAL_OP, LOAD_NAME, LOAD_NAME)               \
  X(LOCAL_CONST_STORE, LOAD_NAME, LOAD_NAME)            \
  X(LOCAL_LOCAL_STORE, LOAD_NAME, LOAD_NAME)            \
  X(LOCAL_CONST_STEP, LOAD_NAME, LOAD_NAME)             \
  X(LOCAL_LOCAL_STEP, LOAD_NAME, LOAD_NAME)             \
  X(LOCAL_CONST_JUMP, LOAD_NAME, LOAD_NAME)             \
  X(LOCAL_LOCAL_JUMP, LOAD_NAME, LOAD_NAME)             \
  X(NULL_COMPARE_JUMP, BINARY_OP, NULL_COMPARE_JUMP)    \
  X(LOCAL_NULL_JUMP, LOAD_NAME, LOAD_NAME)              \
  X(LOCAL_ATTR_UPDATE, LOAD_NAME, LOAD_NAME)            \
  X(LOCAL_ATTR_DEFINE, LOAD_NAME, LOAD_NAME)            \
  X(LOCAL_ATTR_INDEX_DEFINE, LOAD_NAME, LOCAL_ATTR)     \
  X(LOCAL_ATTR_LOCAL, LOAD_NAME, LOCAL_ATTR)            \
  X(LOCAL_LOCAL_ATTR, LOAD_NAME, LOAD_NAME)             \
  X(LOCAL_ATTR_STEP, LOAD_NAME, LOAD_NAME)              \
  X(LOCAL_ATTR_CONST_JUMP, LOAD_NAME, LOCAL_ATTR)       \
  X(LOCAL_ATTR_LOCAL_JUMP, LOAD_NAME, LOCAL_ATTR_LOCAL) \
  X(LOCAL_LOCAL_ATTR_JUMP, LOAD_NAME, LOAD_NAME)        \
  X(LOCAL_DUP_ATTR, LOAD_NAME, LOAD_NAME)               \
  X(BINARY_SET_ATTR, BINARY_OP, BINARY_OP)              \
  X(LOCAL_ATTR_JUMP, LOAD_NAME, LOCAL_ATTR)             \
  X(LOCAL_OP, LOAD_NAME, LOAD_NAME)                     \
  X(LOCAL_JUMP, LOAD_NAME, LOAD_NAME)                   \
  X(CALL_JUMP, CALL, CALL_JUMP)                         \
  X(METHOD_CALL_JUMP, METHOD_CALL, METHOD_CALL_JUMP)    \
  X(LOCAL_RETURN, LOAD_NAME, LOAD_NAME)                 \
  X(LOCAL_ATTR_RETURN, LOAD_NAME, LOAD_NAME)            \
  X(BINARY_DEFINE, BINARY_OP, BINARY_OP)                \
  X(LOCAL_OP_DEFINE, LOAD_NAME, LOAD_NAME)              \
  X(LOCAL_ATTR_UPDATE_ATTR, LOAD_NAME, LOCAL_DUP_ATTR)  \
  X(CONST_DEFINE_PAIR, LOAD_CONST, CONST_DEFINE_PAIR)   \
  X(AND_ELSE, DUP, AND_ELSE)                            \
  X(OR_ELSE, DUP, OR_ELSE)                              \
  X(AND_RETURN, DUP, AND_RETURN)                        \
  X(OR_RETURN, DUP, OR_RETURN)                          \
  X(FOR_DEFINE, FOR_ITER, FOR_DEFINE)                   \
  X(LOCAL_INDEX_DEFINE, LOAD_NAME, LOAD_NAME)           \
  X(LOCAL_SET_INDEX, LOAD_NAME, LOAD_NAME)              \
  X(LOCAL_INDEX_SET, LOAD_NAME, LOAD_NAME)              \
  X(INDEX_COPY, LOAD_NAME, LOAD_NAME)                   \
  X(LOCAL_CONST_DEFINE, LOAD_NAME, LOAD_NAME)           \
  X(LOCAL_LOCAL_DEFINE, LOAD_NAME, LOAD_NAME)           \
  X(LOCAL_OP_STORE, LOAD_NAME, LOAD_NAME)               \
  X(LOCAL_OFFSET_INDEX, LOAD_NAME, LOAD_NAME)           \
  X(OFFSET_CONST_SET, LOAD_NAME, LOAD_NAME)             \
  X(BINARY_STORE, BINARY_OP, BINARY_OP)                 \
  X(BINARY_STEP, BINARY_OP, BINARY_OP)                  \
  X(BINARY_RETURN, BINARY_OP, BINARY_OP)                \
  X(CONST_LOCAL_OP, LOAD_CONST, LOAD_CONST)             \
  X(LOCAL_LOCAL_SET_ATTR, LOAD_NAME, LOCAL_PAIR)        \
  X(LOCAL_TEST, LOAD_NAME, LOAD_NAME)                   \
  X(CONST_TEST, LOAD_CONST, CONST_TEST)

enum InternalOpcodeIndex : int32_t {
#define VESK_INTERNAL_INDEX(name, origin, fallback) INTERNAL_##name,
  VESK_INTERNAL_OPCODES(VESK_INTERNAL_INDEX)
#undef VESK_INTERNAL_INDEX
      INTERNAL_OPCODE_COUNT
};
#define VESK_INTERNAL_CONSTANT(name, origin, fallback) \
  constexpr int32_t name = (int32_t)OPCODE_COUNT + (int32_t)INTERNAL_##name;
VESK_INTERNAL_OPCODES(VESK_INTERNAL_CONSTANT)
#undef VESK_INTERNAL_CONSTANT
constexpr int32_t ALL_OPCODE_COUNT = (int32_t)OPCODE_COUNT + (int32_t)INTERNAL_OPCODE_COUNT;

// Per internal opcode, its fallback and its origin (see above). Kept at
// namespace scope: an array local to a constexpr function is copied onto
// the stack wherever a call of it is not folded, as in the loop's call
// handlers.
inline constexpr int32_t INTERNAL_FALLBACKS[] = {
#define VESK_INTERNAL_FALLBACK(name, origin, fallback) fallback,
    VESK_INTERNAL_OPCODES(VESK_INTERNAL_FALLBACK)
#undef VESK_INTERNAL_FALLBACK
};
inline constexpr int32_t INTERNAL_ORIGINS[] = {
#define VESK_INTERNAL_ORIGIN(name, origin, fallback) origin,
    VESK_INTERNAL_OPCODES(VESK_INTERNAL_ORIGIN)
#undef VESK_INTERNAL_ORIGIN
};

// The instruction whose handler an opcode falls back to (see above); a
// document opcode and a fold are their own.
constexpr int32_t fallback_of(int32_t op) {
  return op >= OPCODE_COUNT && op < ALL_OPCODE_COUNT ? INTERNAL_FALLBACKS[op - OPCODE_COUNT] : op;
}
// The document instruction an opcode starts from (itself for a document
// opcode; NOP for END_CODE).
constexpr int32_t origin_of(int32_t op) {
  return op >= OPCODE_COUNT && op < ALL_OPCODE_COUNT ? INTERNAL_ORIGINS[op - OPCODE_COUNT] : op;
}
// A superinstruction: an internal instruction with a fallback of its own.
constexpr bool is_superinstruction(int32_t op) { return fallback_of(op) != op; }

// Operator of a BINARY_OP, decided by the first two characters of its text.
enum OpKind : int32_t {
  OPK_ADD,
  OPK_SUB,
  OPK_MUL,
  OPK_DIV,
  OPK_MOD,
  OPK_LT,
  OPK_LE,
  OPK_GT,
  OPK_GE,
  OPK_EQ,
  OPK_NE,
  OPK_UNKNOWN,
  // UNARY_OP
  OPK_NEG,
  OPK_NOT,
};

typedef Function FunctionProto;
struct DictTemplate;

struct ClassProto {
  const char* name;
  const char* parent;  // null without a parent
  const char** method_names;
  FunctionProto** method_protos;
  int32_t method_count;
};

// What an instruction carries besides what the loop's fast paths read:
// its names, its line, the caches of name searches, its definitions. Each
// instruction a document loads has its own; the copies that compaction
// makes (vm/compact.h) point at the record of the instruction they were
// made from (a fold at that of the instruction it reads as), so a name
// search remembered by either serves both. The members of the union are
// read only for the opcodes they are named for.
struct InstrCold {
  // The name (of a variable, a field or a module binding) or the operator
  // text; the method name of a METHOD_CALL and the err_var of a SETUP_TRY
  // are method and err_var.
  const char* arg_str;
  const char* method;
  uint32_t hash;  // djb2 of arg_str (or of method for METHOD_CALL, err_var for SETUP_TRY)
  int32_t line;   // operand of the nearest LINE before this instruction, 0 if none
  // What only some opcodes have, each in its own member.
  union {
    // LOAD_NAME and STORE_NAME whose name is not in their own activation.
    // Activations passed on the way out: their layouts and the slot of the
    // name in each (-1 when the layout has none), for the first two. When
    // the search reaches a table past at most two activations whose layouts
    // have no slot for the name (nc_hops of them) and passes only tables
    // from there, the binding it found (nc_value), the table it reached
    // (nc_table) and the rt().scopes.epoch it was found in: while the epoch
    // is the same, a search that passes activations of the same layouts and
    // reaches the same table finds the same binding, since a layout never
    // gains a slot.
    struct {
      int32_t nc_hops;
      int32_t nc_slot[2];
      const ScopeLayout* nc_layout[2];
      uint64_t nc_epoch;
      Env* nc_table;
      Value* nc_value;
    };
    FunctionProto* fn_proto;      // MAKE_FUNCTION
    DictTemplate* dict_template;  // MAKE_DICT of a few pairs (runtime/dict.h)
    ClassProto* class_proto;      // MAKE_CLASS
    const char* err_var;          // SETUP_TRY
    struct {                      // IMPORT
      const char* path;
      const char* alias;
    };
  };
};
static_assert(sizeof(InstrCold) == 80);

// One loaded instruction: what the loop's fast paths read, in one cache
// line (compacted code is aligned to them), the rest in its InstrCold.
struct Instr {
  // In code made by jp_compact (vm/compact.h): the loop's handler of
  // op, which the loop jumps to when nothing hooks its instructions; null
  // in a document's own code, which runs only hooked.
  const void* handler;
  int16_t op;
  // OpKind of BINARY_OP and UNARY_OP; for METHOD_CALL, the MethodId of its
  // name once a list or string received it (METHOD_UNRESOLVED, 0, before).
  int16_t opk;
  // Name instructions (and the err_var of SETUP_TRY) in a function's code:
  // 1 + the activation slot of the name, or 0 when the activation has no
  // slot for it (the name is then found further out, or the code runs in
  // a table scope).
  int32_t local;
  // A count, a line, a jump target; for SETUP_TRY, the catch target.
  int32_t arg_int;
  int32_t argc;
  // GET_ATTR, SET_ATTR and METHOD_CALL on an instance, and CALL of a class:
  // the id of the class last seen (0 for none), and the field index
  // (cache_index, of the attribute instructions) or the method found for
  // it (cache_fn, of the calls; for CALL, the class's init, null for none).
  // Class ids are never reused, so a stale entry only misses.
  uint64_t cache_id;
  union {
    Function* cache_fn;
    int32_t cache_index;
    // INDEX_COPY, which has no cache: the slot of its source index.
    int32_t index_slot;
  };
  InstrCold* cold;
  Value constant;
};
static_assert(sizeof(Instr) == 64, "one instruction, one cache line");

// The name of a document opcode; an internal one is named after the
// document instruction it starts from, anything else is "?".
const char* opcode_name(int32_t op);
