// The names of the methods of lists and strings, as small numbers, so that a
// method call decides its method with a switch instead of comparing names.
#pragma once
#include <cstdint>

enum MethodId : int32_t {
  METHOD_UNRESOLVED,  // the name has not been looked up yet
  METHOD_NONE,        // no list or string method has this name
  METHOD_LEN,
  METHOD_PUSH,
  METHOD_POP,
  METHOD_REVERSE,
  METHOD_CONTAINS,
  METHOD_JOIN,
  METHOD_UPPER,
  METHOD_LOWER,
  METHOD_TRIM,
  METHOD_STARTS_WITH,
  METHOD_ENDS_WITH,
  METHOD_REPLACE,
  METHOD_SPLIT,
  METHOD_INDEX,
};

// Never METHOD_UNRESOLVED.
MethodId method_id(const char* name);
