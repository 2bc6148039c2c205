#include "runtime/output.h"

#include <cstdio>

OutputSink* g_output_sink = nullptr;

void output_write(int stream, const char* text, size_t len) {
  if (g_output_sink) {
    g_output_sink->write(g_output_sink, stream, text, len);
    return;
  }
  fwrite(text, 1, len, stream == OUT_STDERR ? stderr : stdout);
}
