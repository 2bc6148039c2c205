// The text form of a value and value equality.
#pragma once
#include <cstdint>

#include "runtime/value.h"

// Writes the text form into buf (size bytes, always NUL-terminated) and returns buf.
char* vesk_display(char* buf, int32_t size, Value value);
// 1 when equal, else 0.
int vesk_equal(Value a, Value b);
// The number rule of the text form ("%lld" for integral values below 1e15).
int vesk_format_number(char* buf, int32_t size, double x);
// The text form of a number as a new string (what str() gives).
const char* vesk_number_string(double x);
