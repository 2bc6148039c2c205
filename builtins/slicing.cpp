// Sequence builtins shared by strings and lists: __slice__ and __repeat__.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "builtins/builtins.h"
#include "runtime/arena.h"
#include "runtime/error.h"
#include "runtime/list.h"
#include "runtime/text.h"
#include "runtime/work.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

namespace {

const char SLICE_USAGE[] = "slice(seq, start, stop)";
const char REPEAT_USAGE[] = "repeat(seq, count)";
// Longest string or list a repeat may build; beyond it the run raises
// instead of trying an allocation that cannot succeed.
constexpr int64_t REPEAT_LIMIT = INT32_MAX / 2;

// A slice bound: null stands for the default, a number is truncated toward
// zero, a negative one counts from the end once, and the result is clamped
// into 0..len. Infinities clamp; NaN and other values have no bound.
bool slice_bound(Value v, int64_t len, int64_t fallback, int64_t* out) {
  if (v.tag == T_NULL) {
    *out = fallback;
    return true;
  }
  if (v.tag != T_NUMBER || std::isnan(v.as.num)) return false;
  double d = std::trunc(v.as.num);
  if (d < 0) d += (double)len;
  if (d < 0) d = 0;
  if (d > (double)len) d = (double)len;
  *out = (int64_t)d;
  return true;
}

Value slice_string(const char* text, Value start, Value stop) {
  int64_t n = (int64_t)vesk_strlen(text), lo, hi;
  if (!slice_bound(start, n, 0, &lo) || !slice_bound(stop, n, n, &hi)) {
    vesk_error("%s", SLICE_USAGE);
    return vnull();
  }
  if (hi <= lo) return vstr(vesk_one_byte_string(0));
  if (hi - lo == 1) return vstr(vesk_one_byte_string((unsigned char)text[lo]));
  return vstr(str_copy(text + lo, (size_t)(hi - lo)));
}

Value slice_list(const List* list, Value start, Value stop) {
  int64_t n = list->count, lo, hi;
  if (!slice_bound(start, n, 0, &lo) || !slice_bound(stop, n, n, &hi)) {
    vesk_error("%s", SLICE_USAGE);
    return vnull();
  }
  List* out = hi > lo ? list_with_capacity((int32_t)(hi - lo)) : list_new();
  for (int64_t i = lo; i < hi; i++) {
    list_append(out, list->items[i]);
    if (!work_charge(1)) return vnull();
  }
  return vlist(out);
}

// The repeat count: truncated toward zero, zero when negative; false for
// NaN and non-numbers.
bool repeat_count(Value v, int64_t* out) {
  if (v.tag != T_NUMBER || std::isnan(v.as.num)) return false;
  double d = std::trunc(v.as.num);
  *out = d <= 0 ? 0 : d >= (double)INT64_MAX ? INT64_MAX : (int64_t)d;
  return true;
}

bool too_large(int64_t unit, int64_t count) {
  if (unit == 0 || count == 0) return false;
  if (count > REPEAT_LIMIT / unit) {
    vesk_error("repeat: result too large");
    return true;
  }
  return false;
}

Value repeat_string(const char* text, int64_t count) {
  int64_t n = (int64_t)vesk_strlen(text);
  if (n == 0 || count == 0) return vstr(vesk_one_byte_string(0));
  if (too_large(n, count)) return vnull();
  size_t total = (size_t)(n * count);
  char* out = str_try_alloc(total);
  if (!out) return vnull();
  uint32_t units = 1 + (uint32_t)(n / WORK_BYTES);
  for (int64_t i = 0; i < count; i++) {
    memcpy(out + i * n, text, (size_t)n);
    if (!work_charge(units)) return vnull();
  }
  return vstr(out);
}

Value repeat_list(const List* list, int64_t count) {
  int64_t n = list->count;
  if (too_large(n, count)) return vnull();
  List* out = list_new();
  if (n == 0) return vlist(out);
  // Ends at the first element that cannot be added (an allocation failed,
  // a limit passed).
  for (int64_t i = 0; i < count; i++)
    for (int64_t j = 0; j < n; j++) {
      list_append(out, list->items[j]);
      if (!work_charge(1)) return vnull();
    }
  return vlist(out);
}

}  // namespace

VESK_BUILTIN(bi_slice) {
  if (argc != 3 || (args[0].tag != T_STRING && args[0].tag != T_LIST)) {
    vesk_error("%s", SLICE_USAGE);
    return vnull();
  }
  if (args[0].tag == T_STRING) return slice_string(args[0].as.str, args[1], args[2]);
  return slice_list(args[0].as.list, args[1], args[2]);
}

VESK_BUILTIN(bi_repeat) {
  int64_t count = 0;
  if (argc != 2 || (args[0].tag != T_STRING && args[0].tag != T_LIST) || !repeat_count(args[1], &count)) {
    vesk_error("%s", REPEAT_USAGE);
    return vnull();
  }
  if (args[0].tag == T_STRING) return repeat_string(args[0].as.str, count);
  return repeat_list(args[0].as.list, count);
}
