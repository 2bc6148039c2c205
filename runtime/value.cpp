/*
 * Defines the two boolean constants, maps a tag to the type name programs see, and decides which
 * values count as true. The names are string values whose heads are made at compile time, so a
 * looked-up name can go straight into vstr without allocating.
 */
#include "runtime/value.h"

#include "runtime/text.h"

const Value VESK_TRUE(T_BOOL, 1, 0);
const Value VESK_FALSE(T_BOOL, 0, 0);

// String values, since type() gives them to programs.
namespace {
constexpr StrLiteral NULL_NAME("null");
constexpr StrLiteral BOOL_NAME("bool");
constexpr StrLiteral NUMBER_NAME("number");
constexpr StrLiteral STRING_NAME("string");
constexpr StrLiteral LIST_NAME("list");
constexpr StrLiteral DICT_NAME("dict");
constexpr StrLiteral FUNCTION_NAME("function");
constexpr StrLiteral CLASS_NAME("class");
constexpr StrLiteral INSTANCE_NAME("instance");
constexpr StrLiteral BUILTIN_NAME("builtin");
constexpr StrLiteral UNKNOWN_NAME("unknown");
}  // namespace

// Indexed by tag, so the order must follow ValueType: entry 12 (T_MODULE) reads "dict", entry 14
// (T_HOST) "builtin".
static const char* const TYPE_NAMES[] = {
    NULL_NAME.text,    BOOL_NAME.text,     NUMBER_NAME.text, STRING_NAME.text,   LIST_NAME.text,
    DICT_NAME.text,    FUNCTION_NAME.text, CLASS_NAME.text,  INSTANCE_NAME.text, UNKNOWN_NAME.text,
    BUILTIN_NAME.text, UNKNOWN_NAME.text,  DICT_NAME.text,   UNKNOWN_NAME.text,  BUILTIN_NAME.text,
};

const char* vesk_type_name(int32_t tag) {
  if (tag < 0 || tag > T_HOST) return UNKNOWN_NAME.text;
  return TYPE_NAMES[tag];
}

bool vesk_truthy(Value v) {
  switch (v.tag) {
    case T_NULL: return false;
    case T_BOOL: return (uint32_t)v.as.bits != 0;
    case T_NUMBER: return v.as.num != 0.0;  // NaN is true
    // A string holds no NUL before its end, so its first byte tells whether it is empty.
    case T_STRING: return v.as.str[0] != '\0';
    case T_LIST: return v.as.list->count != 0;
    case T_DICT: return v.as.dict->count != 0;
    default: return true;
  }
}
