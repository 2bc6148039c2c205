// Where a program's output goes: the process's C streams, unless the host
// gave a sink, which then receives every piece of output in order.
#pragma once
#include <cstddef>

enum OutputStream { OUT_STDOUT = 1, OUT_STDERR = 2 };

struct OutputSink {
  void (*write)(OutputSink* self, int stream, const char* text, size_t len);
};

struct OutputRoute {
  OutputSink* sink;  // null: the C streams
};

// Writes to the sink, or else to the C stream.
void output_write(int stream, const char* text, size_t len);
