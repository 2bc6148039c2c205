#include <unordered_set>
#include <utility>
#include <vector>

#include "runtime/dict.h"
#include "runtime/display.h"
#include "runtime/object.h"

namespace {

// One pair of lists under comparison and the next index to compare.
struct ListPair {
  List* a;
  List* b;
  int32_t i;
  uint64_t start;  // elements compared before this pair
};

// A pair whose comparison took at least this many element steps is
// remembered once found equal, and not compared again.
constexpr uint64_t REMEMBER_STEPS = 64;

bool scalar_equal(Value a, Value b) {
  switch (a.tag) {
    case T_NULL: return true;
    case T_BOOL: return (uint32_t)a.as.bits == (uint32_t)b.as.bits;
    case T_NUMBER: return a.as.num == b.as.num;
    case T_STRING: return str_equal(a.as.str, b.as.str);
    case T_SUPER: return a.as.sup->cls == b.as.sup->cls;  // the receiver does not count
    default: return a.as.bits == b.as.bits;
  }
}

// Up to this depth the pairs under comparison are found by a scan of the
// path; deeper, a set of them is kept as well, so deep nesting stays linear.
constexpr size_t PATH_SCAN_DEPTH = 64;

struct PairHash {
  size_t operator()(const std::pair<List*, List*>& p) const {
    return std::hash<List*>()(p.first) * 31 + std::hash<List*>()(p.second);
  }
};

// Lists compare element by element; nested lists are walked with an explicit
// stack so that deep nesting cannot exhaust the native stack, and a pair
// that is already under comparison counts as equal, which ends cycles. The
// answer is false exactly when a differing pair of elements is reachable,
// so a pair already found equal need not be walked again: values that hold
// the same lists many times are compared in time linear in their lists.
bool list_equal(List* a, List* b) {
  std::vector<ListPair> path;
  std::unordered_set<std::pair<List*, List*>, PairHash> on_path;
  std::unordered_set<std::pair<List*, List*>, PairHash> equal;
  bool in_set = false;
  uint64_t steps = 0;
  path.push_back({a, b, 0, 0});
  while (!path.empty()) {
    ListPair& top = path.back();
    if (top.a->count != top.b->count) return false;
    if (top.i >= top.a->count) {
      if (in_set) on_path.erase({top.a, top.b});
      if (steps - top.start >= REMEMBER_STEPS) equal.insert({top.a, top.b});
      path.pop_back();
      continue;
    }
    Value x = top.a->items[top.i];
    Value y = top.b->items[top.i];
    top.i++;
    steps++;
    if (x.tag != y.tag) return false;
    if (x.tag != T_LIST) {
      if (!scalar_equal(x, y)) return false;
      continue;
    }
    List* xa = x.as.list;
    List* ya = y.as.list;
    if (xa == ya && xa->count == 0) continue;
    if (!equal.empty() && equal.count({xa, ya})) continue;
    if (in_set) {
      if (!on_path.insert({xa, ya}).second) continue;
    } else {
      bool seen = false;
      for (const ListPair& p : path) seen = seen || (p.a == xa && p.b == ya);
      if (seen) continue;
      if (path.size() >= PATH_SCAN_DEPTH) {
        for (const ListPair& p : path) on_path.insert({p.a, p.b});
        on_path.insert({xa, ya});
        in_set = true;
      }
    }
    path.push_back({xa, ya, 0, steps});
  }
  return true;
}

}  // namespace

int vesk_equal(Value a, Value b) {
  if (a.tag != b.tag) return 0;
  if (a.tag == T_LIST) return list_equal(a.as.list, b.as.list) ? 1 : 0;
  return scalar_equal(a, b) ? 1 : 0;
}
