#include "runtime/error.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "runtime/arena.h"
#include "runtime/gc.h"
#include "runtime/state.h"
#include "runtime/text.h"

static constexpr StrLiteral OUT_OF_MEMORY_TEXT("Out of memory");
static const char* const OUT_OF_MEMORY = OUT_OF_MEMORY_TEXT.text;

void vesk_out_of_memory() {
  snprintf(rt().exc.message, sizeof rt().exc.message, "%s", OUT_OF_MEMORY);
  rt().exc.thrown = 1;
  rt().exc.value = vstr(OUT_OF_MEMORY);
  gc_set_pending(rt(), true);
  // Under a host's memory cap the program may not catch it and go on
  // asking: it ends the run as the limit does.
  if (rt().gc.cap) {
    rt().exc.stop = STOP_MEMORY;
    rt().exc.stop_run = true;
  }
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

[[noreturn]] void raise_fatal() {
  FatalState& f = rt().fatal;
  (f.handler ? f.handler : exit_process)(f.condition);
  // A handler that returns leaves the run in no state to go on.
  exit_process(rt().fatal.condition);
}

}  // namespace

void vesk_error(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vsnprintf(rt().exc.message, sizeof rt().exc.message, format, ap);
  va_end(ap);
  rt().exc.thrown = 1;
  // A copy, so that a caught error keeps its text when a later error is raised.
  rt().exc.value = vstr(str_dup(rt().exc.message));
}

FatalHandler vesk_set_fatal_handler(FatalHandler handler) {
  FatalHandler previous = rt().fatal.handler;
  rt().fatal.handler = handler ? handler : exit_process;
  return previous ? previous : exit_process;
}

void vesk_fatal_throw(const VeskFatal& fatal) { throw fatal; }

void vesk_stop(StopKind kind, const char* message) {
  vesk_error("%s", message);
  rt().exc.stop = kind;
  rt().exc.stop_run = true;
}

void vesk_fatal(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(rt().fatal.condition.message, sizeof rt().fatal.condition.message, format, ap);
  va_end(ap);
  size_t size = sizeof rt().fatal.condition.message;
  size_t len = n < 0 ? 0 : (size_t)n < size ? (size_t)n : size - 1;
  if (len > 0 && rt().fatal.condition.message[len - 1] == '\n') len--;
  rt().fatal.condition.message[len] = '\0';
  rt().fatal.condition.length = len;
  rt().fatal.condition.kind = FATAL_ERROR;
  rt().fatal.condition.status = 1;
  raise_fatal();
}

void vesk_exit(int status) {
  rt().fatal.condition.kind = FATAL_EXIT;
  rt().fatal.condition.status = status;
  rt().fatal.condition.message[0] = '\0';
  rt().fatal.condition.length = 0;
  raise_fatal();
}
