// Pseudo-random builtins over the rand() sequence. The sequence is seeded
// from the clock before its first use unless __random_seed__ chose a seed.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "builtins/builtins.h"
#include "runtime/error.h"
#include "runtime/state.h"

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

// The engine's own generator, seeded as srand() seeds rand(): the same
// seed gives the sequence rand() would.
void seed(unsigned s) {
  RandomState& r = rt().random;
  initstate_r(s, r.table, sizeof r.table, &r.data);
  r.seeded = true;
}

int next_random() {
  RandomState& r = rt().random;
  if (!r.seeded) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    seed((unsigned)now.tv_sec ^ (unsigned)now.tv_nsec ^ ((unsigned)getpid() << 16));
  }
  int32_t out = 0;
  random_r(&r.data, &out);
  return out;
}

}  // namespace

// The same seed gives the same sequence; the seed is the number truncated
// toward zero and taken modulo 2^32.
VESK_BUILTIN(bi_random_seed) {
  if (argc != 1 || args[0].tag != T_NUMBER || !std::isfinite(args[0].as.num)) {
    vesk_error("random_seed(number)");
    return vnull();
  }
  double wrapped = std::fmod(std::trunc(args[0].as.num), 4294967296.0);
  if (wrapped < 0) wrapped += 4294967296.0;
  seed((unsigned)(uint32_t)wrapped);
  return vnull();
}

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
  int64_t r = next_random() % (int32_t)w;
  return vnum((double)(lo + r));
}

VESK_BUILTIN(bi_random_float) { return vnum((double)next_random() / 2147483647.0); }

VESK_BUILTIN(bi_random_pick) {
  if (argc != 1 || args[0].tag != T_LIST || args[0].as.list->count == 0) {
    vesk_error("random_pick(list)");
    return vnull();
  }
  List* l = args[0].as.list;
  return l->items[next_random() % l->count];
}
