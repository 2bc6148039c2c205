// __json_parse__ and __json_stringify__.
#include <new>

#include "bytecode/json.h"
#include "runtime/arena.h"
#include "runtime/error.h"

Value bi_json_parse(Value* args, int32_t argc, RunContext*) {
  if (argc != 1 || args[0].tag != T_STRING) {
    vesk_error("json_parse(str)");
    return vnull();
  }
  // Only the first value counts: the advanced cursor is dropped, so "1 2" parses to 1.
  const char* cursor = args[0].as.str;
  Value v;
  jp_value(&v, &cursor);
  return v;
}

Value bi_json_stringify(Value* args, int32_t argc, RunContext*) {
  if (argc < 1) {
    vesk_error("json_stringify(val)");
    return vnull();
  }
  std::string text;
  try {
    // A false return means json_write has already raised its error.
    if (!json_write(text, args[0])) return vnull();
  } catch (const std::bad_alloc&) {
    vesk_out_of_memory();
    return vnull();
  }
  // text dies on return, so the result needs its own arena copy.
  char* out = arena_try_strndup(text.data(), text.size());
  return out ? vstr(out) : vnull();
}
