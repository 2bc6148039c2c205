/*
 * Keeps one static array that pairs the name of each builtin with the function behind it, and
 * serves it by index and by name. A caller that sets up globals walks the indexes from 0 up to
 * builtin_count() and reads the name and the function at the same index. builtin_replace writes
 * into that same array, so lookups made after it return the new function, while those who already
 * copied a pointer keep the old one.
 */
#include "vm/builtin_table.h"

#include <cstring>

#include "builtins/builtins.h"
#include "bytecode/json.h"
#include "runtime/text.h"
#include "vm/sort.h"

namespace {

// The array of these isn't const because fn can be reassigned; name stays as initialised.
struct BuiltinBinding {
  const char* name;
  BuiltinFn fn;
};

// Per process: the builtins every run binds, under names that are string
// values (the keys of every run's globals). Changed only by
// builtin_replace, before any run (a host's configuration).
BuiltinBinding BUILTINS[] = {
    {VESK_STR("print"), bi_print},
    {VESK_STR("len"), bi_len},
    {VESK_STR("str"), bi_str},
    {VESK_STR("num"), bi_num},
    {VESK_STR("type"), bi_type},
    {VESK_STR("push"), bi_push},
    {VESK_STR("pop"), bi_pop},
    {VESK_STR("keys"), bi_keys},
    {VESK_STR("has"), bi_has},
    {VESK_STR("delete"), bi_delete},
    {VESK_STR("range"), bi_range},
    {VESK_STR("floor"), bi_floor},
    {VESK_STR("ceil"), bi_ceil},
    {VESK_STR("round"), bi_round},
    {VESK_STR("abs"), bi_abs},
    {VESK_STR("input"), bi_input},
    {VESK_STR("sqrt"), bi_sqrt},
    {VESK_STR("pow"), bi_pow},
    {VESK_STR("debug"), bi_debug},
    {VESK_STR("__json_parse__"), bi_json_parse},
    {VESK_STR("__json_stringify__"), bi_json_stringify},
    {VESK_STR("__time_now__"), bi_time_now},
    {VESK_STR("__time_ms__"), bi_time_ms},
    {VESK_STR("__time_sleep__"), bi_time_sleep},
    {VESK_STR("__random_int__"), bi_random_int},
    {VESK_STR("__random_float__"), bi_random_float},
    {VESK_STR("__random_pick__"), bi_random_pick},
    {VESK_STR("__os_name__"), bi_os_name},
    {VESK_STR("__os_cwd__"), bi_os_cwd},
    {VESK_STR("__os_home__"), bi_os_home},
    {VESK_STR("__os_env__"), bi_os_env},
    {VESK_STR("__path_join__"), bi_path_join},
    {VESK_STR("__path_base__"), bi_path_base},
    {VESK_STR("__path_dir__"), bi_path_dir},
    {VESK_STR("__path_ext__"), bi_path_ext},
    {VESK_STR("__path_abs__"), bi_path_abs},
    {VESK_STR("__proc_args__"), bi_proc_args},
    {VESK_STR("__proc_pid__"), bi_proc_pid},
    {VESK_STR("__proc_exit__"), bi_proc_exit},
    {VESK_STR("__proc_env__"), bi_proc_env},
    {VESK_STR("__file_read__"), bi_file_read},
    {VESK_STR("__file_write__"), bi_file_write},
    {VESK_STR("__file_exists__"), bi_file_exists},
    {VESK_STR("__slice__"), bi_slice},
    {VESK_STR("__repeat__"), bi_repeat},
    {VESK_STR("__str_find__"), bi_str_find},
    {VESK_STR("__str_compare__"), bi_str_compare},
    {VESK_STR("__str_ord__"), bi_str_ord},
    {VESK_STR("__str_chr__"), bi_str_chr},
    {VESK_STR("__num_fixed__"), bi_num_fixed},
    {VESK_STR("__str_format__"), bi_str_format},
    {VESK_STR("__json_parse_strict__"), bi_json_parse_strict},
    {VESK_STR("__random_seed__"), bi_random_seed},
    {VESK_STR("eprint"), bi_eprint},
    {VESK_STR("instance_of"), bi_instance_of},
    {VESK_STR("__json_read__"), bi_json_read},
    {VESK_STR("__str_to_number__"), bi_str_to_number},
    {VESK_STR("__str_repr__"), bi_str_repr},
    {VESK_STR("__file_remove__"), bi_file_remove},
    {VESK_STR("__file_temp_dir__"), bi_file_temp_dir},
    {VESK_STR("__list_sort_by__"), bi_list_sort_by},
};

// Derived from the array's size, so a row added to the table is counted without further edits.
constexpr int32_t COUNT = (int32_t)(sizeof BUILTINS / sizeof BUILTINS[0]);

}  // namespace

int32_t builtin_count() { return COUNT; }

// Valid indexes run from 0 to COUNT - 1; a negative index or COUNT itself gives null instead of
// reading outside the array.
const char* builtin_name(int32_t i) { return i >= 0 && i < COUNT ? BUILTINS[i].name : nullptr; }

// Has the same bounds as builtin_name, and returns the replacement if one was set.
BuiltinFn builtin_fn(int32_t i) { return i >= 0 && i < COUNT ? BUILTINS[i].fn : nullptr; }

// Compares names by content, so any C string will do, but it must be the full table name:
// "__file_read__" matches, "file_read" does not.
bool builtin_replace(const char* name, BuiltinFn fn) {
  for (BuiltinBinding& b : BUILTINS)
    if (strcmp(b.name, name) == 0) {
      // Only the function changes; the row keeps its name and index, so the table's order and
      // count stay as they were.
      b.fn = fn;
      return true;
    }
  // No row matched and the table is unchanged; a new name is never added.
  return false;
}
