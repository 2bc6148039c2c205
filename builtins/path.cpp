// Path-string builtins: join, base, dir, ext, abs. No normalisation.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "builtins/builtins.h"
#include "runtime/arena.h"
#include "runtime/error.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

namespace {

// The single string argument, or null after raising usage.
const char* path_arg(Value* args, int32_t argc, const char* usage) {
  if (argc != 1 || args[0].tag != T_STRING) {
    // The usage text goes through "%s" so that a percent sign in it would not be read as a format.
    // Callers return null at once, since the error is already raised.
    vesk_error("%s", usage);
    return nullptr;
  }
  return args[0].as.str;
}

}  // namespace

VESK_BUILTIN(bi_path_join) {
  if (argc != 2 || args[0].tag != T_STRING || args[1].tag != T_STRING) {
    vesk_error("path_join(a, b)");
    return vnull();
  }
  size_t la = vesk_strlen(args[0].as.str), lb = vesk_strlen(args[1].as.str);
  // The extra 1 is for the slash, which is put in even if a already ends with one: "a/" and "b"
  // give "a//b".
  char* out = str_alloc(la + lb + 1);
  memcpy(out, args[0].as.str, la);
  out[la] = '/';
  memcpy(out + la + 1, args[1].as.str, lb);
  return vstr(out);
}

VESK_BUILTIN(bi_path_base) {
  const char* p = path_arg(args, argc, "path_base(p)");
  if (!p) return vnull();
  const char* slash = strrchr(p, '/');
  // Without a slash the argument is already the base name and is returned uncopied; "a/b.txt"
  // gives "b.txt".
  return vstr(slash ? str_dup(slash + 1) : p);
}

VESK_BUILTIN(bi_path_dir) {
  const char* p = path_arg(args, argc, "path_dir(p)");
  if (!p) return vnull();
  const char* slash = strrchr(p, '/');
  if (!slash) return vstr(VESK_STR("."));
  return vstr(str_copy(p, (size_t)(slash - p)));
}

VESK_BUILTIN(bi_path_ext) {
  const char* p = path_arg(args, argc, "path_ext(p)");
  if (!p) return vnull();
  // The last dot counts and stays in the result: "x.tar.gz" gives ".gz".
  const char* dot = strrchr(p, '.');
  return vstr(dot ? str_dup(dot) : vesk_one_byte_string(0));
}

// Null when the path cannot be resolved (missing, or too long), as for os_cwd.
VESK_BUILTIN(bi_path_abs) {
  const char* p = path_arg(args, argc, "path_abs(p)");
  if (!p) return vnull();
  // With a null buffer realpath allocates the result with malloc, so it is copied into a string
  // value and then freed here.
  char* resolved = realpath(p, nullptr);
  if (!resolved) return vnull();
  char* out = str_dup(resolved);
  free(resolved);
  return vstr(out);
}
