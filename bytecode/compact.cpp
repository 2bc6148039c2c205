#include "bytecode/compact.h"

#include <cstring>
#include <vector>

#include "runtime/arena.h"

namespace {

bool is_dropped(int32_t op) { return op == NOP || op == LINE; }

bool is_comparison(const Instr& in) {
  return in.op == BINARY_OP && in.opk >= OPK_LT && in.opk <= OPK_NE;
}

// Instructions that some jump, loop exit or catch lands on.
std::vector<char> targets(const Instr* code, int32_t count) {
  std::vector<char> is_target((size_t)count + 1, 0);
  for (int32_t i = 0; i < count; i++) {
    const Instr& in = code[i];
    int32_t t = in.op == SETUP_TRY ? in.catch_ip
                : (in.op == JUMP || in.op == JUMP_IF_FALSE || in.op == FOR_ITER) ? in.arg_int
                                                                                 : -1;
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

// The internal opcode that first and the instruction after it fold into
// (the second then removed), or NOP.
int32_t folded_op(const Instr& first, const Instr& second) {
  if (is_comparison(first) && second.op == JUMP_IF_FALSE) return COMPARE_JUMP;
  if (second.op == POP && first.op == SET_ATTR) return SET_ATTR_POP;
  if (second.op == POP && first.op == INDEX_SET) return INDEX_SET_POP;
  if (first.op == LOAD_CONST && second.op == DEFINE_NAME && second.local) return CONST_DEFINE;
  return NOP;
}

void fold(Instr* in, const Instr& second) {
  in->op = folded_op(*in, second);
  if (in->op == COMPARE_JUMP) in->arg_int = second.arg_int;
  if (in->op == CONST_DEFINE) in->local = second.local;
}

// The superinstruction a LOAD_NAME of a slot at at[0] starts with the
// instructions after it (up to end), or NOP; fills the operands it carries.
int32_t superinstruction(Instr* at, const Instr* end) {
  Instr& first = at[0];
  if (end - at < 2) return NOP;
  if (at[1].op == GET_ATTR) {
    if (end - at < 3 || !is_local_store(at[2])) return LOCAL_ATTR;
    first.arg_int = at[2].local;
    return LOCAL_ATTR_STORE;
  }
  bool constant = at[1].op == LOAD_CONST;
  if (!constant && !is_local_load(at[1])) return NOP;
  if (constant) first.constant = at[1].constant;
  else first.argc = at[1].local;
  if (end - at < 3) return constant ? NOP : LOCAL_PAIR;
  const Instr& third = at[2];
  first.opk = third.opk;
  if (third.op == COMPARE_JUMP) {
    first.arg_int = third.arg_int;
    return constant ? LOCAL_CONST_JUMP : LOCAL_LOCAL_JUMP;
  }
  if (third.op != BINARY_OP || third.opk >= OPK_UNKNOWN) return constant ? NOP : LOCAL_PAIR;
  if (end - at < 4 || !is_local_store(at[3])) return constant ? LOCAL_CONST_OP : LOCAL_LOCAL_OP;
  first.arg_int = at[3].local;
  return constant ? LOCAL_CONST_STORE : LOCAL_LOCAL_STORE;
}

// Marks superinstructions from the end backwards, so that a LOCAL_PAIR is
// made only where its second load starts nothing longer.
void mark_superinstructions(Instr* code, int32_t n) {
  for (int32_t i = n - 1; i >= 0; i--) {
    Instr* at = &code[i];
    if (!is_local_load(*at)) continue;
    Instr probe = *at;
    int32_t op = superinstruction(at, code + n);
    if (op == NOP) *at = probe;
    else at->op = op;
  }
}

}  // namespace

Instr* jp_compact(const Instr* code, int32_t count, int32_t* out_count) {
  std::vector<char> is_target = targets(code, count);
  // folded[i]: instruction i is folded into the one before it.
  std::vector<char> folded((size_t)count + 1, 0);
  for (int32_t i = 0; i + 1 < count; i++)
    if (!folded[(size_t)i] && !is_target[(size_t)i + 1] && folded_op(code[i], code[i + 1]) != NOP)
      folded[(size_t)i + 1] = 1;
  std::vector<int32_t> map((size_t)count + 1);
  int32_t kept = 0;
  for (int32_t i = 0; i < count; i++) {
    map[(size_t)i] = kept;
    if (!is_dropped(code[i].op) && !folded[(size_t)i]) kept++;
  }
  map[(size_t)count] = kept;
  Instr* out = (Instr*)arena_alloc(((size_t)kept + 1) * sizeof(Instr));
  int32_t n = 0;
  for (int32_t i = 0; i < count; i++) {
    if (is_dropped(code[i].op) || folded[(size_t)i]) continue;
    Instr in = code[i];
    if (folded[(size_t)i + 1]) fold(&in, code[i + 1]);
    if (in.op == JUMP || in.op == JUMP_IF_FALSE || in.op == FOR_ITER || in.op == COMPARE_JUMP)
      in.arg_int = moved(map, in.arg_int, count);
    if (in.op == SETUP_TRY) in.catch_ip = moved(map, in.catch_ip, count);
    out[n++] = in;
  }
  mark_superinstructions(out, n);
  out[n] = code[count];  // the sentinel
  *out_count = n;
  return out;
}
