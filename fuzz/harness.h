// What the fuzz targets share: fatal conditions of the engine are expected
// outcomes, so every target installs the throwing handler; inputs become
// NUL-terminated texts.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

inline std::string fuzz_text(const uint8_t* data, size_t size) { return std::string((const char*)data, size); }
