// One canonical copy of each name text, so that name lookups usually
// succeed on pointer equality before comparing bytes.
#pragma once
#include <cstdint>

// Returns the canonical string equal to text; text itself (an immutable,
// never-freed string) becomes canonical the first time it is seen.
const char* intern(const char* text, uint32_t hash);
