#include "bytecode/compact.h"

#include <cstring>
#include <vector>

#include "bytecode/fuse_counts.h"
#include "runtime/arena.h"

namespace {

// Per process: the loop's handler addresses, handed over once at static
// initialisation (jp_set_handlers) and the same for every engine.
const void* const* g_handlers = nullptr;

bool is_dropped(int32_t op) { return op == NOP || op == LINE; }

bool is_jump(int32_t op) { return has_target(op); }

bool is_comparison(const Instr& in) {
  return in.op == BINARY_OP && in.opk >= OPK_LT && in.opk <= OPK_NE;
}

// Where a test of && or || (AND_JUMP, OR_JUMP) sends the operand that
// decides the result, and in what form the test runs.
struct Redirect {
  int32_t to;  // the jump's new target; -1 for none, -2 when it no longer jumps
  int32_t op;  // the fold it runs as
};

// Where the jump at i goes: its own target, or the one it is redirected
// to (redirect is empty or has an entry per instruction).
int32_t target_of(const Instr* code, const std::vector<Redirect>& redirect, int32_t i) {
  return !redirect.empty() && redirect[(size_t)i].op != NOP ? redirect[(size_t)i].to : code[i].arg_int;
}

// Instructions that some jump, loop exit or catch lands on.
std::vector<char> targets(const Instr* code, int32_t count, const std::vector<Redirect>& redirect) {
  std::vector<char> is_target((size_t)count + 1, 0);
  for (int32_t i = 0; i < count; i++) {
    const Instr& in = code[i];
    int32_t t = in.op == SETUP_TRY ? in.catch_ip : is_jump(in.op) ? target_of(code, redirect, i) : -1;
    if (t >= 0 && t <= count) is_target[(size_t)t] = 1;
  }
  return is_target;
}

// A target t of the original array; anything at or past the end ends the
// frame and negative targets stay invalid.
int32_t moved(const std::vector<int32_t>& map, int32_t t, int32_t count) {
  if (t < 0) return t;
  if (t > count) return map[(size_t)count];
  return map[(size_t)t];
}

bool is_local_load(const Instr& in) { return in.op == LOAD_NAME && in.local; }
bool is_local_store(const Instr& in) { return in.op == STORE_NAME && in.local; }
bool is_local_define(const Instr& in) { return in.op == DEFINE_NAME && in.local; }
// A LOAD_NAME of a slot that starts nothing, or at most an operation with
// the value under it: a longer superinstruction may take it in.
bool loads_local(const Instr& in) { return is_local_load(in) || in.op == LOCAL_OP || in.op == LOCAL_JUMP; }
// A BINARY_OP, also when a BINARY_SET_ATTR or BINARY_DEFINE was made of it.
bool is_binary(const Instr& in) { return in.op == BINARY_OP || in.op == BINARY_SET_ATTR || in.op == BINARY_DEFINE; }

// An instruction and the ones after it that fold into one: the internal
// opcode, how many instructions after the first it takes in, which of them
// carries the jump target, and which one it reads as (0 for none).
struct Fold {
  int32_t op;
  int32_t absorbed;
  int32_t target_from;
  int32_t identity_from;
};

// A LOAD_CONST folded with the operator or store after it takes that
// instruction's identity, so that what it raises reads as that one's.
void take_identity(Instr* in, const Instr& from) {
  in->opk = from.opk;
  in->arg_str = from.arg_str;
  in->hash = from.hash;
  in->line = from.line;
}

// == or != of a null constant and an operator: decided by the other
// operand's tag.
bool is_null_equality(const Instr& constant, const Instr& op) {
  return constant.constant.tag == T_NULL && (op.opk == OPK_EQ || op.opk == OPK_NE);
}

bool is_not(const Instr& in) { return in.op == UNARY_OP && in.opk == OPK_NOT; }

Fold fold_at(const Instr* code, int32_t i, int32_t count) {
  const Instr& first = code[i];
  auto op_at = [&](int32_t k) { return i + k < count ? code[i + k].op : -1; };
  if (is_comparison(first) && op_at(1) == JUMP_IF_FALSE) return {COMPARE_JUMP, 1, 1, 0};
  if (first.op == SET_ATTR && op_at(1) == POP) return {SET_ATTR_POP, 1, 0, 0};
  if (first.op == INDEX_SET && op_at(1) == POP) return {INDEX_SET_POP, 1, 0, 0};
  if (first.op == CALL && op_at(1) == POP) return {CALL_POP, 1, 0, 0};
  if (first.op == METHOD_CALL && op_at(1) == POP) return {METHOD_CALL_POP, 1, 0, 0};
  if (first.op == CALL && op_at(1) == JUMP_IF_FALSE) return {CALL_JUMP, 1, 1, 0};
  if (first.op == METHOD_CALL && op_at(1) == JUMP_IF_FALSE) return {METHOD_CALL_JUMP, 1, 1, 0};
  if (first.op == LOAD_CONST && op_at(1) == DEFINE_NAME && code[i + 1].local) return {CONST_DEFINE, 1, 0, 0};
  if (first.op == LOAD_CONST && op_at(1) == SET_ATTR && op_at(2) == POP) return {CONST_SET_ATTR, 2, 0, 1};
  if (first.op == LOAD_CONST && op_at(1) == INDEX_SET && op_at(2) == POP) return {CONST_INDEX_SET, 2, 0, 1};
  if (first.op == LOAD_CONST && op_at(1) == BINARY_OP) {
    const Instr& op = code[i + 1];
    if (is_comparison(op) && op_at(2) == JUMP_IF_FALSE)
      return {is_null_equality(first, op) ? NULL_COMPARE_JUMP : CONST_COMPARE_JUMP, 2, 2, 1};
    return {CONST_BINARY, 1, 0, 1};
  }
  if (first.op == DUP && op_at(1) == JUMP_IF_FALSE && op_at(2) == POP) return {AND_JUMP, 2, 1, 0};
  if (first.op == DUP && op_at(1) == UNARY_OP && is_not(code[i + 1]) && op_at(2) == JUMP_IF_FALSE && op_at(3) == POP)
    return {OR_JUMP, 3, 2, 0};
  return {NOP, 0, 0, 0};
}

bool same_name(const Instr& a, const Instr& b) { return a.arg_str && b.arg_str && strcmp(a.arg_str, b.arg_str) == 0; }

// The start of an update of a field of the instance in a slot: the slot
// loaded, then again (or DUP), and GET_ATTR f.
bool starts_field_update(const Instr* at) {
  const Instr& again = at[1];
  bool same = again.op == DUP || ((again.op == LOAD_NAME || again.op == LOCAL_ATTR) && again.local == at[0].local);
  return same && at[2].op == GET_ATTR;
}

// A field updated by a constant: then CONST_BINARY and SET_ATTR_POP f.
bool is_field_update(const Instr* at, int64_t left) {
  return left >= 5 && starts_field_update(at) && at[3].op == CONST_BINARY && at[3].opk < OPK_UNKNOWN &&
         at[4].op == SET_ATTR_POP && same_name(at[2], at[4]);
}

// A field updated by a field of a slot (self.x += self.dx): then
// LOCAL_ATTR, its GET_ATTR, a BINARY_OP and SET_ATTR_POP f.
bool is_field_update_by_field(const Instr* at, int64_t left) {
  return left >= 7 && starts_field_update(at) && at[3].op == LOCAL_ATTR && at[4].op == GET_ATTR &&
         is_binary(at[5]) && at[5].opk < OPK_UNKNOWN && at[6].op == SET_ATTR_POP && same_name(at[2], at[6]);
}

// The superinstruction a LOAD_NAME of a slot at at[0] starts with the
// instructions after it (up to end), or NOP; fills the operands it carries.
int32_t superinstruction(Instr* at, const Instr* end) {
  Instr& first = at[0];
  const int64_t left = end - at;
  if (left < 2) return NOP;
  const Instr& second = at[1];
  if (is_field_update(at, left)) {
    first.constant = at[3].constant;
    first.opk = at[3].opk;
    return LOCAL_ATTR_UPDATE;
  }
  if (is_field_update_by_field(at, left)) {
    first.argc = at[3].local;
    first.opk = at[5].opk;
    return LOCAL_ATTR_UPDATE_ATTR;
  }
  if (second.op == RETURN) return LOCAL_RETURN;
  if (second.op == DUP && left > 2 && at[2].op == GET_ATTR) return LOCAL_DUP_ATTR;
  if (second.op == GET_ATTR) {
    if (left > 3 && loads_local(at[2]) && at[3].op == INDEX_GET) {
      first.argc = at[2].local;
      if (left < 5 || !is_local_define(at[4])) return LOCAL_ATTR_INDEX;
      first.arg_int = at[4].local;
      return LOCAL_ATTR_INDEX_DEFINE;
    }
    if (left > 2 && is_local_define(at[2])) {
      first.arg_int = at[2].local;
      return LOCAL_ATTR_DEFINE;
    }
    if (left > 2 && loads_local(at[2])) {
      first.argc = at[2].local;
      if (left < 4 || at[3].op != COMPARE_JUMP) return LOCAL_ATTR_LOCAL;
      first.opk = at[3].opk;
      first.arg_int = at[3].arg_int;
      return LOCAL_ATTR_LOCAL_JUMP;
    }
    if (left > 2 && at[2].op == RETURN) return LOCAL_ATTR_RETURN;
    if (left > 2 && at[2].op == COMPARE_JUMP) {
      first.opk = at[2].opk;
      first.arg_int = at[2].arg_int;
      return LOCAL_ATTR_JUMP;
    }
    if (left > 2 && (at[2].op == CONST_COMPARE_JUMP || at[2].op == NULL_COMPARE_JUMP)) {
      first.constant = at[2].constant;
      first.opk = at[2].opk;
      first.arg_int = at[2].arg_int;
      return LOCAL_ATTR_CONST_JUMP;
    }
    if (left < 3 || !is_local_store(at[2])) return LOCAL_ATTR;
    first.arg_int = at[2].local;
    return left > 3 && at[3].op == JUMP ? LOCAL_ATTR_STEP : LOCAL_ATTR_STORE;
  }
  const bool compare_jump = second.op == CONST_COMPARE_JUMP || second.op == NULL_COMPARE_JUMP;
  if ((second.op == CONST_BINARY && second.opk < OPK_UNKNOWN) || compare_jump) {
    first.constant = second.constant;
    first.opk = second.opk;
    if (compare_jump) {
      first.arg_int = second.arg_int;
      return second.op == NULL_COMPARE_JUMP ? LOCAL_NULL_JUMP : LOCAL_CONST_JUMP;
    }
    if (left < 3 || !is_local_store(at[2])) return LOCAL_CONST_OP;
    first.arg_int = at[2].local;
    return left > 3 && at[3].op == JUMP ? LOCAL_CONST_STEP : LOCAL_CONST_STORE;
  }
  if (second.op == LOCAL_ATTR) {
    first.argc = second.local;
    return LOCAL_LOCAL_ATTR;
  }
  if (second.op == LOCAL_ATTR_JUMP) {
    first.argc = second.local;
    first.opk = second.opk;
    first.arg_int = second.arg_int;
    return LOCAL_LOCAL_ATTR_JUMP;
  }
  if (second.op == LOAD_CONST) {
    first.constant = second.constant;
    return LOCAL_CONST;
  }
  if ((is_binary(second) && second.opk < OPK_UNKNOWN) || second.op == COMPARE_JUMP) {
    first.opk = second.opk;
    if (second.op != COMPARE_JUMP) {
      if (left < 3 || !is_local_define(at[2])) return LOCAL_OP;
      first.arg_int = at[2].local;
      return LOCAL_OP_DEFINE;
    }
    first.arg_int = second.arg_int;
    return LOCAL_JUMP;
  }
  if (!loads_local(second)) return NOP;
  first.argc = second.local;
  if (left < 3) return LOCAL_PAIR;
  const Instr& third = at[2];
  first.opk = third.opk;
  if (third.op == COMPARE_JUMP) {
    first.arg_int = third.arg_int;
    return LOCAL_LOCAL_JUMP;
  }
  if (third.op == INDEX_GET) return LOCAL_INDEX;
  if (!is_binary(third) || third.opk >= OPK_UNKNOWN) return LOCAL_PAIR;
  if (left < 4 || !is_local_store(at[3])) return LOCAL_LOCAL_OP;
  first.arg_int = at[3].local;
  return left > 4 && at[4].op == JUMP ? LOCAL_LOCAL_STEP : LOCAL_LOCAL_STORE;
}

// Marks superinstructions from the end backwards, so that a LOCAL_PAIR is
// made only where its second load starts nothing longer.
void mark_superinstructions(Instr* code, int32_t n) {
  for (int32_t i = n - 1; i >= 0; i--) {
    Instr* at = &code[i];
    if (at->op == CONST_DEFINE && i + 1 < n && (at[1].op == CONST_DEFINE || at[1].op == CONST_DEFINE_PAIR)) {
      at->op = CONST_DEFINE_PAIR;
      continue;
    }
    if (at->op == BINARY_OP && at->opk < OPK_UNKNOWN && i + 1 < n) {
      if (at[1].op == SET_ATTR_POP) at->op = BINARY_SET_ATTR;
      else if (is_local_define(at[1])) at->op = BINARY_DEFINE;
      continue;
    }
    if (!is_local_load(*at)) continue;
    Instr probe = *at;
    int32_t op = superinstruction(at, code + n);
    if (op == NOP) *at = probe;
    else at->op = op;
  }
}

// A fold at i that takes in no jump target.
Fold fold_taken(const Instr* code, int32_t i, int32_t count, const std::vector<char>& is_target) {
  Fold f = fold_at(code, i, count);
  for (int32_t k = 1; k <= f.absorbed; k++)
    if (is_target[(size_t)(i + k)]) return {NOP, 0, 0, 0};
  return f;
}

// The operand tests of && and || whose jump lands on tests of the same
// kind, which would pass the operand on unchanged, and then on a
// JUMP_IF_FALSE (if a && b, while a || b), a RETURN (return a && b) or
// anything else. Before a JUMP_IF_FALSE the test jumps where that one
// would send the operand, past it for ||, to its target for &&, and drops
// the operand (AND_ELSE, OR_ELSE), which leaves the JUMP_IF_FALSE to fold
// with the comparison before it; before a RETURN it returns the operand
// (AND_RETURN, OR_RETURN); before anything else it jumps there at once.
std::vector<Redirect> redirected_tests(const Instr* code, int32_t count, const std::vector<char>& is_target) {
  std::vector<Redirect> redirect((size_t)count, Redirect{-1, NOP});
  for (int32_t i = 0; i < count; i++) {
    Fold f = fold_taken(code, i, count, is_target);
    if (f.op != AND_JUMP && f.op != OR_JUMP) continue;
    const bool is_or = f.op == OR_JUMP;
    int32_t t = code[i + f.target_from].arg_int;
    int32_t hops = 0;
    while (t >= 0 && t < count && hops < count && fold_at(code, t, count).op == f.op) {
      t = code[t + f.target_from].arg_int;
      hops++;
    }
    Redirect& r = redirect[(size_t)(i + f.target_from)];
    if (t < 0 || t >= count) {
      if (hops && t == count) r = {t, f.op};
    } else if (code[t].op == JUMP_IF_FALSE) {
      int32_t to = is_or ? t + 1 : code[t].arg_int;
      if (to >= 0 && to <= count) r = {to, is_or ? OR_ELSE : AND_ELSE};
    } else if (code[t].op == RETURN) {
      r = {-2, is_or ? OR_RETURN : AND_RETURN};
    } else if (hops) {
      r = {t, f.op};
    }
  }
  return redirect;
}

}  // namespace

void jp_set_handlers(const void* const* handlers) { g_handlers = handlers; }

Instr* jp_compact(const Instr* code, int32_t count, int32_t* out_count, bool fallback) {
  // Tests are chosen for redirecting under all the original targets, so
  // they stay folds once the targets their jumps no longer make are gone.
  std::vector<Redirect> redirect = redirected_tests(code, count, targets(code, count, {}));
  std::vector<char> is_target = targets(code, count, redirect);
  // folds[i]: the fold instruction i starts; absorbed[i]: instruction i is
  // taken into the one that starts its fold. A fold never takes in a
  // jump target.
  std::vector<Fold> folds((size_t)count, Fold{NOP, 0, 0, 0});
  std::vector<char> absorbed((size_t)count + 1, 0);
  for (int32_t i = 0; i < count; i++) {
    Fold f = fold_taken(code, i, count, is_target);
    if (f.op == NOP) continue;
    if (f.target_from && redirect[(size_t)(i + f.target_from)].op != NOP) f.op = redirect[(size_t)(i + f.target_from)].op;
    folds[(size_t)i] = f;
    for (int32_t k = 1; k <= f.absorbed; k++) absorbed[(size_t)(i + k)] = 1;
    i += f.absorbed;
  }
  std::vector<int32_t> map((size_t)count + 1);
  int32_t kept = 0;
  for (int32_t i = 0; i < count; i++) {
    map[(size_t)i] = kept;
    if (!is_dropped(code[i].op) && !absorbed[(size_t)i]) kept++;
  }
  map[(size_t)count] = kept;
  Instr* out = (Instr*)arena_alloc(((size_t)kept + 1) * sizeof(Instr));
  int32_t n = 0;
  for (int32_t i = 0; i < count; i++) {
    if (is_dropped(code[i].op) || absorbed[(size_t)i]) continue;
    Instr in = code[i];
    const Fold& f = folds[(size_t)i];
    if (f.op != NOP) {
      in.op = f.op;
      if (f.op == CALL_JUMP) in.argc = in.arg_int;
      if (f.target_from) in.arg_int = target_of(code, redirect, i + f.target_from);
      if (f.op == CONST_DEFINE) in.local = code[i + 1].local;
      if (f.identity_from) take_identity(&in, code[i + f.identity_from]);
    }
    if (is_jump(code[i].op) || f.target_from) in.arg_int = moved(map, in.arg_int, count);
    if (in.op == SETUP_TRY) in.catch_ip = moved(map, in.catch_ip, count);
    out[n++] = in;
  }
  mark_superinstructions(out, n);
  out[n] = code[count];  // the sentinel
  for (int32_t i = 0; i <= n; i++) {
    if (i < n) FUSE_COUNT_PRODUCED(out[i].op);
    int32_t op = fallback ? fallback_of(out[i].op) : out[i].op;
    out[i].handler = g_handlers ? g_handlers[op] : nullptr;
  }
  *out_count = n;
  return out;
}
