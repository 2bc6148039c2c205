#include <vector>

#include "runtime/display.h"
#include "runtime/object.h"

namespace {

// One pair of lists under comparison and the next index to compare.
struct ListPair {
  List* a;
  List* b;
  int32_t i;
};

bool scalar_equal(Value a, Value b) {
  switch (a.tag) {
    case T_NULL: return true;
    case T_BOOL: return (uint32_t)a.as.bits == (uint32_t)b.as.bits;
    case T_NUMBER: return a.as.num == b.as.num;
    case T_STRING: {
      const char *x = a.as.str, *y = b.as.str;
      if (x == y) return true;
      while (*x && *x == *y) { x++; y++; }
      return *x == *y;
    }
    default: return a.as.bits == b.as.bits;
  }
}

bool under_comparison(const std::vector<ListPair>& path, List* a, List* b) {
  for (const ListPair& p : path)
    if (p.a == a && p.b == b) return true;
  return false;
}

// Lists compare element by element; nested lists are walked with an explicit
// stack so that deep nesting cannot exhaust the native stack, and a pair
// that is already under comparison counts as equal, which ends cycles.
bool list_equal(List* a, List* b) {
  std::vector<ListPair> path;
  path.push_back({a, b, 0});
  while (!path.empty()) {
    ListPair& top = path.back();
    if (top.a->count != top.b->count) return false;
    if (top.i >= top.a->count) {
      path.pop_back();
      continue;
    }
    Value x = top.a->items[top.i];
    Value y = top.b->items[top.i];
    top.i++;
    if (x.tag != y.tag) return false;
    if (x.tag != T_LIST) {
      if (!scalar_equal(x, y)) return false;
      continue;
    }
    if (x.as.list == y.as.list && x.as.list->count == 0) continue;
    if (under_comparison(path, x.as.list, y.as.list)) continue;
    path.push_back({x.as.list, y.as.list, 0});
  }
  return true;
}

}  // namespace

int vesk_equal(Value a, Value b) {
  if (a.tag != b.tag) return 0;
  if (a.tag == T_LIST) return list_equal(a.as.list, b.as.list) ? 1 : 0;
  return scalar_equal(a, b) ? 1 : 0;
}
