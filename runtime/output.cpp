/*
 * Hands each piece of output to the engine's sink, or to stdio without one.
 */
#include "runtime/output.h"

#include <cstdio>

#include "runtime/state.h"

void output_write(int stream, const char* text, size_t len) {
  if (rt().output.sink) {
    rt().output.sink->write(rt().output.sink, stream, text, len);
    return;
  }
  fwrite(text, 1, len, stream == OUT_STDERR ? stderr : stdout);
}
