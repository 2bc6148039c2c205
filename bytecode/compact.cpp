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

// The superinstruction a LOAD_NAME of a slot (at[0]) and the two
// instructions after it make, if any; at[0] then carries their operands.
void fuse_operation(Instr* at) {
  const Instr& second = at[1];
  const Instr& third = at[2];
  if (second.line != at[0].line || third.line != at[0].line) return;
  bool constant = second.op == LOAD_CONST;
  if (!constant && !is_local_load(second)) return;
  if (third.op == BINARY_OP && third.opk < OPK_UNKNOWN) {
    at[0].op = constant ? LOCAL_CONST_OP : LOCAL_LOCAL_OP;
  } else if (third.op == COMPARE_JUMP) {
    at[0].op = constant ? LOCAL_CONST_JUMP : LOCAL_LOCAL_JUMP;
    at[0].arg_int = third.arg_int;
  } else {
    return;
  }
  at[0].opk = third.opk;
  if (constant) at[0].constant = second.constant;
  else at[0].argc = second.local;
}

}  // namespace

Instr* jp_compact(const Instr* code, int32_t count, int32_t* out_count) {
  std::vector<char> is_target = targets(code, count);
  // fused[i]: instruction i is a JUMP_IF_FALSE folded into the comparison before it.
  std::vector<char> fused((size_t)count + 1, 0);
  for (int32_t i = 0; i + 1 < count; i++)
    if (is_comparison(code[i]) && code[i + 1].op == JUMP_IF_FALSE && !is_target[(size_t)i + 1]) fused[(size_t)i + 1] = 1;
  std::vector<int32_t> map((size_t)count + 1);
  int32_t kept = 0;
  for (int32_t i = 0; i < count; i++) {
    map[(size_t)i] = kept;
    if (!is_dropped(code[i].op) && !fused[(size_t)i]) kept++;
  }
  map[(size_t)count] = kept;
  Instr* out = (Instr*)arena_alloc(((size_t)kept + 1) * sizeof(Instr));
  int32_t n = 0;
  for (int32_t i = 0; i < count; i++) {
    if (is_dropped(code[i].op) || fused[(size_t)i]) continue;
    Instr in = code[i];
    if (fused[(size_t)i + 1]) {
      in.op = COMPARE_JUMP;
      in.arg_int = code[i + 1].arg_int;
    }
    if (in.op == JUMP || in.op == JUMP_IF_FALSE || in.op == FOR_ITER || in.op == COMPARE_JUMP)
      in.arg_int = moved(map, in.arg_int, count);
    if (in.op == SETUP_TRY) in.catch_ip = moved(map, in.catch_ip, count);
    out[n++] = in;
  }
  for (int32_t i = 0; i + 1 < n; i++) {
    if (out[i].op != LOAD_NAME || !out[i].local) continue;
    if (out[i + 1].op == GET_ATTR) out[i].op = LOCAL_ATTR;
    else if (i + 2 < n) fuse_operation(&out[i]);
  }
  out[n] = code[count];  // the sentinel
  *out_count = n;
  return out;
}
