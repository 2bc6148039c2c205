// Number functions: floor, ceil, round, abs, sqrt, pow.
#include <cmath>

#include "builtins/builtins.h"
#include "runtime/error.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

namespace {

// Applies fn to the single number argument, or raises usage.
Value unary(Value* args, int32_t argc, const char* usage, double (*fn)(double)) {
  // The count is tested first, so args[0] is not read when there are no arguments.
  if (argc != 1 || args[0].tag != T_NUMBER) {
    vesk_error("%s", usage);
    return vnull();
  }
  return vnum(fn(args[0].as.num));
}

// Copying the sign of 1.0 also turns -0.0 into 0.0, which a test for x < 0 would miss.
double clear_sign(double x) { return std::copysign(x, 1.0); }
// The std functions are overloaded; these wrappers fix the double version and give unary a plain
// function pointer. Floor goes down, not toward zero: -1.5 gives -2.
double floor_of(double x) { return std::floor(x); }
double ceil_of(double x) { return std::ceil(x); }
// Halves round away from zero: 2.5 gives 3 and -2.5 gives -3.
double round_of(double x) { return std::round(x); }
// A negative number gives NaN and raises nothing.
double sqrt_of(double x) { return std::sqrt(x); }

}  // namespace

VESK_BUILTIN(bi_floor) { return unary(args, argc, "floor(n)", floor_of); }
VESK_BUILTIN(bi_ceil) { return unary(args, argc, "ceil(n)", ceil_of); }
VESK_BUILTIN(bi_round) { return unary(args, argc, "round(n)", round_of); }
VESK_BUILTIN(bi_abs) { return unary(args, argc, "abs(n)", clear_sign); }
VESK_BUILTIN(bi_sqrt) { return unary(args, argc, "sqrt(n)", sqrt_of); }

VESK_BUILTIN(bi_pow) {
  if (argc != 2 || args[0].tag != T_NUMBER || args[1].tag != T_NUMBER) {
    vesk_error("pow(a, b)");
    return vnull();
  }
  // Only the argument types raise; a negative base with a fractional exponent gives NaN.
  return vnum(std::pow(args[0].as.num, args[1].as.num));
}
