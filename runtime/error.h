// The thrown state and the two kinds of failure: catchable runtime errors
// and fatal conditions that end the process.
#pragma once
#include <cstdint>

#include "runtime/value.h"

constexpr int EXC_MSG_SIZE = 4096;

extern uint8_t g_thrown;
extern Value g_exc_val;
extern char g_exc_msg[EXC_MSG_SIZE];

// Formats the message (cut to 4095 bytes) and throws a stable arena copy of it.
void vesk_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes the message to standard error and exits with status 1.
[[noreturn]] void vesk_fatal(const char* format, ...) __attribute__((format(printf, 1, 2)));
