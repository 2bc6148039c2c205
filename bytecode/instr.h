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
#define VESK_OPCODES(X) \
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
constexpr bool has_target(int32_t op) { return op >= 0 && op < OPCODE_COUNT && OPCODE_FACTS[op].operand == OPERAND_TARGET; }

// Internal instructions, never read from a document, numbered after the
// document's. END_CODE ends every code array, at index count, so the loop
// needs no bounds test to notice the end of the code. The others appear
// only in code run untraced (see compact.h):
// - Folded pairs, the second instruction removed: COMPARE_JUMP is a
//   comparison BINARY_OP and the JUMP_IF_FALSE after it; SET_ATTR_POP and
//   INDEX_SET_POP are a SET_ATTR or INDEX_SET and the POP of its result;
//   CONST_DEFINE is a LOAD_CONST and a DEFINE_NAME of an activation slot
//   (the slot in local). AND_JUMP is the DUP, JUMP_IF_FALSE and POP of a
//   left operand of &&, OR_JUMP the DUP, UNARY_OP !, JUMP_IF_FALSE and POP
//   of one of ||: each jumps keeping the operand when it decides the
//   result, and drops it otherwise; where they jump, further tests of the
//   same kind are passed over. AND_ELSE and OR_ELSE are the same when they
//   would land on a JUMP_IF_FALSE (if a && b): they always drop the operand,
//   and jump where that test would send it. AND_RETURN and OR_RETURN: when
//   they would land on a RETURN, they return the operand. CONST_BINARY is a LOAD_CONST and the
//   BINARY_OP after it, CONST_COMPARE_JUMP a LOAD_CONST and a
//   COMPARE_JUMP: the constant is the right operand, the operator's text,
//   kind and line are the BINARY_OP's. NULL_COMPARE_JUMP is a
//   CONST_COMPARE_JUMP of == or != whose constant is null. CALL_POP and
//   METHOD_CALL_POP are a call and the POP of its result: the call leaves
//   nothing. CALL_JUMP and METHOD_CALL_JUMP are a call and the
//   JUMP_IF_FALSE that tests its result: the call leaves nothing, and a
//   false result jumps once the call returns (CALL_JUMP keeps its argument
//   count in argc, as METHOD_CALL does). CONST_SET_ATTR and CONST_INDEX_SET are a LOAD_CONST, the
//   SET_ATTR or INDEX_SET after it and the POP of its result: the constant
//   is the value stored, the name and line are the store's.
// - Superinstructions, which keep the instructions they stand for: a
//   LOAD_NAME of an activation slot that, when its operands are at hand,
//   does the work of the instructions after it and steps over them, and
//   otherwise runs as the LOAD_NAME it is, the others then running as
//   themselves. LOCAL_ATTR: with the GET_ATTR after it, through that
//   GET_ATTR's cache. LOCAL_ATTR_STORE: the same and a STORE_NAME of a slot;
//   LOCAL_ATTR_STEP: that and a JUMP (link = link.next at the end of a loop
//   body). LOCAL_ATTR_INDEX: LOCAL_ATTR, a LOAD_NAME of a second slot and an
//   INDEX_GET, for a list field and an index inside it (self.items[i]).
//   LOCAL_ATTR_DEFINE and LOCAL_ATTR_INDEX_DEFINE: LOCAL_ATTR and
//   LOCAL_ATTR_INDEX with a DEFINE_NAME of a slot after them.
//   LOCAL_ATTR_LOCAL: LOCAL_ATTR, then a LOAD_NAME of a second slot that
//   starts nothing (self.a + b); LOCAL_LOCAL_ATTR: a
//   LOAD_NAME of a slot before a LOCAL_ATTR (a + self.b), whose work it
//   does too.
//   LOCAL_ATTR_UPDATE: with a DUP or a second LOAD_NAME of the same slot,
//   a GET_ATTR, a CONST_BINARY and a SET_ATTR_POP of the same field, for a
//   field updated by a constant (self.n += 1), through the caches of the
//   GET_ATTR and the SET_ATTR_POP. LOCAL_ATTR_UPDATE_ATTR: the same with a
//   LOCAL_ATTR, its GET_ATTR and a BINARY_OP in place of the CONST_BINARY
//   (self.x += self.dx), through the caches of both GET_ATTRs and of the
//   SET_ATTR_POP.
//   LOCAL_ATTR_JUMP: LOCAL_ATTR and a COMPARE_JUMP of the value under it
//   with the field (NO_WORK == self.link); LOCAL_LOCAL_ATTR_JUMP: a LOAD_NAME
//   of a slot before a LOCAL_ATTR_JUMP (i < self.size), whose work it does
//   too. LOCAL_ATTR_CONST_JUMP: LOCAL_ATTR and a CONST_COMPARE_JUMP or
//   NULL_COMPARE_JUMP (self.x < 0); LOCAL_ATTR_LOCAL_JUMP: LOCAL_ATTR_LOCAL
//   and a COMPARE_JUMP (self.x > limit). LOCAL_DUP_ATTR:
//   with a DUP and a GET_ATTR, the start of a field's update by any value
//   (self.x += self.dx), which leaves the instance and the field.
//   LOCAL_OP: with a BINARY_OP whose right operand it is, the value under
//   it the left ((a + b) * c); LOCAL_OP_DEFINE: that and a DEFINE_NAME of a
//   slot (let d = (a + b) * c); LOCAL_JUMP: the same with a COMPARE_JUMP.
//   LOCAL_RETURN: with a RETURN (return x); LOCAL_ATTR_RETURN: LOCAL_ATTR
//   and a RETURN (return self.x).
//   LOCAL_PAIR: with a LOAD_NAME of a second slot. LOCAL_CONST: with a
//   LOAD_CONST that nothing folded (the constant). LOCAL_INDEX: the same
//   and an INDEX_GET, for a list and an index inside it. LOCAL_CONST_*: with a
//   CONST_BINARY (_OP), the same and a STORE_NAME of a slot (_STORE), that
//   and a JUMP (_STEP, the step at the end of a loop body), or a
//   CONST_COMPARE_JUMP (_JUMP); LOCAL_NULL_JUMP: with a NULL_COMPARE_JUMP,
//   deciding by the local's tag alone. LOCAL_LOCAL_*: with a LOAD_NAME of a
//   second slot, then a BINARY_OP (_OP), the same and a STORE_NAME of a slot
//   (_STORE), that and a JUMP (_STEP), or a COMPARE_JUMP (_JUMP). Both for
//   numbers and equalities of scalars. The first instruction carries what
//   it needs of the others: the constant (constant), the second slot
//   (argc), the operator (opk), the jump target or the slot stored to
//   (arg_int); slots as 1 + index. A _STEP reads its target from the JUMP.
//   BINARY_SET_ATTR: a BINARY_OP of numbers or of an equality of scalars
//   and the SET_ATTR_POP after it, through that one's cache; BINARY_DEFINE:
//   the same and a DEFINE_NAME of a slot; otherwise the BINARY_OP it is.
//   CONST_DEFINE_PAIR: a CONST_DEFINE and the CONST_DEFINE (or
//   CONST_DEFINE_PAIR) after it, both defines run (let a = 0 let b = 1).
// Each with the document instruction it starts from, whose name messages
// use (END_CODE has none), and the instruction whose handler it falls back
// to when its operands are not at hand: a superinstruction's is the
// instruction it starts with (or a shorter superinstruction of the same
// start); a fold, which keeps no instruction to fall back to, names itself.
#define VESK_INTERNAL_OPCODES(X) \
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
  X(OR_RETURN, DUP, OR_RETURN)

enum InternalOpcodeIndex : int32_t {
#define VESK_INTERNAL_INDEX(name, origin, fallback) INTERNAL_##name,
  VESK_INTERNAL_OPCODES(VESK_INTERNAL_INDEX)
#undef VESK_INTERNAL_INDEX
  INTERNAL_OPCODE_COUNT
};
#define VESK_INTERNAL_CONSTANT(name, origin, fallback) constexpr int32_t name = (int32_t)OPCODE_COUNT + (int32_t)INTERNAL_##name;
VESK_INTERNAL_OPCODES(VESK_INTERNAL_CONSTANT)
#undef VESK_INTERNAL_CONSTANT
constexpr int32_t ALL_OPCODE_COUNT = (int32_t)OPCODE_COUNT + (int32_t)INTERNAL_OPCODE_COUNT;

// The instruction whose handler an opcode falls back to (see above); a
// document opcode and a fold are their own.
constexpr int32_t fallback_of(int32_t op) {
  constexpr int32_t FALLBACKS[] = {
#define VESK_INTERNAL_FALLBACK(name, origin, fallback) fallback,
      VESK_INTERNAL_OPCODES(VESK_INTERNAL_FALLBACK)
#undef VESK_INTERNAL_FALLBACK
  };
  return op >= OPCODE_COUNT && op < ALL_OPCODE_COUNT ? FALLBACKS[op - OPCODE_COUNT] : op;
}
// The document instruction an opcode starts from (itself for a document
// opcode; NOP for END_CODE).
constexpr int32_t origin_of(int32_t op) {
  constexpr int32_t ORIGINS[] = {
#define VESK_INTERNAL_ORIGIN(name, origin, fallback) origin,
      VESK_INTERNAL_OPCODES(VESK_INTERNAL_ORIGIN)
#undef VESK_INTERNAL_ORIGIN
  };
  return op >= OPCODE_COUNT && op < ALL_OPCODE_COUNT ? ORIGINS[op - OPCODE_COUNT] : op;
}
// A superinstruction: an internal instruction with a fallback of its own.
constexpr bool is_superinstruction(int32_t op) { return fallback_of(op) != op; }

// Operator of a BINARY_OP, decided by the first two characters of its text.
enum OpKind : int32_t {
  OPK_ADD, OPK_SUB, OPK_MUL, OPK_DIV, OPK_MOD,
  OPK_LT, OPK_LE, OPK_GT, OPK_GE, OPK_EQ, OPK_NE,
  OPK_UNKNOWN,
  // UNARY_OP
  OPK_NEG, OPK_NOT,
};

typedef Function FunctionProto;

struct ClassProto {
  const char* name;
  const char* parent;  // null without a parent
  const char** method_names;
  FunctionProto** method_protos;
  int32_t method_count;
};

// The fields the loop reads on its fast paths come first, so that most
// instructions touch one cache line.
struct Instr {
  int32_t op;
  // OpKind of BINARY_OP and UNARY_OP; for METHOD_CALL, the MethodId of its
  // name once a list or string received it (METHOD_UNRESOLVED, 0, before).
  int32_t opk;
  // In code made by jp_compact (bytecode/compact.h): the loop's handler of
  // op, which the loop jumps to when nothing hooks its instructions; null
  // in a document's own code, which runs only hooked.
  const void* handler;
  // Name instructions (and the err_var of SETUP_TRY) in a function's code:
  // 1 + the activation slot of the name, or 0 when the activation has no
  // slot for it (the name is then found further out, or the code runs in
  // a table scope).
  int32_t local;
  int32_t arg_int;
  int32_t argc;
  int32_t cache_index;
  // GET_ATTR, SET_ATTR and METHOD_CALL on an instance, and CALL of a class:
  // the id of the class last seen (0 for none), and the field index
  // (cache_index) or the method found for it (for CALL, the class's init,
  // null for none). Class ids are never reused, so a stale entry only misses.
  uint64_t cache_id;
  Function* cache_fn;
  const char* arg_str;
  const char* method;
  Value constant;
  // Decoded at load; none of these changes what a program can observe.
  uint32_t hash;  // djb2 of arg_str (or of method for METHOD_CALL, err_var for SETUP_TRY)
  int32_t line;  // operand of the nearest LINE before this instruction, 0 if none
  int32_t catch_ip;
  // LOAD_NAME and STORE_NAME whose name is not in their own activation.
  // Activations passed on the way out: their layouts and the slot of the
  // name in each (-1 when the layout has none), for the first two. When the
  // search reaches a table past at most two activations whose layouts have
  // no slot for the name (nc_hops of them) and passes only tables from
  // there, the binding it found (nc_value), the table it reached (nc_table)
  // and the rt().scopes.epoch it was found in: while the epoch is the same, a
  // search that passes activations of the same layouts and reaches the same
  // table finds the same binding, since a layout never gains a slot.
  int32_t nc_hops;
  const ScopeLayout* nc_layout[2];
  int32_t nc_slot[2];
  uint64_t nc_epoch;
  Env* nc_table;
  Value* nc_value;
  FunctionProto* fn_proto;
  ClassProto* class_proto;
  const char* err_var;
  const char* path;
  const char* alias;
};

// The name of a document opcode; an internal one is named after the
// document instruction it starts from, anything else is "?".
const char* opcode_name(int32_t op);
