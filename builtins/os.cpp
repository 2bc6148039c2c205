// Operating-system builtins: os_name, os_cwd, os_home, os_env, proc_env.
#include <unistd.h>

#include <cstdlib>

#include "builtins/builtins.h"
#include "runtime/arena.h"
#include "runtime/error.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

namespace {

constexpr size_t CWD_SIZE = 4096;

#if defined(__linux__)
constexpr StrLiteral OS_NAME("linux");
#elif defined(__APPLE__)
constexpr StrLiteral OS_NAME("darwin");
#elif defined(_WIN32)
constexpr StrLiteral OS_NAME("windows");
#elif defined(__FreeBSD__)
constexpr StrLiteral OS_NAME("freebsd");
#else
constexpr StrLiteral OS_NAME("unknown");
#endif

Value env_value(Value* args, int32_t argc) {
  if (argc != 1 || args[0].tag != T_STRING) {
    vesk_error("os_env(key)");
    return vnull();
  }
  const char* v = getenv(args[0].as.str);
  return v ? vstr(str_dup(v)) : vnull();
}

}  // namespace

VESK_BUILTIN(bi_os_name) { return vstr(OS_NAME.text); }

// Null when the working directory cannot be named (removed, or too long),
// so that no other path is taken for it.
VESK_BUILTIN(bi_os_cwd) {
  char buf[CWD_SIZE];
  if (!getcwd(buf, sizeof buf)) return vnull();
  return vstr(str_dup(buf));
}

VESK_BUILTIN(bi_os_home) {
  const char* home = getenv("HOME");
  return vstr(home ? str_dup(home) : vesk_one_byte_string(0));
}

VESK_BUILTIN(bi_os_env) { return env_value(args, argc); }
VESK_BUILTIN(bi_proc_env) { return env_value(args, argc); }
