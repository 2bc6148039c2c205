#include "runtime/error.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "runtime/arena.h"

uint8_t g_thrown = 0;
Value g_exc_val(T_NULL, 0, 0);
char g_exc_msg[EXC_MSG_SIZE];

void vesk_error(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vsnprintf(g_exc_msg, sizeof g_exc_msg, format, ap);
  va_end(ap);
  g_thrown = 1;
  // A copy, so that a caught error keeps its text when a later error is raised.
  g_exc_val = vstr(arena_strdup(g_exc_msg));
}

void vesk_fatal(const char* format, ...) {
  fflush(stdout);
  va_list ap;
  va_start(ap, format);
  vfprintf(stderr, format, ap);
  va_end(ap);
  fflush(stderr);
  exit(1);
}
