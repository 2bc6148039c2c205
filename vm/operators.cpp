// BINARY_OP beyond the number fast path, and negation.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "runtime/arena.h"
#include "runtime/display.h"
#include "runtime/error.h"
#include "runtime/list.h"
#include "runtime/state.h"
#include "runtime/text.h"
#include "runtime/work.h"
#include "vm/ops.h"

namespace {

// Longest string a repetition may build.
constexpr size_t MAX_REPEAT_BYTES = (size_t)1 << 30;

// a + b of two strings into *out; false, with the error raised and *out
// null, when the machine cannot serve the block. An empty side gives the
// other string itself: strings never change.
__attribute__((noinline)) bool concat(Value* out, const char* a, const char* b) {
  // With b empty, *out is left untouched. That is right only because vm_binary passes the left
  // operand as out, so it already holds a.
  if (!b[0]) return true;
  if (!a[0]) {
    // Only the pointer changes: out is the left operand, so its tag is already T_STRING.
    out->as.str = b;
    return true;
  }
  size_t la = vesk_strlen(a), lb = vesk_strlen(b);
  char* s = str_try_alloc(la + lb);
  if (!s) {
    *out = vnull();
    return false;
  }
  str_move_bytes(s, a, la);
  str_move_bytes(s + la, b, lb);
  out->as.str = s;
  return true;
}

// Truncates toward zero, so 2.9 gives 2 and -0.5 gives 0. Converting NaN or an out-of-range double
// to int32_t is undefined, so those become INT32_MIN, which repeat treats like any count below 1:
// an empty string.
int32_t repeat_count(double d) {
  if (std::isnan(d) || d >= 2147483648.0 || d <= -2147483649.0) return INT32_MIN;
  return (int32_t)d;
}

Value repeat(const char* text, double times) {
  int32_t count = repeat_count(times);
  size_t len = vesk_strlen(text);
  if (count < 1 || len == 0) return vstr(vesk_one_byte_string(0));
  // Dividing the limit instead of multiplying keeps the test free of overflow, and count is at
  // least 1 here. With len 3 and count 400000000 the quotient is 2, so 3 > 2 raises the error.
  if (len > MAX_REPEAT_BYTES / (size_t)count) {
    vesk_error("String repetition too long");
    return vnull();
  }
  size_t total = len * (size_t)count;
  char* s = str_try_alloc(total);
  if (!s) return vnull();
  for (int32_t i = 0; i < count; i++) memcpy(s + (size_t)i * len, text, len);
  return vstr(s);
}

Value concat_lists(const List* a, const List* b) {
  // The sum is taken in 64 bits because two int32_t counts could overflow. The cap limits only the
  // capacity reserved up front, not the loops below.
  int64_t n = std::min((int64_t)a->count + b->count, (int64_t)LIST_MAX_COUNT);
  List* l = n > 0 ? list_with_capacity((int32_t)n) : list_new();
  // Each element copied is charged as one unit of work. A refused charge ends the loop early, and
  // the partial list is still returned.
  for (int32_t i = 0; i < a->count && work_charge(1); i++) list_append(l, a->items[i]);
  for (int32_t i = 0; i < b->count && work_charge(1); i++) list_append(l, b->items[i]);
  return vlist(l);
}

Value numeric(const Instr* in, double a, double b) {
  switch (in->opk) {
    case OPK_ADD: return vnum(a + b);
    case OPK_SUB: return vnum(a - b);
    case OPK_MUL: return vnum(a * b);
    case OPK_DIV:
      if (b == 0.0) {
        vesk_error("Division by zero");
        return vnull();
      }
      return vnum(a / b);
    case OPK_MOD:
      // Also catches -0.0. vm_fmod relies on this test, since its integer path would divide by
      // zero.
      if (b == 0.0) {
        vesk_error("Modulo by zero");
        return vnull();
      }
      return vnum(vm_fmod(a, b));
    case OPK_LT: return vbool(a < b);
    case OPK_LE: return vbool(a <= b);
    case OPK_GT: return vbool(a > b);
    case OPK_GE: return vbool(a >= b);
    case OPK_EQ: return vbool(a == b);
    case OPK_NE: return vbool(a != b);
    default: vesk_error("Unknown binary operator '%s'", in->cold->arg_str); return vnull();
  }
}

}  // namespace

// Number pairs leave through numeric before the equality tests, so vesk_equal sees only the other
// pairings. Ordering two strings with < matches no case and ends in the error.
static Value binary(const Instr* in, Value a, Value b) {
  int32_t k = in->opk;
  if (k == OPK_MUL && a.tag == T_STRING && b.tag == T_NUMBER) return repeat(a.as.str, b.as.num);
  if (k == OPK_MUL && a.tag == T_NUMBER && b.tag == T_STRING) return repeat(b.as.str, a.as.num);
  if (k == OPK_ADD && a.tag == T_LIST && b.tag == T_LIST) return concat_lists(a.as.list, b.as.list);
  if (a.tag == T_NUMBER && b.tag == T_NUMBER) return numeric(in, a.as.num, b.as.num);
  if (k == OPK_NE) return vbool(!vesk_equal(a, b));
  if (k == OPK_EQ) return vbool(vesk_equal(a, b));
  vesk_error("Operator '%s' not supported between %s and %s", in->cold->arg_str, vesk_type_name(a.tag),
             vesk_type_name(b.tag));
  return vnull();
}

// Every operation but the concatenation of two strings.
__attribute__((noinline)) static bool other_binary(const Instr* in, Value* a, Value b) {
  *a = binary(in, *a, b);
  // Success is read from the thrown flag, not from the value, so an exception already pending on
  // entry would also count as failure.
  return !rt().exc.thrown;
}

bool vm_binary(const Instr* in, Value* a, Value b) {
  if (in->opk == OPK_ADD && a->tag == T_STRING && b.tag == T_STRING) return concat(a, a->as.str, b.as.str);
  return other_binary(in, a, b);
}

// Only numbers have a negation; anything else gives NaN, still a number.
Value vm_negate(Value v) { return vnum(v.tag == T_NUMBER ? -v.as.num : NAN); }
