// The builtin function library. Each follows the BuiltinFn convention:
// argc Values at args in, one Value out; failures call vesk_error and
// return null.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/object.h"
#include "runtime/value.h"

#define VESK_BUILTIN(name) Value name(Value* args, int32_t argc, RunContext* ctx)

// Core builtins.
VESK_BUILTIN(bi_print);
VESK_BUILTIN(bi_len);
VESK_BUILTIN(bi_str);
VESK_BUILTIN(bi_num);
VESK_BUILTIN(bi_type);
VESK_BUILTIN(bi_push);
VESK_BUILTIN(bi_pop);
VESK_BUILTIN(bi_keys);
VESK_BUILTIN(bi_has);
VESK_BUILTIN(bi_delete);
VESK_BUILTIN(bi_range);
VESK_BUILTIN(bi_floor);
VESK_BUILTIN(bi_ceil);
VESK_BUILTIN(bi_round);
VESK_BUILTIN(bi_abs);
VESK_BUILTIN(bi_input);
VESK_BUILTIN(bi_sqrt);
VESK_BUILTIN(bi_pow);
VESK_BUILTIN(bi_debug);

// Host builtins.
VESK_BUILTIN(bi_time_now);
VESK_BUILTIN(bi_time_ms);
VESK_BUILTIN(bi_time_sleep);
VESK_BUILTIN(bi_random_int);
VESK_BUILTIN(bi_random_float);
VESK_BUILTIN(bi_random_pick);
VESK_BUILTIN(bi_os_name);
VESK_BUILTIN(bi_os_cwd);
VESK_BUILTIN(bi_os_home);
VESK_BUILTIN(bi_os_env);
VESK_BUILTIN(bi_path_join);
VESK_BUILTIN(bi_path_base);
VESK_BUILTIN(bi_path_dir);
VESK_BUILTIN(bi_path_ext);
VESK_BUILTIN(bi_path_abs);
VESK_BUILTIN(bi_proc_args);
VESK_BUILTIN(bi_proc_pid);
VESK_BUILTIN(bi_proc_exit);
VESK_BUILTIN(bi_proc_env);
VESK_BUILTIN(bi_file_read);
VESK_BUILTIN(bi_file_write);
VESK_BUILTIN(bi_file_exists);

// Builtins registered after the ones above.
VESK_BUILTIN(bi_slice);
VESK_BUILTIN(bi_repeat);
VESK_BUILTIN(bi_str_find);
VESK_BUILTIN(bi_str_compare);
VESK_BUILTIN(bi_str_ord);
VESK_BUILTIN(bi_str_chr);
VESK_BUILTIN(bi_num_fixed);
VESK_BUILTIN(bi_str_format);
VESK_BUILTIN(bi_json_parse_strict);
VESK_BUILTIN(bi_random_seed);
VESK_BUILTIN(bi_eprint);
VESK_BUILTIN(bi_instance_of);
VESK_BUILTIN(bi_json_read);
VESK_BUILTIN(bi_str_to_number);
VESK_BUILTIN(bi_str_repr);
VESK_BUILTIN(bi_file_remove);
VESK_BUILTIN(bi_file_temp_dir);

// The list __proc_args__ returns in the current engine from now on (arguments may hold no NUL byte).
void proc_set_args(const std::vector<std::string>& args);
