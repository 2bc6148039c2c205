// Standard streams: print, input, debug.
#include <cstdio>
#include <cstdlib>
#include <sys/types.h>

#include "builtins/builtins.h"
#include "runtime/arena.h"
#include "runtime/display.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

namespace {

constexpr int32_t PRINT_SIZE = 4096;
constexpr int32_t PROMPT_SIZE = 256;
constexpr int32_t DEBUG_SIZE = 512;

// A string is written whole; other values through their display text.
void print_value(Value v) {
  if (v.tag == T_STRING) {
    fputs(v.as.str, stdout);
    return;
  }
  char buf[PRINT_SIZE];
  fputs(vesk_display(buf, PRINT_SIZE, v), stdout);
}

}  // namespace

VESK_BUILTIN(bi_print) {
  for (int32_t i = 0; i < argc; i++) {
    if (i > 0) fputc(' ', stdout);
    print_value(args[i]);
  }
  fputc('\n', stdout);
  return vnull();
}

VESK_BUILTIN(bi_input) {
  if (argc > 0) {
    char prompt[PROMPT_SIZE];
    fputs(vesk_display(prompt, PROMPT_SIZE, args[0]), stdout);
    fflush(stdout);
  }
  char* line = nullptr;
  size_t cap = 0;
  ssize_t n = getline(&line, &cap, stdin);
  if (n < 0) {
    free(line);
    return vnull();
  }
  if (n > 0 && line[n - 1] == '\n') n--;
  char* text = arena_strndup(line, (size_t)n);
  free(line);
  return vstr(text);
}

VESK_BUILTIN(bi_debug) {
  char buf[DEBUG_SIZE];
  fputs("[debug]", stderr);
  for (int32_t i = 0; i < argc; i++)
    fprintf(stderr, " %s (%s)", vesk_display(buf, DEBUG_SIZE, args[i]), vesk_type_name(args[i].tag));
  fputc('\n', stderr);
  return argc == 1 ? args[0] : vnull();
}
