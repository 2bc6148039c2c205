// The merge sort behind std/list's sort_by. It makes the calls of the
// comparison function that the library's own merge sort made before, in
// the same order and with the same arguments, so a comparison with side
// effects, one that throws and one that returns no number behave as they
// did; only the loop around the calls runs natively.
#include "vm/sort.h"

#include <algorithm>
#include <vector>

#include "runtime/error.h"
#include "runtime/list.h"
#include "runtime/state.h"
#include "vm/vm.h"

namespace {

// Whether the left run's x goes before the right run's y: cmp(y, x) >= 0,
// as the library wrote it. -1 when the call threw or gave no number.
int left_first(RunContext* ctx, Value cmp, Value x, Value y) {
  Value argv[2] = {y, x};
  Value r = vm_call(ctx, argv, 2, cmp);
  if (rt().exc.thrown) return -1;
  if (r.tag != T_NUMBER) {
    vesk_error("Operator '>=' not supported between %s and number", vesk_type_name(r.tag));
    return -1;
  }
  return r.as.num >= 0;
}

// One pass: merges each pair of neighbouring runs of width from a into b.
bool merge_pass(RunContext* ctx, Value cmp, const std::vector<Value>& a, std::vector<Value>& b, size_t width) {
  size_t n = a.size();
  for (size_t lo = 0; lo < n;) {
    size_t mid = std::min(lo + width, n);
    size_t hi = std::min(mid + width, n);
    size_t i = lo, j = mid;
    for (size_t k = lo; k < hi; k++) {
      // Taken from the right run only when it is strictly first: stability.
      int left = 0;
      if (i < mid) left = j >= hi ? 1 : left_first(ctx, cmp, a[i], a[j]);
      if (left < 0) return false;
      b[k] = left ? a[i++] : a[j++];
    }
    lo = hi;
  }
  return true;
}

}  // namespace

// The elements sit in native arrays while the comparison runs. No
// collection runs while native code waits for a Vesk call it made (the
// collector skips safepoints below the outermost activation), so they stay
// alive, and the comparison cannot reach these arrays to change them.
Value bi_list_sort_by(Value* args, int32_t argc, RunContext* ctx) {
  if (argc != 2 || args[0].tag != T_LIST) {
    vesk_error("sort_by(list, cmp)");
    return vnull();
  }
  Value cmp = args[1];
  const List* src = args[0].as.list;
  std::vector<Value> a(src->items, src->items + src->count);
  std::vector<Value> b(a);
  for (size_t width = 1; width < a.size(); width *= 2) {
    if (!merge_pass(ctx, cmp, a, b, width)) return vnull();
    a.swap(b);
  }
  List* out = a.empty() ? list_new() : list_with_capacity((int32_t)a.size());
  for (const Value& v : a) list_append(out, v);
  return vlist(out);
}
