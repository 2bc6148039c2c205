// __json_parse__ and __json_stringify__.
#include "bytecode/json.h"
#include "runtime/arena.h"
#include "runtime/error.h"
#include "runtime/work.h"

// Adapts script arguments to the JSON reader and writer; a bad argument count or type raises an
// error and yields null.
Value bi_json_parse(Value* args, int32_t argc, RunContext*) {
  if (argc != 1 || args[0].tag != T_STRING) {
    vesk_error("json_parse(str)");
    return vnull();
  }
  const char* cursor = args[0].as.str;
  Value v;
  // The advanced cursor is dropped, so text after the first value is ignored: "1 2" gives 1.
  jp_value(&v, &cursor);
  return v;
}

Value bi_json_stringify(Value* args, int32_t argc, RunContext*) {
  if (argc < 1) {
    vesk_error("json_stringify(val)");
    return vnull();
  }
  TextBuilder text;
  // On false the error is already raised or the run ended, so partial text is dropped.
  if (!json_write(text, args[0])) return vnull();
  return text.finish();
}
