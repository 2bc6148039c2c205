// for-loops: MAKE_ITER and the slow kinds of FOR_ITER.
#include <cstring>

#include "runtime/arena.h"
#include "runtime/error.h"
#include "runtime/text.h"
#include "vm/ops.h"

bool vm_make_iter(Value src, Value* out) {
  Iterator* it = (Iterator*)arena_alloc(sizeof(Iterator));
  it->index = 0;
  it->slot = 0;
  switch (src.tag) {
    case T_LIST: it->kind = ITER_LIST; it->source = src.as.list; break;
    case T_DICT:
    case T_MODULE: it->kind = ITER_DICT; it->source = src.as.dict; break;
    case T_STRING: {
      // A string longer than INT32_MAX bytes is iterated only up to that many, since index and
      // slot are int32_t.
      size_t len = strlen(src.as.str);
      it->kind = ITER_STRING;
      it->source = (void*)src.as.str;
      // Strings never change, so the length is taken once; slot is unused
      // by string iteration otherwise.
      it->slot = len > INT32_MAX ? INT32_MAX : (int32_t)len;
      break;
    }
    default:
      vesk_error("'for' requires a list, dict, or string");
      return false;
  }
  *out = vobj(T_ITERATOR, it);
  return true;
}

// Returns false at the end without writing out. The loop's FOR_ITER steps lists itself, so the
// list case here must keep the same behaviour.
bool vm_for_iter(Iterator* it, Value* out) {
  switch (it->kind) {
    case ITER_LIST: {
      List* l = (List*)it->source;
      // The count is read again at each step, so elements appended during the loop are visited
      // too.
      if (it->index >= l->count) return false;
      *out = l->items[it->index++];
      return true;
    }
    case ITER_DICT: {
      Dict* d = (Dict*)it->source;
      // Here slot is a table position, not a count of keys. With capacity 8 and keys at 1 and 5,
      // successive calls leave it at 2, 6 and 8, the last returning false.
      while (it->slot < d->capacity) {
        DictEntry* e = &d->entries[it->slot++];
        if (e->used == 1) {
          *out = vstr(e->key);
          return true;
        }
      }
      return false;
    }
    default: {
      if (it->index >= it->slot) return false;
      *out = vstr(vesk_one_byte_string((unsigned char)((const char*)it->source)[it->index++]));
      return true;
    }
  }
}
