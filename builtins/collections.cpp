// List and dict builtins: push, pop, keys, has, delete, range.
#include "builtins/builtins.h"
#include "runtime/dict.h"
#include "runtime/error.h"
#include "runtime/list.h"
#include "runtime/state.h"
#include "runtime/work.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

namespace {

bool is_dict(Value v) { return v.tag == T_DICT || v.tag == T_MODULE; }

const char RANGE_USAGE[] = "range(stop) or range(start,stop[,step])";

}  // namespace

VESK_BUILTIN(bi_push) {
  if (argc != 2 || args[0].tag != T_LIST) {
    vesk_error("push(list, val)");
    return vnull();
  }
  list_append(args[0].as.list, args[1]);
  return vnull();
}

VESK_BUILTIN(bi_pop) {
  if (argc != 1 || args[0].tag != T_LIST) {
    vesk_error("pop(list)");
    return vnull();
  }
  List* l = args[0].as.list;
  if (l->count == 0) {
    vesk_error("pop from empty list");
    return vnull();
  }
  return l->items[--l->count];
}

VESK_BUILTIN(bi_keys) {
  if (argc != 1 || !is_dict(args[0])) {
    vesk_error("keys() requires a dict");
    return vnull();
  }
  Dict* d = args[0].as.dict;
  List* out = d->count > 0 ? list_with_capacity(d->count) : list_new();
  // One unit of work a key: the list has its room from the start, so no
  // growth step charges the copies for it.
  for (int32_t i = 0; i < d->capacity; i++) {
    DictEntry* e = dict_slot_entry(d, i);
    if (!e) continue;
    list_append(out, vstr(e->key));
    if (!work_charge(1)) return vnull();
  }
  return vlist(out);
}

VESK_BUILTIN(bi_has) {
  if (argc != 2 || !is_dict(args[0]) || args[1].tag != T_STRING) {
    vesk_error("has(dict, key)");
    return vnull();
  }
  return dict_get(args[0].as.dict, args[1].as.str) ? VESK_TRUE : VESK_FALSE;
}

VESK_BUILTIN(bi_delete) {
  if (argc != 2 || !is_dict(args[0]) || args[1].tag != T_STRING) {
    vesk_error("delete(dict, key)");
    return vnull();
  }
  dict_delete(args[0].as.dict, args[1].as.str);
  return vnull();
}

// Elements are the running sum start + step + step + ..., so fractional
// steps show the rounding of repeated addition. A sum that stops changing
// while still short of stop (a zero step counting down, or a step too small
// for the magnitude) would never end, and raises the usage message.
VESK_BUILTIN(bi_range) {
  if (argc < 1 || argc > 3) {
    vesk_error("%s", RANGE_USAGE);
    return vnull();
  }
  for (int32_t i = 0; i < argc; i++)
    if (args[i].tag != T_NUMBER) {
      vesk_error("%s", RANGE_USAGE);
      return vnull();
    }
  double start = argc == 1 ? 0 : args[0].as.num;
  double stop = argc == 1 ? args[0].as.num : args[1].as.num;
  double step = argc == 3 ? args[2].as.num : 1;
  // A range that would pass the longest list raises at once instead of
  // first filling memory (range(1e400), or a step of 5e-324).
  bool up = step > 0;
  bool moves = (up ? start < stop : start > stop) && start + step != start;
  if (moves && (stop - start) / step > (double)LIST_MAX_COUNT) {
    vesk_error("List too long (limit %d elements)", LIST_MAX_COUNT);
    return vnull();
  }
  List* out = list_new();
  for (double cur = start; up ? cur < stop : cur > stop;) {
    list_append(out, vnum(cur));
    if (!work_charge(1)) return vnull();
    double next = cur + step;
    if (next == cur) {
      vesk_error("%s", RANGE_USAGE);
      return vnull();
    }
    cur = next;
  }
  return vlist(out);
}
