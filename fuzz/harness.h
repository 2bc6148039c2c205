// What the fuzz targets share: fatal conditions of the engine are expected
// outcomes, so every target installs the throwing handler; inputs become
// NUL-terminated texts.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "vm/engine.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

inline std::string fuzz_text(const uint8_t* data, size_t size) { return std::string((const char*)data, size); }

// One engine for the process, current on the thread that fuzzes; every
// entry point calls this first.
inline void fuzz_enter_engine() {
  static Engine* const engine = new Engine();
  t_runtime = engine;
}
