#include "runtime/value.h"

const Value VESK_TRUE(T_BOOL, 1, 0);
const Value VESK_FALSE(T_BOOL, 0, 0);

static const char* const TYPE_NAMES[] = {
    "null",     "bool",    "number",  "string",  "list", "dict",    "function", "class",
    "instance", "unknown", "builtin", "unknown", "dict", "unknown", "builtin",
};

const char* vesk_type_name(int32_t tag) {
  if (tag < 0 || tag > T_HOST) return "unknown";
  return TYPE_NAMES[tag];
}

bool vesk_truthy(Value v) {
  switch (v.tag) {
    case T_NULL: return false;
    case T_BOOL: return (uint32_t)v.as.bits != 0;
    case T_NUMBER: return v.as.num != 0.0;  // NaN is true
    case T_STRING: return v.as.str[0] != '\0';
    case T_LIST: return v.as.list->count != 0;
    case T_DICT: return v.as.dict->count != 0;
    default: return true;
  }
}
