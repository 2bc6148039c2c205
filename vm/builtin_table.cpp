#include "vm/builtin_table.h"

#include <cstring>

#include "builtins/builtins.h"
#include "bytecode/json.h"
#include "vm/sort.h"

namespace {

struct BuiltinBinding {
  const char* name;
  BuiltinFn fn;
};

// Per process: the builtins every run binds. Changed only by
// builtin_replace, before any run (a host's configuration).
BuiltinBinding BUILTINS[] = {
    {"print", bi_print},
    {"len", bi_len},
    {"str", bi_str},
    {"num", bi_num},
    {"type", bi_type},
    {"push", bi_push},
    {"pop", bi_pop},
    {"keys", bi_keys},
    {"has", bi_has},
    {"delete", bi_delete},
    {"range", bi_range},
    {"floor", bi_floor},
    {"ceil", bi_ceil},
    {"round", bi_round},
    {"abs", bi_abs},
    {"input", bi_input},
    {"sqrt", bi_sqrt},
    {"pow", bi_pow},
    {"debug", bi_debug},
    {"__json_parse__", bi_json_parse},
    {"__json_stringify__", bi_json_stringify},
    {"__time_now__", bi_time_now},
    {"__time_ms__", bi_time_ms},
    {"__time_sleep__", bi_time_sleep},
    {"__random_int__", bi_random_int},
    {"__random_float__", bi_random_float},
    {"__random_pick__", bi_random_pick},
    {"__os_name__", bi_os_name},
    {"__os_cwd__", bi_os_cwd},
    {"__os_home__", bi_os_home},
    {"__os_env__", bi_os_env},
    {"__path_join__", bi_path_join},
    {"__path_base__", bi_path_base},
    {"__path_dir__", bi_path_dir},
    {"__path_ext__", bi_path_ext},
    {"__path_abs__", bi_path_abs},
    {"__proc_args__", bi_proc_args},
    {"__proc_pid__", bi_proc_pid},
    {"__proc_exit__", bi_proc_exit},
    {"__proc_env__", bi_proc_env},
    {"__file_read__", bi_file_read},
    {"__file_write__", bi_file_write},
    {"__file_exists__", bi_file_exists},
    {"__slice__", bi_slice},
    {"__repeat__", bi_repeat},
    {"__str_find__", bi_str_find},
    {"__str_compare__", bi_str_compare},
    {"__str_ord__", bi_str_ord},
    {"__str_chr__", bi_str_chr},
    {"__num_fixed__", bi_num_fixed},
    {"__str_format__", bi_str_format},
    {"__json_parse_strict__", bi_json_parse_strict},
    {"__random_seed__", bi_random_seed},
    {"eprint", bi_eprint},
    {"instance_of", bi_instance_of},
    {"__json_read__", bi_json_read},
    {"__str_to_number__", bi_str_to_number},
    {"__str_repr__", bi_str_repr},
    {"__file_remove__", bi_file_remove},
    {"__file_temp_dir__", bi_file_temp_dir},
    {"__list_sort_by__", bi_list_sort_by},
};

constexpr int32_t COUNT = (int32_t)(sizeof BUILTINS / sizeof BUILTINS[0]);

}  // namespace

int32_t builtin_count() { return COUNT; }

const char* builtin_name(int32_t i) { return i >= 0 && i < COUNT ? BUILTINS[i].name : nullptr; }

BuiltinFn builtin_fn(int32_t i) { return i >= 0 && i < COUNT ? BUILTINS[i].fn : nullptr; }

bool builtin_replace(const char* name, BuiltinFn fn) {
  for (BuiltinBinding& b : BUILTINS)
    if (strcmp(b.name, name) == 0) {
      b.fn = fn;
      return true;
    }
  return false;
}
