// Process builtins: proc_args, proc_pid, proc_exit.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "builtins/builtins.h"
#include "runtime/arena.h"
#include "runtime/error.h"
#include "runtime/list.h"
#include "runtime/state.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

namespace {

// Truncates toward zero; numbers beyond 32 bits wrap modulo 2^32, so the
// status a parent sees is always the truncated number's low eight bits.
// A NaN or an infinity has no integer and gives the failure status 1.
int exit_status(Value* args, int32_t argc) {
  if (argc < 1 || args[0].tag != T_NUMBER) return 0;
  double x = args[0].as.num;
  if (!std::isfinite(x)) return 1;
  double wrapped = std::fmod(std::trunc(x), 4294967296.0);
  if (wrapped < 0) wrapped += 4294967296.0;
  return (int)(int32_t)(uint32_t)wrapped;
}

}  // namespace

void proc_set_args(const std::vector<std::string>& args) { rt().args = args; }

// A fresh list each call: the program may change the list it was given.
VESK_BUILTIN(bi_proc_args) {
  List* out = list_new();
  for (const std::string& a : rt().args) list_append(out, vstr(str_copy_bytes(a.data(), a.size())));
  return vlist(out);
}

VESK_BUILTIN(bi_proc_pid) { return vnum((double)getpid()); }

VESK_BUILTIN(bi_proc_exit) { vesk_exit(exit_status(args, argc)); }
