// The bytecode loader and the compaction pass behind it, on any text.
#include "bytecode/loader.h"
#include "fuzz/harness.h"
#include "runtime/arena.h"
#include "runtime/error.h"
#include "runtime/gc.h"
#include "runtime/state.h"
#include "vm/compact.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_enter_engine();
  vesk_set_fatal_handler(vesk_fatal_throw);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_enter_engine();
  std::string text = fuzz_text(data, size);
  const char* cursor = text.c_str();
  int32_t count = 0;
  // load_fn copies this pointer into every FunctionProto it builds, so it is set before loading
  // starts.
  rt().load.source = nullptr;
  static LoadSpace space;
  {
    LoadSpaceScope scope(&space);
    try {
      PermanentScope permanent;
      // The text must start with an instruction array: without a leading '[' the load ends at once
      // in the catch below.
      Instr* code = jp_load_code(&cursor, &count);
      jp_compact(code, count, &count);
    } catch (const VeskFatal&) {}
  }
  // Reached after a failed load too, and only once scope has been destroyed; the static space then
  // serves the next input.
  arena_release_space(&space);
  return 0;
}
