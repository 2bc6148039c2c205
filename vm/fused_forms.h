// The fused forms the compaction makes (vm/compact.h), each one row
// of data: the instructions it matches, what it packs into the instruction
// that stays, and a line that describes it. The names, the documents'
// instructions they start from and their fallbacks are the rows of
// VESK_INTERNAL_OPCODES (instr.h); the handlers are the loop's.
#pragma once
#include <cstdint>

#include "bytecode/instr.h"

// What one instruction of a pattern must be.
enum MatchKind : uint8_t {
  M_NONE,                // (past the end of the pattern)
  M_OP,                  // the opcode of the element
  M_OP_OR,               // the opcode of the element or its alternative
  M_LOCAL_LOAD,          // a LOAD_NAME of an activation slot
  M_LOADS_LOCAL,         // that, or a LOCAL_OP, LOCAL_JUMP, LOCAL_OP_DEFINE or LOCAL_OP_STORE made of one
  M_LOCAL_STORE,         // a STORE_NAME of a slot
  M_LOCAL_DEFINE,        // a DEFINE_NAME of a slot
  M_SAME_SLOT,           // a DUP, or a LOAD_NAME or LOCAL_ATTR of the first instruction's slot
  M_COMPARISON,          // a BINARY_OP of < <= > >= == !=
  M_EQUALITY,            // a BINARY_OP of == or !=
  M_QUICK_BINARY,        // a BINARY_OP of an operator the loop decides quickly (not "?" or an unknown one)
  M_QUICK_ANY_BINARY,    // the same, also when made a BINARY_SET_ATTR, _DEFINE, _STORE, _STEP or _RETURN
  M_QUICK_CONST_BINARY,  // a CONST_BINARY of such an operator
  M_NOT,                 // a UNARY_OP !
  M_NULL_CONST,          // a LOAD_CONST of null
};

struct MatchElem {
  MatchKind kind;
  int32_t op;   // for M_OP and M_OP_OR
  int32_t alt;  // for M_OP_OR
};

// A field of the instruction that stays, taken from element k of the match.
enum PackKind : uint8_t {
  P_NONE,
  P_CONSTANT,    // constant = the element's constant
  P_OPK,         // opk = the element's operator
  P_TARGET,      // arg_int = the element's jump target
  P_STORE_SLOT,  // arg_int = the element's slot (1 + index), where a result goes
  P_ARGC_SLOT,   // argc = the element's slot, a second operand
  P_LOCAL,       // local = the element's slot
  P_ARGC_COUNT,  // argc = the element's count (CALL_JUMP keeps its target in arg_int)
  P_VALUE_SLOT,  // arg_int = the element's slot, a third operand
  P_INDEX_SLOT,  // index_slot = the element's slot, a fourth operand
};

struct Pack {
  PackKind kind;
  int32_t from;
};

constexpr int32_t MAX_PATTERN = 7;
constexpr int32_t MAX_PACKS = 3;

// One fused form. A fold takes the instructions after the first into it
// (they are removed; the jump target comes from target_from, the identity
// errors report from identity_from, 0 for none); a superinstruction keeps
// them, runs them when its operands are not at hand, and steps over them
// otherwise. Rows are tried in order, the first that matches wins.
struct FusedForm {
  int32_t form;
  MatchElem pattern[MAX_PATTERN];
  Pack packs[MAX_PACKS];
  // Two elements that must name the same field (0, 0 for none).
  int32_t same_name_a, same_name_b;
  int32_t target_from, identity_from;  // folds only
  const char* doc;
};

// The rows of the folds, and of the superinstructions, in the order they
// are tried; count in *n.
const FusedForm* fold_rows(int32_t* n);
const FusedForm* superinstruction_rows(int32_t* n);

// The number of instructions a row's pattern has.
int32_t pattern_length(const FusedForm& row);

// A set of opcodes: those an instruction matching a pattern element may
// have.
struct OpSet {
  uint64_t bits[2] = {0, 0};
  constexpr void add(int32_t op) { bits[op >> 6] |= uint64_t{1} << (op & 63); }
  constexpr bool has(int32_t op) const { return (uint32_t)op < 128 && ((bits[op >> 6] >> (op & 63)) & 1); }
};
static_assert(ALL_OPCODE_COUNT <= 128, "an OpSet holds every opcode");

// A row as the compaction tries it: its pattern's length and the opcodes
// each element allows, which rule out most rows before any element's own
// conditions are looked at.
struct IndexedRow {
  const FusedForm* row = nullptr;
  int32_t length = 0;
  OpSet ops[MAX_PATTERN];
};

// The rows (folds when folds is set, superinstructions otherwise) whose
// first two elements the opcodes of code[i] and code[i + 1] (of count
// instructions) may be, in the order they are tried; count in *n. The
// compaction asks at nearly every instruction.
const IndexedRow* candidate_rows(const Instr* code, int32_t i, int32_t count, bool folds, int32_t* n);

// Whether code[i...] (of count instructions), a candidate of the row,
// matches it.
bool matches(const IndexedRow& row, const Instr* code, int32_t i, int32_t count);

// The row's packs written into out from code[i...].
void pack(const FusedForm& row, const Instr* code, int32_t i, Instr* out);

// The forms made otherwise than by a pattern: the tests of && and || that
// the compaction redirects (AND_ELSE and the like), with their lines.
struct RedirectedForm {
  int32_t form;
  const char* doc;
};
const RedirectedForm* redirected_rows(int32_t* n);

// For the documentation (_zorv.fused_forms()): the name of an internal
// opcode, and what a pattern element or a pack stands for, in words.
const char* fused_form_name(int32_t op);
const char* describe_match(const MatchElem& e);
const char* describe_pack(PackKind kind);
