// Process builtins: proc_args, proc_pid, proc_exit.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <unistd.h>

#include "builtins/builtins.h"
#include "runtime/list.h"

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

VESK_BUILTIN(bi_proc_args) { return vlist(list_new()); }

VESK_BUILTIN(bi_proc_pid) { return vnum((double)getpid()); }

VESK_BUILTIN(bi_proc_exit) { exit(exit_status(args, argc)); }
