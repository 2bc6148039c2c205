// for-loops: RANGE_ITER, MAKE_ITER and the slow kinds of FOR_ITER.
#include <cmath>
#include <cstring>

#include "builtins/builtins.h"
#include "runtime/arena.h"
#include "runtime/dict.h"
#include "runtime/error.h"
#include "runtime/list.h"
#include "runtime/state.h"
#include "runtime/text.h"
#include "vm/ops.h"

namespace {

// Whether counting from start by step while short of stop gives the
// numbers range lists, with none of its errors: every argument a number,
// a count within a list's limit, and a step that moves every number it
// meets. The numbers met lie between start and stop, where two neighbouring
// doubles are at most 2^-52 of the larger end apart, so a step above 2^-50
// of it moves each of them. Anything else is left to range itself.
bool plain_range(const Value* args, int32_t argc, double* start, double* stop, double* step) {
  if (argc < 1 || argc > 3) return false;
  for (int32_t i = 0; i < argc; i++)
    if (args[i].tag != T_NUMBER) return false;
  *start = argc == 1 ? 0 : args[0].as.num;
  *stop = argc == 1 ? args[0].as.num : args[1].as.num;
  *step = argc == 3 ? args[2].as.num : 1;
  bool up = *step > 0;
  if (!(up ? *start < *stop : *start > *stop)) return true;  // lists nothing
  double far = std::fmax(std::fabs(*start), std::fabs(*stop));
  if (!(std::fabs(*step) > far * 0x1p-50) || !std::isfinite(far)) return false;
  return (*stop - *start) / *step <= (double)LIST_MAX_COUNT;
}

}  // namespace

bool vm_range_iter(Value* args, int32_t argc, RunContext* ctx, Value* out) {
  double start, stop, step;
  if (!plain_range(args, argc, &start, &stop, &step)) {
    Value list = bi_range(args, argc, ctx);
    if (rt().exc.thrown) return false;
    return vm_make_iter(list, out);
  }
  RangeIterator* r = (RangeIterator*)arena_alloc(sizeof(RangeIterator));
  r->it.kind = ITER_RANGE;
  r->it.index = 0;
  r->it.source = nullptr;
  r->it.slot = 0;
  r->next = start;
  r->stop = stop;
  r->step = step;
  *out = vobj(T_ITERATOR, &r->it);
  return true;
}

bool vm_make_iter(Value src, Value* out) {
  Iterator* it = (Iterator*)arena_alloc(sizeof(Iterator));
  it->index = 0;
  it->slot = 0;
  switch (src.tag) {
    case T_LIST:
      it->kind = ITER_LIST;
      it->source = src.as.list;
      break;
    case T_DICT:
    case T_MODULE:
      it->kind = ITER_DICT;
      it->source = src.as.dict;
      break;
    case T_STRING: {
      size_t len = vesk_strlen(src.as.str);
      it->kind = ITER_STRING;
      it->source = (void*)src.as.str;
      // Strings never change, so the length is taken once; slot is unused
      // by string iteration otherwise.
      it->slot = len > INT32_MAX ? INT32_MAX : (int32_t)len;
      break;
    }
    default: vesk_error("'for' requires a list, dict, or string"); return false;
  }
  *out = vobj(T_ITERATOR, it);
  return true;
}

bool vm_for_iter(Iterator* it, Value* out) {
  switch (it->kind) {
    case ITER_LIST: {
      List* l = (List*)it->source;
      if (it->index >= l->count) return false;
      *out = l->items[it->index++];
      return true;
    }
    case ITER_DICT: {
      Dict* d = (Dict*)it->source;
      while (it->slot < d->capacity) {
        if (DictEntry* e = dict_slot_entry(d, it->slot++)) {
          *out = vstr(e->key);
          return true;
        }
      }
      return false;
    }
    case ITER_RANGE: {
      RangeIterator* r = (RangeIterator*)it;
      double n = r->next;
      if (!(r->step > 0 ? n < r->stop : n > r->stop)) return false;
      r->next = n + r->step;
      *out = vnum(n);
      return true;
    }
    default: {
      if (it->index >= it->slot) return false;
      *out = vstr(vesk_one_byte_string((unsigned char)((const char*)it->source)[it->index++]));
      return true;
    }
  }
}
