#include "runtime/error.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "runtime/arena.h"
#include "runtime/gc.h"

ThrowState g_throw = {0, false, STOP_NONE, Value(T_NULL, 0, 0), {}};

static const char OUT_OF_MEMORY[] = "Out of memory";

void vesk_out_of_memory() {
  snprintf(g_throw.message, sizeof g_throw.message, "%s", OUT_OF_MEMORY);
  g_throw.thrown = 1;
  g_throw.value = vstr(OUT_OF_MEMORY);
  g_gc.pending = true;
}

bool vesk_is_out_of_memory(Value v) { return v.tag == T_STRING && v.as.str == OUT_OF_MEMORY; }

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

// The installed handler and the condition being raised, kept static: a
// condition raised for want of memory must not need any.
struct FatalState {
  FatalHandler handler;
  VeskFatal condition;
};
FatalState g_fatal = {exit_process, {}};

[[noreturn]] void raise_fatal() {
  g_fatal.handler(g_fatal.condition);
  // A handler that returns leaves the run in no state to go on.
  exit_process(g_fatal.condition);
}

}  // namespace

void vesk_error(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vsnprintf(g_throw.message, sizeof g_throw.message, format, ap);
  va_end(ap);
  g_throw.thrown = 1;
  // A copy, so that a caught error keeps its text when a later error is raised.
  g_throw.value = vstr(arena_strdup(g_throw.message));
}

FatalHandler vesk_set_fatal_handler(FatalHandler handler) {
  FatalHandler previous = g_fatal.handler;
  g_fatal.handler = handler ? handler : exit_process;
  return previous;
}

void vesk_fatal_throw(const VeskFatal& fatal) { throw fatal; }

void vesk_stop(StopKind kind, const char* message) {
  vesk_error("%s", message);
  g_throw.stop = kind;
  g_throw.stop_run = true;
}

void vesk_fatal(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(g_fatal.condition.message, sizeof g_fatal.condition.message, format, ap);
  va_end(ap);
  size_t size = sizeof g_fatal.condition.message;
  size_t len = n < 0 ? 0 : (size_t)n < size ? (size_t)n : size - 1;
  if (len > 0 && g_fatal.condition.message[len - 1] == '\n') len--;
  g_fatal.condition.message[len] = '\0';
  g_fatal.condition.length = len;
  g_fatal.condition.kind = FATAL_ERROR;
  g_fatal.condition.status = 1;
  raise_fatal();
}

void vesk_exit(int status) {
  g_fatal.condition.kind = FATAL_EXIT;
  g_fatal.condition.status = status;
  g_fatal.condition.message[0] = '\0';
  g_fatal.condition.length = 0;
  raise_fatal();
}
