// List and dict literals, indexing and index assignment.
#include <cmath>
#include <cstring>

#include "runtime/dict.h"
#include "runtime/error.h"
#include "runtime/list.h"
#include "runtime/state.h"
#include "runtime/text.h"
#include "vm/ops.h"

namespace {

// Index rule of lists and strings: truncate toward zero, count negative
// indexes from the end once.
bool index_in_range(double d, int32_t len, int32_t* out) {
  // The test comes before the cast because converting NaN or a double outside int32 is undefined
  // in C++. The bounds allow for truncation: 2147483647.9 still becomes 2147483647, and
  // -2147483648.5 becomes -2147483648.
  if (std::isnan(d) || d >= 2147483648.0 || d <= -2147483649.0) return false;
  int32_t i = (int32_t)d;
  // With len 3, -1 becomes 2, while -4 becomes -1 and is refused below. A fraction such as -0.5
  // has already truncated to 0, so it names the first element.
  if (i < 0) i += len;
  if (i < 0 || i >= len) return false;
  *out = i;
  return true;
}

// The list's slot that key names; null, with the error raised, when none.
Value* list_slot(List* l, Value key) {
  int32_t i;
  if (key.tag != T_NUMBER) {
    vesk_error("List index must be a number");
    return nullptr;
  }
  if (!index_in_range(key.as.num, l->count, &i)) {
    vesk_error("List index out of range");
    return nullptr;
  }
  return &l->items[i];
}

}  // namespace

Value vm_make_list(const Value* items, int32_t n) {
  List* l = n > 0 ? list_with_capacity(n) : list_new();
  for (int32_t i = 0; i < n; i++) list_append(l, items[i]);
  return vlist(l);
}

// Pairs are stored from the last to the first, so the first occurrence of a
// repeated key is the one that remains. A literal with a template makes its
// table from it once the first evaluation has filled it.
bool vm_make_dict(const Value* items, int32_t n, DictTemplate* t, Value* out) {
  if (t && t->state == DICT_TEMPLATE_READY) {
    if (Dict* d = dict_from_template(t, items)) {
      *out = vdict(d);
      return true;
    }
  }
  Dict* d = dict_new();
  for (int32_t i = n - 1; i >= 0; i--) {
    Value key = items[2 * (long)i];
    if (key.tag != T_STRING) {
      vesk_error("Dict key must be a string");
      return false;
    }
    dict_set(d, key.as.str, items[2 * (long)i + 1]);
  }
  if (t && !rt().exc.thrown) dict_template_fill(t, d, items);
  *out = vdict(d);
  return true;
}

bool vm_index_get(Value c, Value key, Value* out) {
  int32_t i;
  switch (c.tag) {
    case T_LIST: {
      Value* slot = list_slot(c.as.list, key);
      if (!slot) return false;
      *out = *slot;
      return true;
    }
    case T_STRING: {
      if (key.tag != T_NUMBER) {
        vesk_error("String index must be a number");
        return false;
      }
      size_t len = vesk_strlen(c.as.str);
      if (len > INT32_MAX || !index_in_range(key.as.num, (int32_t)len, &i)) {
        vesk_error("String index out of range");
        return false;
      }
      *out = vstr(vesk_one_byte_string((unsigned char)c.as.str[i]));
      return true;
    }
    case T_DICT:
    case T_MODULE: {
      if (key.tag != T_STRING) {
        vesk_error("Dict key must be a string");
        return false;
      }
      DictEntry* e = dict_get(c.as.dict, key.as.str);
      if (!e) {
        vesk_error("Key '%s' not in dict", key.as.str);
        return false;
      }
      *out = e->value;
      return true;
    }
    default: vesk_error("Cannot index %s", vesk_type_name(c.tag)); return false;
  }
}

bool vm_index_set(Value c, Value key, Value value) {
  switch (c.tag) {
    case T_LIST: {
      Value* slot = list_slot(c.as.list, key);
      if (!slot) return false;
      *slot = value;
      return true;
    }
    case T_DICT:
    case T_MODULE:
      if (key.tag != T_STRING) {
        vesk_error("Dict key must be a string");
        return false;
      }
      dict_set(c.as.dict, key.as.str, value);
      return true;
    default: vesk_error("Cannot index-set %s", vesk_type_name(c.tag)); return false;
  }
}
