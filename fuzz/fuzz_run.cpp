// A whole run of any document, with output discarded and a collection
// every few kilobytes. Builtins that would reach the machine (files,
// standard input, sleeping, a child process for imports) are replaced by
// harmless ones; fatal conditions and exit end only the run.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "builtins/builtins.h"
#include "fuzz/harness.h"
#include "module/driver.h"
#include "runtime/display.h"
#include "runtime/error.h"
#include "vm/builtin_table.h"
#include "vm/engine.h"
#include "vm/vm.h"

namespace {

// Bound the work of one input, so that endless loops end as runs.
constexpr size_t MAX_INPUT_BYTES = 64 * 1024;
constexpr int64_t MAX_INSTRUCTIONS = 100000;
constexpr size_t COLLECT_EVERY = 16384;

const std::string* g_document = nullptr;

VESK_BUILTIN(nothing) {
  (void)args;
  (void)argc;
  (void)ctx;
  return vnull();
}

// debug, without standard error: displays its arguments all the same.
VESK_BUILTIN(quiet_debug) {
  (void)ctx;
  char buf[512];
  for (int32_t i = 0; i < argc; i++) vesk_display(buf, sizeof buf, args[i]);
  return argc == 1 ? args[0] : vnull();
}

// Modules: "self" is the input itself (imports nest until their limit),
// "lib" a small fixed module, anything else is missing.
char* serve_module(const char* path, const char*) {
  if (strcmp(path, "self.vesk") == 0) return strdup(g_document->c_str());
  if (strcmp(path, "lib.vesk") == 0)
    return strdup(
        "[{\"op\":\"LOAD_CONST\",\"arg\":{\"k\":\"n\",\"v\":1}},{\"op\":\"DEFINE_NAME\",\"arg\":\"lib_one\"},"
        "{\"op\":\"MAKE_FUNCTION\",\"arg\":{\"name\":\"lib_f\",\"params\":[\"a\"],\"code\":"
        "[{\"op\":\"LOAD_NAME\",\"arg\":\"a\"},{\"op\":\"RETURN\"}]}},{\"op\":\"DEFINE_NAME\",\"arg\":\"lib_f\"}]");
  return nullptr;
}

const char* const SILENCED[] = {"input", "__time_sleep__", "__file_read__", "__file_write__", "__file_exists__"};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_enter_engine();
  vesk_set_fatal_handler(vesk_fatal_throw);
  for (const char* name : SILENCED) builtin_replace(name, nothing);
  builtin_replace("debug", quiet_debug);
  engine().host.import = serve_module;
  // VESK_GC_STRESS, when set, overrides COLLECT_EVERY (a replay with
  // collections closer still); VESK_NO_GC would hide what a collection breaks.
  unsetenv("VESK_NO_GC");
  int null_fd = open("/dev/null", O_WRONLY);
  if (null_fd >= 0) {
    dup2(null_fd, STDOUT_FILENO);
    close(null_fd);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_enter_engine();
  if (size > MAX_INPUT_BYTES) return -1;
  std::string text = fuzz_text(data, size);
  g_document = &text;
  Value seed = vnum(1);
  bi_random_seed(&seed, 1, nullptr);
  RunSetup setup;
  setup.base_dir = "/nonexistent";
  setup.budget = MAX_INSTRUCTIONS;
  setup.gc_threshold = COLLECT_EVERY;
  vm_run_json_with(text.c_str(), setup);
  vm_release_run();
  fflush(stdout);
  g_document = nullptr;
  return 0;
}
