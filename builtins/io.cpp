// Standard streams: print, eprint, input, debug.
#include <poll.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "builtins/builtins.h"
#include "runtime/arena.h"
#include "runtime/display.h"
#include "runtime/error.h"
#include "runtime/output.h"
#include "runtime/poll.h"
#include "runtime/state.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

namespace {

constexpr int32_t PRINT_SIZE = 4096;
constexpr int32_t PROMPT_SIZE = 256;
constexpr int32_t DEBUG_SIZE = 512;

// A string is written whole; other values through their display text.
void print_value(Value v, FILE* to) {
  if (v.tag == T_STRING) {
    fputs(v.as.str, to);
    return;
  }
  char buf[PRINT_SIZE];
  fputs(vesk_display(buf, PRINT_SIZE, v), to);
}

// The line is handed over whole, so a sink sees one piece per print.
Value print_to_sink(Value* args, int32_t argc, int stream) {
  std::string line;
  char buf[PRINT_SIZE];
  for (int32_t i = 0; i < argc; i++) {
    if (i > 0) line += ' ';
    line += args[i].tag == T_STRING ? args[i].as.str : vesk_display(buf, PRINT_SIZE, args[i]);
  }
  line += '\n';
  output_write(stream, line.data(), line.size());
  return vnull();
}

// The values separated by spaces and a line break, as print writes them.
// Output that can no longer be written (a full disk, a closed stream, a
// reader that went away) ends the run: a program cannot mend it, and one
// that went on would print into the void. The stream's error is cleared so
// a later run tries afresh.
void check_written(FILE* stream, const char* name) {
  if (!ferror(stream)) return;
  int err = errno;
  clearerr(stream);
  vesk_fatal("Cannot write %s: %s", name, err ? strerror(err) : "write error");
}

// Waits until standard input has something to read, in short slices, so
// that the deadline and other requests from outside end the wait. False
// when the run must end.
bool wait_for_input() {
  constexpr int SLICE_MS = 10;
  for (;;) {
    if (stdin->_IO_read_ptr < stdin->_IO_read_end) return true;  // buffered already
    struct pollfd p = {fileno(stdin), POLLIN, 0};
    int ready = ::poll(&p, 1, SLICE_MS);
    if (rt().poll.requested.load(std::memory_order_relaxed) && !poll_now()) return false;
    if (ready > 0 || (ready < 0 && errno != EINTR)) return true;
  }
}

Value print_line(Value* args, int32_t argc, int stream, FILE* to) {
  if (rt().output.sink) return print_to_sink(args, argc, stream);
  errno = 0;
  for (int32_t i = 0; i < argc; i++) {
    if (i > 0) fputc(' ', to);
    print_value(args[i], to);
  }
  fputc('\n', to);
  if (to == stdout) check_written(stdout, "standard output");
  return vnull();
}

// Waiting for a line ended by a signal: the host decides whether the run
// goes on; if it does, the read counts as the end of the input.
Value interrupted_read() {
  clearerr(stdin);
  poll_now();
  return vnull();
}

}  // namespace

VESK_BUILTIN(bi_print) { return print_line(args, argc, OUT_STDOUT, stdout); }

// What the program printed so far comes first, as on a terminal.
VESK_BUILTIN(bi_eprint) {
  if (!rt().output.sink) fflush(stdout);
  return print_line(args, argc, OUT_STDERR, stderr);
}

VESK_BUILTIN(bi_input) {
  if (argc > 0) {
    char prompt[PROMPT_SIZE];
    vesk_display(prompt, PROMPT_SIZE, args[0]);
    output_write(OUT_STDOUT, prompt, strlen(prompt));
    fflush(stdout);
  }
  poll_before_wait();
  if (!wait_for_input()) return vnull();
  char* line = nullptr;
  size_t cap = 0;
  errno = 0;
  ssize_t n = getline(&line, &cap, stdin);
  if (n < 0) {
    free(line);
    return errno == EINTR ? interrupted_read() : vnull();
  }
  if (n > 0 && line[n - 1] == '\n') n--;
  char* text = str_copy_bytes(line, (size_t)n);
  free(line);
  return vstr(text);
}

VESK_BUILTIN(bi_debug) {
  char buf[DEBUG_SIZE];
  std::string line = "[debug]";
  for (int32_t i = 0; i < argc; i++) {
    line += ' ';
    line += vesk_display(buf, DEBUG_SIZE, args[i]);
    line += " (";
    line += vesk_type_name(args[i].tag);
    line += ')';
  }
  line += '\n';
  output_write(OUT_STDERR, line.data(), line.size());
  return argc == 1 ? args[0] : vnull();
}
