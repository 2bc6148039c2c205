// The lenient JSON reader behind __json_parse__, and the writer, display
// and equality on what it builds.
#include <string>

#include "bytecode/json.h"
#include "fuzz/harness.h"
#include "runtime/display.h"
#include "runtime/error.h"
#include "runtime/gc.h"
#include "runtime/state.h"
#include "vm/frame.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_enter_engine();
  vesk_set_fatal_handler(vesk_fatal_throw);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_enter_engine();
  std::string text = fuzz_text(data, size);
  const char* cursor = text.c_str();
  Value v;
  try {
    rt().exc.thrown = 0;
    jp_value(&v, &cursor);
    std::string out;
    json_write(out, v);
    char shown[512];
    vesk_display(shown, sizeof shown, v);
    // Numbers are written to 15 digits, so the text read back may differ:
    // equality is walked, not asserted.
    const char* again = out.c_str();
    Value w;
    jp_value(&w, &again);
    vesk_equal(v, w);
  } catch (const VeskFatal&) {}
  rt().exc.thrown = 0;
  // Nothing of the input stays reachable; collecting after every input
  // would spend the time on handing pages back and forth.
  if (rt().gc.pending) vm_collect();
  return 0;
}
