#include "bytecode/compact.h"

#include <cstring>
#include <vector>

#include "runtime/arena.h"

namespace {

bool is_dropped(int32_t op) { return op == NOP || op == LINE; }

// A target t of the original array; anything at or past the end ends the
// frame and negative targets stay invalid.
int32_t moved(const std::vector<int32_t>& map, int32_t t, int32_t count) {
  if (t < 0) return t;
  if (t > count) return map[(size_t)count];
  return map[(size_t)t];
}

}  // namespace

Instr* jp_compact(const Instr* code, int32_t count, int32_t* out_count) {
  std::vector<int32_t> map((size_t)count + 1);
  int32_t kept = 0;
  for (int32_t i = 0; i < count; i++) {
    map[(size_t)i] = kept;
    if (!is_dropped(code[i].op)) kept++;
  }
  map[(size_t)count] = kept;
  Instr* out = (Instr*)arena_alloc(((size_t)kept + 1) * sizeof(Instr));
  int32_t n = 0;
  for (int32_t i = 0; i < count; i++) {
    if (is_dropped(code[i].op)) continue;
    Instr in = code[i];
    if (in.op == JUMP || in.op == JUMP_IF_FALSE || in.op == FOR_ITER) in.arg_int = moved(map, in.arg_int, count);
    if (in.op == SETUP_TRY) in.catch_ip = moved(map, in.catch_ip, count);
    out[n++] = in;
  }
  out[n] = code[count];  // the sentinel
  *out_count = n;
  return out;
}
