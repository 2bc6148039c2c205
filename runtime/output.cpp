/*
 * Looks up the route on every call, so a changed sink takes effect with the next write.
 */
#include "runtime/output.h"

#include <cstdio>

OutputRoute g_output = {nullptr};

void output_write(int stream, const char* text, size_t len) {
  if (g_output.sink) {
    g_output.sink->write(g_output.sink, stream, text, len);
    return;
  }
  fwrite(text, 1, len, stream == OUT_STDERR ? stderr : stdout);
}
