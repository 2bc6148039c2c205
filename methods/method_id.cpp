/*
 * Turns a method's name into its id by an exact, case-sensitive scan of one constant table shared
 * by lists and strings.
 */
#include "methods/method_id.h"

#include <cstring>

namespace {

struct MethodName {
  const char* name;
  MethodId id;
};

// A name both types have, such as "len", needs one row: each type's switch gives the id its own
// meaning.
constexpr MethodName METHOD_NAMES[] = {
    {"len", METHOD_LEN},
    {"push", METHOD_PUSH},
    {"pop", METHOD_POP},
    {"reverse", METHOD_REVERSE},
    {"contains", METHOD_CONTAINS},
    {"join", METHOD_JOIN},
    {"upper", METHOD_UPPER},
    {"lower", METHOD_LOWER},
    {"trim", METHOD_TRIM},
    {"starts_with", METHOD_STARTS_WITH},
    {"ends_with", METHOD_ENDS_WITH},
    {"replace", METHOD_REPLACE},
    {"split", METHOD_SPLIT},
    {"index", METHOD_INDEX},
};

}  // namespace

MethodId method_id(const char* name) {
  for (const MethodName& m : METHOD_NAMES)
    if (strcmp(name, m.name) == 0) return m.id;
  // Both switches take this to their default case, which raises the error.
  return METHOD_NONE;
}
