// File builtins: file_read, file_write, file_exists, file_remove, file_temp_dir.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "builtins/builtins.h"
#include "runtime/arena.h"
#include "runtime/error.h"
#include "runtime/work.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

namespace {

constexpr size_t READ_PIECE = 65536;

// Reads to the end in pieces, so a file of any size, a pipe or a device
// without a size is read within its buffer (checked against the limits as
// it grows). False on a read error (a directory, for one) or when the run
// must end.
bool read_all(FILE* f, TextBuilder& out) {
  char piece[READ_PIECE];
  size_t n;
  while ((n = fread(piece, 1, sizeof piece, f)) > 0)
    if (!out.append(piece, n)) return false;
  return !ferror(f);
}

bool is_string_args(Value* args, int32_t argc, int32_t want) {
  if (argc != want) return false;
  for (int32_t i = 0; i < argc; i++)
    if (args[i].tag != T_STRING) return false;
  return true;
}

}  // namespace

// A file that opens but cannot be read raises the same message as one that
// does not open. A NUL byte in the file ends the string as programs see it.
VESK_BUILTIN(bi_file_read) {
  if (!is_string_args(args, argc, 1)) {
    vesk_error("file_read(path)");
    return vnull();
  }
  const char* path = args[0].as.str;
  FILE* f = fopen(path, "rb");
  if (!f) {
    vesk_error("Cannot open file '%s'", path);
    return vnull();
  }
  TextBuilder data;
  bool ok = read_all(f, data);
  fclose(f);
  if (!data.ok()) return vnull();
  if (!ok) {
    vesk_error("Cannot open file '%s'", path);
    return vnull();
  }
  return data.finish();
}

VESK_BUILTIN(bi_file_write) {
  if (!is_string_args(args, argc, 2)) {
    vesk_error("file_write(path, data)");
    return vnull();
  }
  const char* path = args[0].as.str;
  FILE* f = fopen(path, "w");
  if (!f) {
    vesk_error("Cannot write file '%s'", path);
    return vnull();
  }
  bool ok = fputs(args[1].as.str, f) != EOF;
  // fclose flushes the buffer, so a full disk may show only here.
  if (fclose(f) != 0) ok = false;
  if (!ok) vesk_error("Cannot write file '%s'", path);
  return vnull();
}

VESK_BUILTIN(bi_file_exists) {
  if (!is_string_args(args, argc, 1)) {
    vesk_error("file_exists(path)");
    return vnull();
  }
  FILE* f = fopen(args[0].as.str, "r");
  if (!f) return VESK_FALSE;
  fclose(f);
  return VESK_TRUE;
}

// A file, or a folder that is empty.
VESK_BUILTIN(bi_file_remove) {
  if (!is_string_args(args, argc, 1)) {
    vesk_error("file_remove(path)");
    return vnull();
  }
  if (remove(args[0].as.str) != 0) vesk_error("Cannot remove '%s'", args[0].as.str);
  return vnull();
}

// A new folder only this user may enter, under $TMPDIR (else /tmp).
VESK_BUILTIN(bi_file_temp_dir) {
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vesk-XXXXXX";
  if (!mkdtemp(tmpl.data())) {
    vesk_error("Cannot make a temporary folder in '%s'", base && *base ? base : "/tmp");
    return vnull();
  }
  return vstr(str_dup(tmpl.c_str()));
}
