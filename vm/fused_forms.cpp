/*
 * Holds the tables of instruction sequences that the compaction may fuse, and the code that finds,
 * tests and applies their rows. From the fold and superinstruction tables the compiler builds two
 * indexes keyed by a pair of adjacent opcodes. A caller first gets a short run of rows from
 * candidate_rows, then tries them in order with matches, and for the one that holds has pack copy
 * operands into the instruction that stays. The first two opcodes are checked by the index alone,
 * so matches relies on being given a row that candidate_rows returned for the same position. The
 * remaining functions list the tables and put rows into words.
 */
#include "vm/fused_forms.h"

#include <bit>
#include <cstring>
#include <initializer_list>

namespace {

// The rows are laid out by hand.
// clang-format off
// Shorthands for the rows below.
#define OP(x) MatchElem{M_OP, x, 0}
// Both opcodes go into the element, and a match on either is enough; describe_match names only the
// first of them.
#define OR(x, y) MatchElem{M_OP_OR, x, y}
// For kinds that carry their own condition, so op and alt stay 0 and are not looked at.
#define IS(kind) MatchElem{kind, 0, 0}
#define LL IS(M_LOCAL_LOAD)
// The from number counts the pattern's elements from 0, the first instruction matched; the name,
// target and identity columns of a row count the same way.
#define PK(kind, from) Pack{kind, from}

// Folds, tried in this order at every instruction the compaction keeps.
constexpr FusedForm FOLDS[] = {
    {COMPARE_JUMP, {IS(M_COMPARISON), OP(JUMP_IF_FALSE)}, {}, 0, 0, 1, 0,
     "a comparison and the JUMP_IF_FALSE that tests its result"},
    {SET_ATTR_POP, {OP(SET_ATTR), OP(POP)}, {}, 0, 0, 0, 0, "a SET_ATTR and the POP of its result"},
    {INDEX_SET_POP, {OP(INDEX_SET), OP(POP)}, {}, 0, 0, 0, 0, "an INDEX_SET and the POP of its result"},
    {CALL_POP, {OP(CALL), OP(POP)}, {}, 0, 0, 0, 0, "a call whose result is dropped: its callee's frame drops it"},
    {METHOD_CALL_POP, {OP(METHOD_CALL), OP(POP)}, {}, 0, 0, 0, 0, "the same for a method call"},
    {CALL_JUMP, {OP(CALL), OP(JUMP_IF_FALSE)}, {PK(P_ARGC_COUNT, 0)}, 0, 0, 1, 0,
     "a call whose result is tested: a false result jumps once the call returns (the count moves to argc)"},
    {METHOD_CALL_JUMP, {OP(METHOD_CALL), OP(JUMP_IF_FALSE)}, {}, 0, 0, 1, 0, "the same for a method call"},
    {CONST_DEFINE, {OP(LOAD_CONST), IS(M_LOCAL_DEFINE)}, {PK(P_LOCAL, 1)}, 0, 0, 0, 0,
     "a constant defined into an activation slot"},
    {CONST_SET_ATTR, {OP(LOAD_CONST), OP(SET_ATTR), OP(POP)}, {}, 0, 0, 0, 1,
     "a constant stored into a field, the result dropped"},
    {CONST_INDEX_SET, {OP(LOAD_CONST), OP(INDEX_SET), OP(POP)}, {}, 0, 0, 0, 1,
     "a constant stored at an index, the result dropped"},
    {NULL_COMPARE_JUMP, {IS(M_NULL_CONST), IS(M_EQUALITY), OP(JUMP_IF_FALSE)}, {}, 0, 0, 2, 1,
     "an equality with null, tested: decided by the other operand's tag"},
    {CONST_COMPARE_JUMP, {OP(LOAD_CONST), IS(M_COMPARISON), OP(JUMP_IF_FALSE)}, {}, 0, 0, 2, 1,
     "a comparison with a constant, tested"},
    {CONST_BINARY, {OP(LOAD_CONST), OP(BINARY_OP)}, {}, 0, 0, 0, 1, "an operation with a constant right operand"},
    {CONST_TEST, {OP(LOAD_CONST), OP(JUMP_IF_FALSE)}, {}, 0, 0, 1, 0,
     "a constant tested (while true): jumps when it is false"},
    {AND_JUMP, {OP(DUP), OP(JUMP_IF_FALSE), OP(POP)}, {}, 0, 0, 1, 0,
     "the test of a left operand of &&: jumps keeping it when false, drops it otherwise"},
    {OR_JUMP, {OP(DUP), IS(M_NOT), OP(JUMP_IF_FALSE), OP(POP)}, {}, 0, 0, 2, 0,
     "the test of a left operand of ||: jumps keeping it when true, drops it otherwise"},
    {FOR_DEFINE, {OP(FOR_ITER), IS(M_LOCAL_DEFINE)}, {PK(P_LOCAL, 1)}, 0, 0, 0, 0,
     "a loop's next element defined into the slot of its variable"},
};

// Superinstructions, marked from the end of the compacted code backwards
// (so that a pattern sees the forms made after it), the first row that
// matches at an instruction winning.
constexpr FusedForm SUPERINSTRUCTIONS[] = {
    {CONST_DEFINE_PAIR, {OP(CONST_DEFINE), OR(CONST_DEFINE, CONST_DEFINE_PAIR)}, {}, 0, 0, 0, 0,
     "two constant defines (let a = 0 let b = 1), both run in one dispatch"},
    {BINARY_SET_ATTR, {IS(M_QUICK_BINARY), OP(SET_ATTR_POP)}, {}, 0, 0, 0, 0,
     "an operation stored into a field through the SET_ATTR_POP's cache"},
    {BINARY_DEFINE, {IS(M_QUICK_BINARY), IS(M_LOCAL_DEFINE)}, {}, 0, 0, 0, 0,
     "an operation defined into a slot"},
    {BINARY_STEP, {IS(M_QUICK_BINARY), IS(M_LOCAL_STORE), OP(JUMP)}, {}, 0, 0, 0, 0,
     "an operation stored into a slot at the end of a loop body (sum += f(i) * v[i])"},
    {BINARY_STORE, {IS(M_QUICK_BINARY), IS(M_LOCAL_STORE)}, {}, 0, 0, 0, 0,
     "an operation stored into a slot (x = a[i] + b)"},
    {BINARY_RETURN, {IS(M_QUICK_BINARY), OP(RETURN)}, {}, 0, 0, 0, 0, "an operation returned (return f(x) * 2)"},
    {LOCAL_ATTR_UPDATE,
     {LL, IS(M_SAME_SLOT), OP(GET_ATTR), IS(M_QUICK_CONST_BINARY), OP(SET_ATTR_POP)},
     {PK(P_CONSTANT, 3), PK(P_OPK, 3)}, 2, 4, 0, 0,
     "a field of a slot updated by a constant (self.n += 1), through the caches of the GET_ATTR and the SET_ATTR_POP"},
    {LOCAL_ATTR_UPDATE_ATTR,
     {LL, IS(M_SAME_SLOT), OP(GET_ATTR), OP(LOCAL_ATTR), OP(GET_ATTR), IS(M_QUICK_ANY_BINARY), OP(SET_ATTR_POP)},
     {PK(P_ARGC_SLOT, 3), PK(P_OPK, 5)}, 2, 6, 0, 0,
     "a field of a slot updated by a field of a slot (self.x += self.dx)"},
    {LOCAL_RETURN, {LL, OP(RETURN)}, {}, 0, 0, 0, 0, "a slot returned (return x)"},
    {LOCAL_DUP_ATTR, {LL, OP(DUP), OP(GET_ATTR)}, {}, 0, 0, 0, 0,
     "the start of a field's update by any value: the instance and the field"},
    {LOCAL_ATTR_INDEX_DEFINE, {LL, OP(GET_ATTR), IS(M_LOADS_LOCAL), OP(INDEX_GET), IS(M_LOCAL_DEFINE)},
     {PK(P_ARGC_SLOT, 2), PK(P_STORE_SLOT, 4)}, 0, 0, 0, 0,
     "an element of a list field at an index in a slot, defined into a slot (let v = self.items[i])"},
    {LOCAL_ATTR_INDEX, {LL, OP(GET_ATTR), IS(M_LOADS_LOCAL), OP(INDEX_GET)}, {PK(P_ARGC_SLOT, 2)}, 0, 0, 0, 0,
     "an element of a list field at an index in a slot (self.items[i])"},
    {LOCAL_ATTR_DEFINE, {LL, OP(GET_ATTR), IS(M_LOCAL_DEFINE)}, {PK(P_STORE_SLOT, 2)}, 0, 0, 0, 0,
     "a field defined into a slot (let x = p.x)"},
    {LOCAL_ATTR_LOCAL_JUMP, {LL, OP(GET_ATTR), IS(M_LOADS_LOCAL), OP(COMPARE_JUMP)},
     {PK(P_ARGC_SLOT, 2), PK(P_OPK, 3), PK(P_TARGET, 3)}, 0, 0, 0, 0,
     "a field compared with a slot, tested (if self.x > limit)"},
    {LOCAL_ATTR_LOCAL, {LL, OP(GET_ATTR), IS(M_LOADS_LOCAL)}, {PK(P_ARGC_SLOT, 2)}, 0, 0, 0, 0,
     "a field and a slot that starts nothing (self.a + b)"},
    {LOCAL_ATTR_RETURN, {LL, OP(GET_ATTR), OP(RETURN)}, {}, 0, 0, 0, 0, "a field returned (return self.x)"},
    {LOCAL_ATTR_JUMP, {LL, OP(GET_ATTR), OP(COMPARE_JUMP)}, {PK(P_OPK, 2), PK(P_TARGET, 2)}, 0, 0, 0, 0,
     "the value under it compared with a field, tested (if NO_WORK == self.link)"},
    {LOCAL_ATTR_CONST_JUMP, {LL, OP(GET_ATTR), OR(CONST_COMPARE_JUMP, NULL_COMPARE_JUMP)},
     {PK(P_CONSTANT, 2), PK(P_OPK, 2), PK(P_TARGET, 2)}, 0, 0, 0, 0,
     "a field compared with a constant, tested (if self.x < 0)"},
    {LOCAL_ATTR_STEP, {LL, OP(GET_ATTR), IS(M_LOCAL_STORE), OP(JUMP)}, {PK(P_STORE_SLOT, 2)}, 0, 0, 0, 0,
     "a field stored into a slot at the end of a loop body (link = link.next)"},
    {LOCAL_ATTR_STORE, {LL, OP(GET_ATTR), IS(M_LOCAL_STORE)}, {PK(P_STORE_SLOT, 2)}, 0, 0, 0, 0,
     "a field stored into a slot (v = b.v)"},
    {LOCAL_ATTR, {LL, OP(GET_ATTR)}, {}, 0, 0, 0, 0, "a field of a slot, through the GET_ATTR's cache"},
    {LOCAL_TEST, {LL, OR(JUMP_IF_FALSE, AND_ELSE)}, {PK(P_TARGET, 1)}, 0, 0, 0, 0,
     "a slot tested, jumping when false (if done, while ok && n < 9)"},
    {LOCAL_NULL_JUMP, {LL, OP(NULL_COMPARE_JUMP)}, {PK(P_CONSTANT, 1), PK(P_OPK, 1), PK(P_TARGET, 1)}, 0, 0, 0, 0,
     "a slot tested against null, by its tag alone"},
    {LOCAL_CONST_JUMP, {LL, OP(CONST_COMPARE_JUMP)}, {PK(P_CONSTANT, 1), PK(P_OPK, 1), PK(P_TARGET, 1)}, 0, 0, 0, 0,
     "a slot compared with a constant, tested (while i < 10)"},
    {LOCAL_CONST_STEP, {LL, IS(M_QUICK_CONST_BINARY), IS(M_LOCAL_STORE), OP(JUMP)},
     {PK(P_CONSTANT, 1), PK(P_OPK, 1), PK(P_STORE_SLOT, 2)}, 0, 0, 0, 0,
     "a slot and a constant operated and stored at the end of a loop body (i = i + 1)"},
    {LOCAL_CONST_DEFINE, {LL, IS(M_QUICK_CONST_BINARY), IS(M_LOCAL_DEFINE)},
     {PK(P_CONSTANT, 1), PK(P_OPK, 1), PK(P_STORE_SLOT, 2)}, 0, 0, 0, 0,
     "a slot and a constant operated and defined into a slot (let j = i % 100)"},
    {LOCAL_CONST_STORE, {LL, IS(M_QUICK_CONST_BINARY), IS(M_LOCAL_STORE)},
     {PK(P_CONSTANT, 1), PK(P_OPK, 1), PK(P_STORE_SLOT, 2)}, 0, 0, 0, 0,
     "a slot and a constant operated and stored into a slot"},
    {LOCAL_CONST_OP, {LL, IS(M_QUICK_CONST_BINARY)}, {PK(P_CONSTANT, 1), PK(P_OPK, 1)}, 0, 0, 0, 0,
     "a slot and a constant operated (n - 1)"},
    {LOCAL_LOCAL_ATTR, {LL, OP(LOCAL_ATTR)}, {PK(P_ARGC_SLOT, 1)}, 0, 0, 0, 0,
     "a slot before a field of a slot (a + self.b)"},
    {LOCAL_LOCAL_ATTR_JUMP, {LL, OP(LOCAL_ATTR_JUMP)}, {PK(P_ARGC_SLOT, 1), PK(P_OPK, 1), PK(P_TARGET, 1)}, 0, 0, 0, 0,
     "a slot compared with a field of a slot, tested (while i < self.size)"},
    {LOCAL_CONST, {LL, OP(LOAD_CONST)}, {PK(P_CONSTANT, 1)}, 0, 0, 0, 0, "a slot and a constant nothing folded"},
    {LOCAL_JUMP, {LL, OP(COMPARE_JUMP)}, {PK(P_OPK, 1), PK(P_TARGET, 1)}, 0, 0, 0, 0,
     "the value under it compared with a slot, tested"},
    {LOCAL_OP_STORE, {LL, IS(M_QUICK_ANY_BINARY), IS(M_LOCAL_STORE)}, {PK(P_OPK, 1), PK(P_STORE_SLOT, 2)}, 0, 0, 0, 0,
     "the value under it operated with a slot, stored into a slot (y = 2 * x + c)"},
    {LOCAL_OP_DEFINE, {LL, IS(M_QUICK_ANY_BINARY), IS(M_LOCAL_DEFINE)}, {PK(P_OPK, 1), PK(P_STORE_SLOT, 2)}, 0, 0, 0, 0,
     "the value under it operated with a slot, defined into a slot (let d = (a + b) * c)"},
    {LOCAL_OP, {LL, IS(M_QUICK_ANY_BINARY)}, {PK(P_OPK, 1)}, 0, 0, 0, 0,
     "the value under it operated with a slot ((a + b) * c)"},
    {CONST_LOCAL_OP, {OP(LOAD_CONST), OP(LOCAL_OP)}, {PK(P_ARGC_SLOT, 1), PK(P_OPK, 1)}, 0, 0, 0, 0,
     "a constant operated with a slot (2 * x)"},
    {LOCAL_LOCAL_JUMP, {LL, IS(M_LOADS_LOCAL), OP(COMPARE_JUMP)}, {PK(P_ARGC_SLOT, 1), PK(P_OPK, 2), PK(P_TARGET, 2)},
     0, 0, 0, 0, "two slots compared, tested (while i < n)"},
    {INDEX_COPY, {LL, LL, OP(LOCAL_INDEX), LL, OP(INDEX_GET), OP(INDEX_SET_POP)},
     {PK(P_ARGC_SLOT, 1), PK(P_VALUE_SLOT, 2), PK(P_INDEX_SLOT, 3)}, 0, 0, 0, 0,
     "an element copied to an element, the lists and indexes in slots (xs[i] = ys[j])"},
    {LOCAL_INDEX_SET, {LL, LL, OP(LOCAL_SET_INDEX), OP(INDEX_SET_POP)}, {PK(P_ARGC_SLOT, 1), PK(P_VALUE_SLOT, 2)}, 0,
     0, 0, 0, "a slot stored at an element, the list and index in slots (xs[i] = v)"},
    {LOCAL_SET_INDEX, {LL, OP(INDEX_SET_POP)}, {}, 0, 0, 0, 0,
     "a slot stored at the list and index under it (xs[i + 1] = v)"},
    {OFFSET_CONST_SET, {LL, OP(LOCAL_CONST_OP), IS(M_QUICK_CONST_BINARY), OP(CONST_INDEX_SET)},
     {PK(P_ARGC_SLOT, 1), PK(P_CONSTANT, 1), PK(P_OPK, 1)}, 0, 0, 0, 0,
     "a constant stored at an index of a slot's value, the index a slot and a constant operated (xs[k - 1] = "
     "false; the stored constant is read from the CONST_INDEX_SET)"},
    {LOCAL_OFFSET_INDEX, {LL, OP(LOCAL_CONST_OP), IS(M_QUICK_CONST_BINARY), OP(INDEX_GET)},
     {PK(P_ARGC_SLOT, 1), PK(P_CONSTANT, 1), PK(P_OPK, 1)}, 0, 0, 0, 0,
     "a slot's value at a slot and a constant operated (xs[i + 1])"},
    {LOCAL_INDEX_DEFINE, {LL, LL, OP(INDEX_GET), IS(M_LOCAL_DEFINE)}, {PK(P_ARGC_SLOT, 1), PK(P_STORE_SLOT, 3)}, 0, 0,
     0, 0, "a list or string in a slot at an index in a slot, defined into a slot (let t = xs[i])"},
    {LOCAL_INDEX, {LL, IS(M_LOADS_LOCAL), OP(INDEX_GET)}, {PK(P_ARGC_SLOT, 1)}, 0, 0, 0, 0,
     "a list or string in a slot at an index in a slot (xs[i])"},
    {LOCAL_LOCAL_STEP, {LL, IS(M_LOADS_LOCAL), IS(M_QUICK_ANY_BINARY), IS(M_LOCAL_STORE), OP(JUMP)},
     {PK(P_ARGC_SLOT, 1), PK(P_OPK, 2), PK(P_STORE_SLOT, 3)}, 0, 0, 0, 0,
     "two slots operated and stored at the end of a loop body (i = i + by)"},
    {LOCAL_LOCAL_DEFINE, {LL, IS(M_LOADS_LOCAL), IS(M_QUICK_ANY_BINARY), IS(M_LOCAL_DEFINE)},
     {PK(P_ARGC_SLOT, 1), PK(P_OPK, 2), PK(P_STORE_SLOT, 3)}, 0, 0, 0, 0,
     "two slots operated and defined into a slot (let k = i + j)"},
    {LOCAL_LOCAL_STORE, {LL, IS(M_LOADS_LOCAL), IS(M_QUICK_ANY_BINARY), IS(M_LOCAL_STORE)},
     {PK(P_ARGC_SLOT, 1), PK(P_OPK, 2), PK(P_STORE_SLOT, 3)}, 0, 0, 0, 0,
     "two slots operated and stored into a slot (s = a + b)"},
    {LOCAL_LOCAL_OP, {LL, IS(M_LOADS_LOCAL), IS(M_QUICK_ANY_BINARY)}, {PK(P_ARGC_SLOT, 1), PK(P_OPK, 2)}, 0, 0, 0, 0,
     "two slots operated (a + b)"},
    {LOCAL_LOCAL_SET_ATTR, {LL, IS(M_LOADS_LOCAL), OP(SET_ATTR_POP)}, {PK(P_ARGC_SLOT, 1)}, 0, 0, 0, 0,
     "a slot stored into a field of a slot, through the SET_ATTR_POP's cache (self.x = x)"},
    {LOCAL_PAIR, {LL, IS(M_LOADS_LOCAL)}, {PK(P_ARGC_SLOT, 1)}, 0, 0, 0, 0,
     "two slots loaded where the second starts nothing longer"},
};

// These have no pattern, so they are in neither index and candidate_rows cannot return them; the
// code that redirects a jump has to pick them itself.
constexpr RedirectedForm REDIRECTED[] = {
    {AND_ELSE, "an AND_JUMP that would land on a JUMP_IF_FALSE (if a && b): drops the operand, jumps where that test would send it"},
    {OR_ELSE, "the same for an OR_JUMP (while a || b)"},
    {AND_RETURN, "an AND_JUMP that would land on a RETURN (return a && b): returns the operand"},
    {OR_RETURN, "the same for an OR_JUMP"},
};

// clang-format on
#undef OP
#undef OR
#undef IS
#undef LL
#undef PK

// Tests one instruction against one element, operands included. The first instruction of the match
// is passed along because M_SAME_SLOT compares slots with it; the other kinds look at in alone.
bool elem_matches(const MatchElem& e, const Instr& in, const Instr& first) {
  switch (e.kind) {
    case M_NONE: return true;
    case M_OP: return in.op == e.op;
    case M_OP_OR: return in.op == e.op || in.op == e.alt;
    // The local field is 1 + the slot's index, so 0 means that the name is not in a slot and the
    // element does not match.
    case M_LOCAL_LOAD: return in.op == LOAD_NAME && in.local;
    case M_LOADS_LOCAL:
      // Superinstructions are marked from the end backwards, so a load may already head a shorter
      // form when the instruction before it is tried. For a + b, the load of b becomes a LOCAL_OP
      // first; the load of a must still see it as a load to become a LOCAL_LOCAL_OP. The forms
      // listed here leave local as the load had it, so packing the slot from them still works.
      return (in.op == LOAD_NAME && in.local) || in.op == LOCAL_OP || in.op == LOCAL_JUMP || in.op == LOCAL_OP_DEFINE ||
             in.op == LOCAL_OP_STORE;
    case M_LOCAL_STORE: return in.op == STORE_NAME && in.local;
    case M_LOCAL_DEFINE: return in.op == DEFINE_NAME && in.local;
    // A DUP repeats the value just loaded, so it needs no slot comparison. LOCAL_ATTR is accepted
    // because a load followed by its GET_ATTR may have been marked already when the instruction
    // before it is tried.
    case M_SAME_SLOT: return in.op == DUP || ((in.op == LOAD_NAME || in.op == LOCAL_ATTR) && in.local == first.local);
    // The range test needs the comparison operators to be numbered without a gap from OPK_LT to
    // OPK_NE; an operator inserted between them would be taken for a comparison.
    case M_COMPARISON: return in.op == BINARY_OP && in.opk >= OPK_LT && in.opk <= OPK_NE;
    case M_EQUALITY: return in.op == BINARY_OP && (in.opk == OPK_EQ || in.opk == OPK_NE);
    // Depends on numbering too: an operator counts as quick when it is below OPK_UNKNOWN, so where
    // a new operator is placed decides whether these forms accept it.
    case M_QUICK_BINARY: return in.op == BINARY_OP && in.opk < OPK_UNKNOWN;
    case M_QUICK_ANY_BINARY:
      // The operation may have been marked together with its consumer before the loads in front of
      // it are tried. In s = a + b it is a BINARY_STORE by then, and LOCAL_LOCAL_STORE still has
      // to match it. The rows of these forms pack nothing, so opk still holds the operator.
      return (in.op == BINARY_OP || in.op == BINARY_SET_ATTR || in.op == BINARY_DEFINE || in.op == BINARY_STORE ||
              in.op == BINARY_STEP || in.op == BINARY_RETURN) &&
             in.opk < OPK_UNKNOWN;
    case M_QUICK_CONST_BINARY: return in.op == CONST_BINARY && in.opk < OPK_UNKNOWN;
    case M_NOT: return in.op == UNARY_OP && in.opk == OPK_NOT;
    case M_NULL_CONST: return in.op == LOAD_CONST && in.constant.tag == T_NULL;
  }
  return false;
}

// Indexed by op - OPCODE_COUNT, so the names must come in the order in which the internal opcodes
// are numbered.
const char* const INTERNAL_NAMES[] = {
#define VESK_INTERNAL_NAME(name, origin, fallback) #name,
    VESK_INTERNAL_OPCODES(VESK_INTERNAL_NAME)
#undef VESK_INTERNAL_NAME
};

// Naming an opcode twice is harmless, as add only sets its bit. An opcode must be within 0 to 127,
// the bits that an OpSet has.
constexpr OpSet set_of(std::initializer_list<int32_t> ops) {
  OpSet s;
  for (int32_t op : ops) s.add(op);
  return s;
}

// The opcodes an instruction matching e may have: every instruction that
// elem_matches accepts has one of them.
constexpr OpSet opcodes_of(const MatchElem& e) {
  // Keep this in step with elem_matches. An opcode accepted there but left out here would drop the
  // row from the index or fail the opcode test in matches, so the form would silently not be made.
  // An opcode too many only costs a wasted try.
  switch (e.kind) {
    case M_OP: return set_of({e.op});
    case M_OP_OR: return set_of({e.op, e.alt});
    case M_LOCAL_LOAD: return set_of({LOAD_NAME});
    case M_LOADS_LOCAL: return set_of({LOAD_NAME, LOCAL_OP, LOCAL_JUMP, LOCAL_OP_DEFINE, LOCAL_OP_STORE});
    case M_LOCAL_STORE: return set_of({STORE_NAME});
    case M_LOCAL_DEFINE: return set_of({DEFINE_NAME});
    case M_SAME_SLOT: return set_of({DUP, LOAD_NAME, LOCAL_ATTR});
    // The operator is not part of the opcode, so these kinds share one set and are told apart by
    // elem_matches alone.
    case M_COMPARISON:
    case M_EQUALITY:
    case M_QUICK_BINARY: return set_of({BINARY_OP});
    // Must list the same opcodes as the M_QUICK_ANY_BINARY case of elem_matches.
    case M_QUICK_ANY_BINARY:
      return set_of({BINARY_OP, BINARY_SET_ATTR, BINARY_DEFINE, BINARY_STORE, BINARY_STEP, BINARY_RETURN});
    case M_QUICK_CONST_BINARY: return set_of({CONST_BINARY});
    case M_NOT: return set_of({UNARY_OP});
    case M_NULL_CONST: return set_of({LOAD_CONST});
    case M_NONE: break;
  }
  // The empty set, which has no opcode and so would add no entries to an index.
  return {};
}

// Elements that a row leaves out are zero-initialized, which makes them M_NONE and ends the
// pattern. A pattern that fills the array, as LOCAL_ATTR_UPDATE_ATTR does with 7 elements, has no
// such end mark, so the bound must be tested before the element is read.
constexpr int32_t length_of(const FusedForm& row) {
  int32_t k = 0;
  while (k < MAX_PATTERN && row.pattern[k].kind != M_NONE) k++;
  return k;
}

// Per pair of opcodes, the rows whose first two elements they may be, in
// row order: those of the pair (a, b) are entries[begin[a * ALL_OPCODE_COUNT
// + b]] up to the next pair's. Every pattern has two elements at least, so
// the instruction after the first picks out the few rows worth trying.
constexpr int32_t PAIRS = ALL_OPCODE_COUNT * ALL_OPCODE_COUNT;

// ENTRIES must be exactly what entry_count gives for the same table, since index_rows fills the
// array without a check of its own.
template <size_t ENTRIES>
struct RowIndex {
  // The one extra offset closes the last pair, so that its run can be measured like the others.
  uint8_t begin[PAIRS + 1] = {};
  IndexedRow entries[ENTRIES];
};

// Counts the opcodes in the set, over both of its words.
constexpr size_t size_of(const OpSet& s) { return (size_t)(std::popcount(s.bits[0]) + std::popcount(s.bits[1])); }

// Each pair of opcodes the first two elements may have gives an entry.
template <size_t N>
constexpr size_t entry_count(const FusedForm (&rows)[N]) {
  size_t k = 0;
  // LOCAL_PAIR starts with 1 possible opcode and goes on with 5, so it gives 1 * 5 = 5 entries;
  // LOCAL_ATTR_UPDATE gives 1 * 3 = 3. Rows that share a pair are counted separately, as each gets
  // its own entry there.
  for (const FusedForm& row : rows) k += size_of(opcodes_of(row.pattern[0])) * size_of(opcodes_of(row.pattern[1]));
  return k;
}

// The opcode sets of each row's first two elements are made once, before
// the walk over every pair: made per pair and row, they took the compiler's
// constant evaluation past its limit in instrumented builds.
template <size_t ENTRIES, size_t N>
constexpr RowIndex<ENTRIES> index_rows(const FusedForm (&rows)[N]) {
  // The largest offset stored is ENTRIES itself, in the closing element. Past 255 the casts to
  // uint8_t below would wrap and pairs would point at wrong rows, so begin needs a wider type,
  // here and in candidate_rows, before the tables grow that far.
  static_assert(ENTRIES <= UINT8_MAX, "the index's offsets fit in a byte");
  OpSet first[N], second[N];
  for (size_t r = 0; r < N; r++) {
    // Reached during constant evaluation, the throw stops the build, so a row that is too short
    // cannot get into an index.
    if (length_of(rows[r]) < 2) throw "a pattern has two elements at least";
    first[r] = opcodes_of(rows[r].pattern[0]);
    second[r] = opcodes_of(rows[r].pattern[1]);
  }
  RowIndex<ENTRIES> index;
  size_t k = 0;
  // Per first opcode, the few rows it may start are found once, and only
  // they are tried against each second opcode: trying every row at every
  // pair took instrumented builds past the limit again as forms were added.
  for (int32_t a = 0; a < ALL_OPCODE_COUNT; a++) {
    // Only the first n elements are set and read. They are row numbers in ascending order, which
    // keeps the table's order of preference within every pair.
    size_t starts[N];
    size_t n = 0;
    for (size_t r = 0; r < N; r++)
      if (first[r].has(a)) starts[n++] = r;
    for (int32_t b = 0; b < ALL_OPCODE_COUNT; b++) {
      // Written even when no row fits the pair: the next pair then begins at the same offset, and
      // the difference of the two gives a count of 0.
      index.begin[a * ALL_OPCODE_COUNT + b] = (uint8_t)k;
      for (size_t c = 0; c < n; c++) {
        size_t r = starts[c];
        // The first opcode was settled when starts was filled, so only the second is left to test.
        if (!second[r].has(b)) continue;
        IndexedRow& e = index.entries[k++];
        e.row = &rows[r];
        e.length = length_of(rows[r]);
        // Copied into the entry so that matches can rule a row out by opcodes without working the
        // sets out again. Sets past the pattern's length stay empty.
        for (int32_t j = 0; j < e.length; j++) e.ops[j] = opcodes_of(rows[r].pattern[j]);
      }
    }
  }
  // By now k equals ENTRIES, the end of the last pair's run.
  index.begin[PAIRS] = (uint8_t)k;
  return index;
}

// As constexpr objects the indexes are complete before the program runs, so no call can find them
// half built. Their entries point into the tables, which therefore need static storage.
constexpr auto FOLD_INDEX = index_rows<entry_count(FOLDS)>(FOLDS);
constexpr auto SUPER_INDEX = index_rows<entry_count(SUPERINSTRUCTIONS)>(SUPERINSTRUCTIONS);

// Compares the field names by their text, so two separate copies of a name are equal. A missing
// name equals nothing, not even another missing one, and the row is then refused.
bool same_name(const Instr& a, const Instr& b) {
  const char* x = a.cold->arg_str;
  const char* y = b.cold->arg_str;
  return x && y && strcmp(x, y) == 0;
}

}  // namespace

// The count comes from the table's size, so a new row is included without further changes. The
// pointer refers to static data that the caller must not free.
const FusedForm* fold_rows(int32_t* n) {
  *n = (int32_t)(sizeof FOLDS / sizeof FOLDS[0]);
  return FOLDS;
}

// The order matters to whoever walks the rows: longer forms stand before the shorter ones they
// contain, such as LOCAL_ATTR_STEP before LOCAL_ATTR_STORE before LOCAL_ATTR.
const FusedForm* superinstruction_rows(int32_t* n) {
  *n = (int32_t)(sizeof SUPERINSTRUCTIONS / sizeof SUPERINSTRUCTIONS[0]);
  return SUPERINSTRUCTIONS;
}

const RedirectedForm* redirected_rows(int32_t* n) {
  *n = (int32_t)(sizeof REDIRECTED / sizeof REDIRECTED[0]);
  return REDIRECTED;
}

// Looks the pair up in constant time, without walking the table. Callers must go by *n and not by
// the pointer, which need not be null when no row fits.
const IndexedRow* candidate_rows(const Instr* code, int32_t i, int32_t count, bool folds, int32_t* n) {
  *n = 0;
  // The last instruction has no successor, and a pattern needs two elements at least; this also
  // keeps code[i + 1] within the code.
  if (i + 1 >= count) return nullptr;
  int32_t a = code[i].op, b = code[i + 1].op;
  // Both opcodes index the offset table, so one outside the known range has to be turned away
  // before pair is computed.
  if (a < 0 || a >= ALL_OPCODE_COUNT || b < 0 || b >= ALL_OPCODE_COUNT) return nullptr;
  const uint8_t* begin = folds ? FOLD_INDEX.begin : SUPER_INDEX.begin;
  // Must be the same formula that index_rows used to lay the pairs out.
  int32_t pair = a * ALL_OPCODE_COUNT + b;
  *n = begin[pair + 1] - begin[pair];
  // If begin holds 12 for this pair and 15 for the next, *n is 3 and the rows are entries 12, 13
  // and 14.
  return (folds ? FOLD_INDEX.entries : SUPER_INDEX.entries) + begin[pair];
}

int32_t pattern_length(const FusedForm& row) { return length_of(row); }

// Goes from cheap to costly: the length, the remaining opcodes, the conditions on operands, and
// last the comparison of names.
bool matches(const IndexedRow& r, const Instr* code, int32_t i, int32_t count) {
  // Comes first because the loops below read up to code[i + r.length - 1].
  if (r.length > count - i) return false;
  // Starts at 2 because the index was looked up by the first two opcodes.
  for (int32_t k = 2; k < r.length; k++)
    if (!r.ops[k].has(code[i + k].op)) return false;
  const FusedForm& row = *r.row;
  // Starts at 0 again: the index knows only the opcodes of the first two instructions, not whether
  // a name is in a slot or which operator is used.
  for (int32_t k = 0; k < r.length; k++)
    if (!elem_matches(row.pattern[k], code[i + k], code[i])) return false;
  // For LOCAL_ATTR_UPDATE the pair is 2 and 4, the GET_ATTR and the SET_ATTR_POP. Without this
  // test self.a = self.b + 1 would match as an update of one field. A second element of 0 means
  // that the row has no such condition.
  return !row.same_name_b || same_name(code[i + row.same_name_a], code[i + row.same_name_b]);
}

// Writes only the fields that the row names. The opcode is not among them, and what out already
// holds elsewhere stays, such as the first operand's slot in local. For s = a + b with local
// values 1 for a, 2 for b and 3 for s, LOCAL_LOCAL_STORE sets argc to 2, opk to the + and arg_int
// to 3.
void pack(const FusedForm& row, const Instr* code, int32_t i, Instr* out) {
  // Unused packs are zero-initialized to P_NONE with from 0, so they read nothing beyond the match
  // and write nothing.
  for (const Pack& p : row.packs) {
    const Instr& from = code[i + p.from];
    switch (p.kind) {
      case P_NONE: break;
      case P_CONSTANT: out->constant = from.constant; break;
      case P_OPK: out->opk = from.opk; break;
      // The element may itself be a form that packed its target earlier: LOCAL_LOCAL_ATTR_JUMP
      // takes the operator and the target from the LOCAL_ATTR_JUMP after it. P_TARGET,
      // P_STORE_SLOT and P_VALUE_SLOT write the same field, so a row can use only one of them.
      case P_TARGET: out->arg_int = from.arg_int; break;
      case P_STORE_SLOT: out->arg_int = from.local; break;
      case P_ARGC_SLOT: out->argc = from.local; break;
      case P_LOCAL: out->local = from.local; break;
      // Moves the CALL's count out of arg_int, which the jump target needs. When out is the call
      // itself, this has to happen before the target is written, or the count is lost.
      case P_ARGC_COUNT: out->argc = from.arg_int; break;
      case P_VALUE_SLOT: out->arg_int = from.local; break;
      case P_INDEX_SLOT: out->index_slot = from.local; break;
    }
  }
}

const char* fused_form_name(int32_t op) {
  // Internal opcodes are numbered directly after the documents' own, so subtracting OPCODE_COUNT
  // gives the row in the list; other values are left to opcode_name.
  if (op >= OPCODE_COUNT && op < ALL_OPCODE_COUNT) return INTERNAL_NAMES[op - OPCODE_COUNT];
  return opcode_name(op);
}

// The wording is kept by hand, so a change to what elem_matches accepts needs the same change
// here. The strings are not the caller's to free.
const char* describe_match(const MatchElem& e) {
  switch (e.kind) {
    case M_NONE: return "";
    case M_OP:
    case M_OP_OR: return fused_form_name(e.op);  // the caller adds the alternative
    case M_LOCAL_LOAD: return "LOAD_NAME of a slot";
    case M_LOADS_LOCAL: return "LOAD_NAME of a slot (or a LOCAL_OP, LOCAL_JUMP, LOCAL_OP_DEFINE or LOCAL_OP_STORE)";
    case M_LOCAL_STORE: return "STORE_NAME of a slot";
    case M_LOCAL_DEFINE: return "DEFINE_NAME of a slot";
    case M_SAME_SLOT: return "DUP, or LOAD_NAME or LOCAL_ATTR of the same slot";
    case M_COMPARISON: return "BINARY_OP < <= > >= == !=";
    case M_EQUALITY: return "BINARY_OP == !=";
    case M_QUICK_BINARY: return "BINARY_OP + - * / % or a comparison";
    case M_QUICK_ANY_BINARY:
      return "BINARY_OP (or a BINARY_SET_ATTR, BINARY_DEFINE, BINARY_STORE, BINARY_STEP or BINARY_RETURN made of one) "
             "+ - * / % or a comparison";
    case M_QUICK_CONST_BINARY: return "CONST_BINARY + - * / % or a comparison";
    case M_NOT: return "UNARY_OP !";
    case M_NULL_CONST: return "LOAD_CONST null";
  }
  // Reached only by a value that is none of the kinds above.
  return "?";
}

// Names the field that pack writes for the kind, with its meaning in brackets where several kinds
// share a field; it has to follow the assignments in pack.
const char* describe_pack(PackKind kind) {
  switch (kind) {
    case P_NONE: return "";
    case P_CONSTANT: return "constant";
    case P_OPK: return "opk";
    case P_TARGET: return "arg_int (target)";
    case P_STORE_SLOT: return "arg_int (slot)";
    case P_ARGC_SLOT: return "argc (slot)";
    case P_LOCAL: return "local";
    case P_ARGC_COUNT: return "argc (count)";
    case P_VALUE_SLOT: return "arg_int (slot of a third operand)";
    case P_INDEX_SLOT: return "index_slot (slot of a second index)";
  }
  return "?";
}
