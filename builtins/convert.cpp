// Conversions and inspection: len, str, num, type, instance_of.
#include <cstdlib>
#include <cstring>

#include "builtins/builtins.h"
#include "runtime/arena.h"
#include "runtime/display.h"
#include "runtime/error.h"
#include "runtime/text.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

namespace {
constexpr int32_t STR_SIZE = 4096;
}

VESK_BUILTIN(bi_len) {
  if (argc != 1) {
    vesk_error("len() takes 1 argument");
    return vnull();
  }
  Value v = args[0];
  switch (v.tag) {
    case T_STRING: return vnum((double)vesk_strlen(v.as.str));
    case T_LIST: return vnum(v.as.list->count);
    case T_DICT:
    case T_MODULE: return vnum(v.as.dict->count);
    default: vesk_error("len() requires string, list, or dict"); return vnull();
  }
}

VESK_BUILTIN(bi_str) {
  if (argc != 1) {
    vesk_error("str() takes 1 argument");
    return vnull();
  }
  // Strings are immutable, so a string converts to itself, whole.
  if (args[0].tag == T_STRING) return args[0];
  if (args[0].tag == T_NUMBER) return vstr(vesk_number_string(args[0].as.num));
  char buf[STR_SIZE];
  // The display text may lie in buf, which ends with this call, so the value returned needs its
  // own copy.
  return vstr(str_dup(vesk_display(buf, STR_SIZE, args[0])));
}

VESK_BUILTIN(bi_num) {
  if (argc != 1) {
    vesk_error("num() takes 1 argument");
    return vnull();
  }
  Value v = args[0];
  switch (v.tag) {
    case T_NUMBER: return v;
    case T_BOOL: return vnum(vbool_of(v) ? 1 : 0);
    // atof reads the longest leading number and ignores the rest, without raising: "12abc" gives
    // 12, and "abc" gives 0.
    case T_STRING: return vnum(atof(v.as.str));
    default: vesk_error("Cannot convert to number"); return vnull();
  }
}

VESK_BUILTIN(bi_type) {
  if (argc != 1) {
    vesk_error("type() takes 1 argument");
    return vnull();
  }
  return vstr(vesk_type_name(args[0].tag));
}

// Walks from the instance's own class up the parent links, comparing classes by identity, so an
// instance of a subclass also counts as one of its ancestors. A first argument that is no instance
// is simply false, while a second that is no class raises.
VESK_BUILTIN(bi_instance_of) {
  if (argc != 2 || args[1].tag != T_CLASS) {
    vesk_error("instance_of(value, class)");
    return vnull();
  }
  if (args[0].tag != T_INSTANCE) return vbool(false);
  // The walk ends at a class without a parent, whose link is null.
  for (Class* c = args[0].as.inst->cls; c; c = c->parent)
    if (c == args[1].as.cls) return vbool(true);
  return vbool(false);
}
