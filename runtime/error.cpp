#include "runtime/error.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "runtime/arena.h"
#include "runtime/gc.h"

uint8_t g_thrown = 0;
Value g_exc_val(T_NULL, 0, 0);
char g_exc_msg[EXC_MSG_SIZE];
bool g_stop_run = false;

static const char OUT_OF_MEMORY[] = "Out of memory";

void vesk_out_of_memory() {
  snprintf(g_exc_msg, sizeof g_exc_msg, "%s", OUT_OF_MEMORY);
  g_thrown = 1;
  g_exc_val = vstr(OUT_OF_MEMORY);
  g_gc_pending = true;
}

bool vesk_is_out_of_memory(Value v) { return v.tag == T_STRING && v.as.str == OUT_OF_MEMORY; }
uint8_t g_stop = STOP_NONE;

namespace {

[[noreturn]] void exit_process(const VeskFatal& fatal) {
  if (fatal.kind == FATAL_ERROR) {
    fflush(stdout);
    fwrite(fatal.message, 1, fatal.length, stderr);
    fputc('\n', stderr);
    fflush(stderr);
  }
  exit(fatal.status);
}

FatalHandler g_fatal_handler = exit_process;
// Static: a condition raised for want of memory must not need any.
VeskFatal g_fatal;

[[noreturn]] void raise_fatal() {
  g_fatal_handler(g_fatal);
  // A handler that returns leaves the run in no state to go on.
  exit_process(g_fatal);
}

}  // namespace

void vesk_error(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vsnprintf(g_exc_msg, sizeof g_exc_msg, format, ap);
  va_end(ap);
  g_thrown = 1;
  // A copy, so that a caught error keeps its text when a later error is raised.
  g_exc_val = vstr(arena_strdup(g_exc_msg));
}

FatalHandler vesk_set_fatal_handler(FatalHandler handler) {
  FatalHandler previous = g_fatal_handler;
  g_fatal_handler = handler ? handler : exit_process;
  return previous;
}

void vesk_fatal_throw(const VeskFatal& fatal) { throw fatal; }

void vesk_stop(StopKind kind, const char* message) {
  vesk_error("%s", message);
  g_stop = kind;
  g_stop_run = true;
}

void vesk_fatal(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(g_fatal.message, sizeof g_fatal.message, format, ap);
  va_end(ap);
  size_t len = n < 0 ? 0 : (size_t)n < sizeof g_fatal.message ? (size_t)n : sizeof g_fatal.message - 1;
  if (len > 0 && g_fatal.message[len - 1] == '\n') len--;
  g_fatal.message[len] = '\0';
  g_fatal.length = len;
  g_fatal.kind = FATAL_ERROR;
  g_fatal.status = 1;
  raise_fatal();
}

void vesk_exit(int status) {
  g_fatal.kind = FATAL_EXIT;
  g_fatal.status = status;
  g_fatal.message[0] = '\0';
  g_fatal.length = 0;
  raise_fatal();
}
