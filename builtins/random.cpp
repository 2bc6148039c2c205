// Pseudo-random builtins over the unseeded rand() sequence.
#include <cstdint>
#include <cstdlib>

#include "builtins/builtins.h"
#include "runtime/error.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

namespace {

// Truncates toward zero into *out; false when the number is not a finite
// value within the 32-bit signed range.
bool to_int32(Value v, int32_t* out) {
  if (v.tag != T_NUMBER) return false;
  double x = v.as.num;
  if (!(x > -2147483649.0 && x < 2147483648.0)) return false;
  *out = (int32_t)x;
  return true;
}

}  // namespace

// lo + rand() rem w with w = hi - lo + 1, so min > max + 1 gives a negative
// width and results from lo upwards. A width of zero or one outside 32 bits
// has no result and raises usage.
VESK_BUILTIN(bi_random_int) {
  int32_t lo = 0, hi = 0;
  if (argc != 2 || !to_int32(args[0], &lo) || !to_int32(args[1], &hi)) {
    vesk_error("random_int(min, max)");
    return vnull();
  }
  int64_t w = (int64_t)hi - lo + 1;
  if (w == 0 || w > INT32_MAX || w < INT32_MIN) {
    vesk_error("random_int(min, max)");
    return vnull();
  }
  int64_t r = rand() % (int32_t)w;
  return vnum((double)(lo + r));
}

VESK_BUILTIN(bi_random_float) { return vnum((double)rand() / 2147483647.0); }

VESK_BUILTIN(bi_random_pick) {
  if (argc != 1 || args[0].tag != T_LIST || args[0].as.list->count == 0) {
    vesk_error("random_pick(list)");
    return vnull();
  }
  List* l = args[0].as.list;
  return l->items[rand() % l->count];
}
