// IMPORT: obtaining a module's document (from the host callback or a
// compiler child process), and publishing the bindings of its top level.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bytecode/loader.h"
#include "runtime/arena.h"
#include "runtime/dict.h"
#include "runtime/error.h"
#include "runtime/gc.h"
#include "runtime/poll.h"
#include "runtime/state.h"
#include "vm/compact.h"
#include "vm/engine.h"
#include "vm/ops.h"
#include "vm/vm.h"

extern char** environ;

namespace {

constexpr size_t PATH_SIZE = 4096;

// Run by the child as `python3 -I -c SCRIPT BASE_DIR MODULE_PATH OUT_PATH`
// after a first line that sets PACKAGE_ROOT; its other inputs come only from
// its argument list. Isolated mode keeps the working directory, PYTHONPATH
// and the user's site folder off the module path.
const char* const COMPILE_SCRIPT = R"PY(
import os, sys
base, module_path, out_path = sys.argv[1], sys.argv[2], sys.argv[3]
sys.path.insert(0, os.path.abspath(os.path.join(base, "..")))
if PACKAGE_ROOT:
    sys.path.insert(1, os.fsdecode(PACKAGE_ROOT))
from vesk_lang.lexer import Lexer
from vesk_lang.parser import Parser
from vesk_lang.compiler import Compiler
from vesk_lang.bytecode import bytecode_to_json
import vesk_lang
package_dir = os.path.dirname(os.path.abspath(vesk_lang.__file__))
candidates = [
    os.path.join(base, module_path),
    os.path.join(package_dir, "std", module_path.replace("std/", "")),
    os.path.expanduser("~/.vesk/packages/" + module_path),
]
source = None
for candidate in candidates:
    if os.path.exists(candidate):
        with open(candidate, encoding="utf-8") as f:
            source = f.read()
        break
with open(out_path, "w", encoding="utf-8", newline="") as out:
    if source is None:
        out.write("null")
    else:
        try:
            out.write(bytecode_to_json(Compiler().compile(Parser(Lexer(source).tokenize()).parse())))
        except Exception as err:
            # The file stays empty, which the importer reports; say why.
            sys.stderr.write("%s: %s\n" % (candidate, err))
            sys.exit(1)
)PY";

// Null when the file cannot be read; *no_memory tells when that was for
// want of memory, which the caller reports after removing the file.
char* read_whole_file(const char* path, bool* no_memory) {
  *no_memory = false;
  FILE* f = fopen(path, "rb");
  if (!f) return nullptr;
  char* text = nullptr;
  if (fseek(f, 0, SEEK_END) == 0) {
    long size = ftell(f);
    if (size >= 0 && fseek(f, 0, SEEK_SET) == 0) {
      text = (char*)malloc((size_t)size + 1);
      if (text) {
        size_t got = fread(text, 1, (size_t)size, f);
        text[got] = '\0';
      } else {
        *no_memory = true;
      }
    }
  }
  fclose(f);
  return text;
}

// The package root enters the script as hexadecimal bytes, so no character
// of it can change the program.
std::string compile_script() {
  static const char HEX[] = "0123456789abcdef";
  std::string script = "PACKAGE_ROOT = bytes.fromhex(\"";
  for (const char* p = engine().package_root.c_str(); *p; p++) {
    script += HEX[(unsigned char)*p >> 4];
    script += HEX[(unsigned char)*p & 15];
  }
  return script + "\")" + COMPILE_SCRIPT;
}

void run_compiler_child(const char* base_dir, const char* module_path, const char* out_path) {
  fflush(stdout);
  fflush(stderr);
  std::string script = compile_script();
  char* argv[] = {(char*)"python3", (char*)"-I",        (char*)"-c",     script.data(),
                  (char*)base_dir,  (char*)module_path, (char*)out_path, nullptr};
  pid_t pid;
  poll_before_wait();
  if (posix_spawnp(&pid, "python3", nullptr, nullptr, argv, environ) != 0) return;
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
}

// The pid of a name "vesk_import_<pid>_XXXXXX" as mkdtemp makes it, or -1.
long abandoned_pid(const char* name) {
  const char* prefix = "vesk_import_";
  if (strncmp(name, prefix, strlen(prefix)) != 0) return -1;
  const char* p = name + strlen(prefix);
  long pid = 0;
  const char* digits = p;
  for (; *p >= '0' && *p <= '9' && p - digits < 10; p++) pid = pid * 10 + (*p - '0');
  if (p == digits || *p != '_' || strlen(p + 1) != 6) return -1;
  for (const char* q = p + 1; *q; q++)
    if (!((*q >= 'a' && *q <= 'z') || (*q >= 'A' && *q <= 'Z') || (*q >= '0' && *q <= '9'))) return -1;
  return pid;
}

// Removes a folder left by an importer that was killed during its child's
// compile: its files (module.json at most) and then the folder. Symbolic
// links are removed as links, never followed.
void remove_private_dir(int parent, const char* name) {
  int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (fd < 0) return;
  struct stat st;
  DIR* d = fstat(fd, &st) == 0 && st.st_uid == geteuid() ? fdopendir(fd) : nullptr;
  if (!d) {
    close(fd);
    return;
  }
  while (struct dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    unlinkat(fd, e->d_name, 0);
  }
  closedir(d);
  unlinkat(parent, name, AT_REMOVEDIR);
}

// Folders of this kind whose process no longer exists, owned by this user.
void remove_abandoned_dirs(const char* tmp) {
  int parent = open(tmp, O_RDONLY | O_DIRECTORY);
  if (parent < 0) return;
  DIR* d = fdopendir(dup(parent));
  if (d) {
    while (struct dirent* e = readdir(d)) {
      long pid = abandoned_pid(e->d_name);
      if (pid <= 0 || pid > 0x7fffffff || pid == (long)getpid()) continue;
      struct stat st;
      if (fstatat(parent, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid())
        continue;
      if (kill((pid_t)pid, 0) == 0 || errno != ESRCH) continue;
      remove_private_dir(parent, e->d_name);
    }
    closedir(d);
  }
  close(parent);
}

// The folder is made in $TMPDIR, or in /tmp when that is unset, too long, or
// a place where no folder can be made (missing, not a folder, not writable).
bool make_private_dir(char* dir, size_t size) {
  const char* places[] = {getenv("TMPDIR"), "/tmp"};
  for (const char* tmp : places) {
    if (!tmp || !*tmp || strlen(tmp) > PATH_SIZE - 64) continue;
    snprintf(dir, size, "%s/vesk_import_%d_XXXXXX", tmp, (int)getpid());
    if (mkdtemp(dir)) {
      remove_abandoned_dirs(tmp);
      return true;
    }
  }
  return false;
}

// The child writes into a private directory made for this import, so no
// other user can plant or read the file, and a child that never wrote it
// is told apart from one that wrote an empty document.
char* fallback_document(const char* base_dir, const char* module_path) {
  char dir[PATH_SIZE];
  if (!make_private_dir(dir, sizeof dir)) return nullptr;
  char file[PATH_SIZE + 16];
  snprintf(file, sizeof file, "%s/module.json", dir);
  run_compiler_child(base_dir, module_path, file);
  bool no_memory;
  char* text = read_whole_file(file, &no_memory);
  unlink(file);
  rmdir(dir);
  if (no_memory) vesk_fatal("Out of memory\n");
  return text;
}

// Module name: after the last '/', at most 255 bytes, cut before the last '.'.
void module_name(const char* path, char* out) {
  const char* slash = strrchr(path, '/');
  const char* start = slash ? slash + 1 : path;
  snprintf(out, 256, "%s", start);
  char* dot = strrchr(out, '.');
  if (dot) *dot = '\0';
}

}  // namespace

void vm_set_host_package_root(const char* dir) { engine().package_root = dir; }

bool vm_import_load(RunContext* ctx, const char* path, Instr** code, int32_t* count, const char** source) {
  // Only a malformed document has no path; nothing is looked up for it.
  if (!path) {
    vesk_error("IMPORT without a module path");
    return false;
  }
  char module_path[PATH_SIZE];
  snprintf(module_path, sizeof module_path, strstr(path, ".vesk") ? "%s" : "%s.vesk", path);
  char* text = engine().host.import ? engine().host.import(module_path, ctx->base_dir)
                                    : fallback_document(ctx->base_dir, module_path);
  if (!text || strcmp(text, "null") == 0) {
    free(text);
    // The importer may have thrown its own reason (a refused path).
    if (!rt().exc.thrown) vesk_error("Cannot find module '%s'", path);
    return false;
  }
  struct FreeText {
    char* text;
    ~FreeText() { free(text); }
  } owner{text};
  PermanentScope permanent;
  const char* saved = rt().load.source;
  rt().load.source = str_dup(module_path);
  const char* cursor = text;
  *code = jp_load_code(&cursor, count);
  if (!ctx->plain) *code = compact_loaded(*code, count, ctx->fallback);
  *source = rt().load.source;
  rt().load.source = saved;
  return true;
}

void vm_import_publish(RunContext* ctx, Env* module_env, const char* path, const char* alias) {
  Dict* vars = module_env->vars;
  Dict* globals = ctx->globals->vars;
  if (!alias) {
    for (int32_t i = 0; i < vars->capacity; i++)
      if (DictEntry* e = dict_slot_entry(vars, i)) dict_set_h(globals, e->key, str_hash(e->key), e->value);
    return;
  }
  char prefix[260];
  module_name(path ? path : "", prefix);
  strcat(prefix, "_");
  size_t plen = strlen(prefix);
  Dict* exports = dict_new();
  for (int32_t i = 0; i < vars->capacity; i++) {
    DictEntry* e = dict_slot_entry(vars, i);
    if (!e) continue;
    const char* key = strncmp(e->key, prefix, plen) == 0 ? str_dup(e->key + plen) : e->key;
    dict_set(exports, key, e->value);
  }
  dict_set(globals, alias, vmodule(exports));
}
