// Fatal conditions under a handler that throws: each run that hits one
// reports it, and the engine runs the next document as if nothing happened.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "module/driver.h"
#include "runtime/error.h"
#include "runtime/gc.h"
#include "vm/engine.h"
#include "vm/frame.h"
#include "vm/vm.h"

namespace {

// std::to_string prints six decimals, so num(3000) carries 3000.000000 and a fraction finer than a
// millionth would be rounded.
std::string num(double d) { return "{\"op\":\"LOAD_CONST\",\"arg\":{\"k\":\"n\",\"v\":" + std::to_string(d) + "}}"; }
// The text goes in unescaped, so s must hold no quote, backslash or control character.
std::string str(const char* s) {
  return std::string("{\"op\":\"LOAD_CONST\",\"arg\":{\"k\":\"s\",\"v\":\"") + s + "\"}}";
}
// arg is raw JSON, not a string to be quoted: op("CALL", "2") gives {"op":"CALL","arg":2}. An
// empty arg leaves the field out altogether.
std::string op(const char* name, const std::string& arg = "") {
  return std::string("{\"op\":\"") + name + "\"" + (arg.empty() ? "" : ",\"arg\":" + arg) + "}";
}
std::string name_op(const char* name, const char* var) { return op(name, std::string("\"") + var + "\""); }
// The catch_ip of 0 is filled in later where the handler must really run: expect_normal_run
// searches for this exact spelling, so a space added here would break that search.
std::string setup_try() { return op("SETUP_TRY", "{\"catch_ip\":0,\"err_var\":\"e\"}"); }
std::string import(const char* path) { return op("IMPORT", std::string("{\"path\":\"") + path + "\",\"alias\":null}"); }

// An instruction's position in the vector is its index in the document, which is what jump targets
// and catch_ip count in.
std::string code(const std::vector<std::string>& instrs) {
  std::string out = "[";
  for (size_t i = 0; i < instrs.size(); i++) out += (i ? "," : "") + instrs[i];
  return out + "]";
}

// fn() defined and called inside a try, so that frames, a handler and
// operands are live when its body ends the run.
std::string called_in_try(const std::vector<std::string>& body) {
  std::string fn = "{\"name\":\"fn\",\"params\":[],\"code\":" + code(body) + "}";
  // The value 1 is never popped, so it still lies on the stack below the call when the body of fn
  // ends the run.
  return code({op("MAKE_FUNCTION", fn), name_op("DEFINE_NAME", "fn"), num(1), setup_try(), name_op("LOAD_NAME", "fn"),
               op("CALL", "0"), op("POP")});
}

std::string nested_value(int depth) { return std::string((size_t)depth, '[') + std::string((size_t)depth, ']'); }

// Modules served to IMPORT, by path.
char* serve_module(const char* path, const char*) {
  // Documents import a bare name, such as "ok", and the names compared here carry the suffix
  // ".vesk". A new module needs its suffixed name in this chain, as any other path returns null.
  std::string text;
  if (strcmp(path, "ok.vesk") == 0) text = code({str("from module"), name_op("DEFINE_NAME", "greeting")});
  else if (strcmp(path, "bad_opcode.vesk") == 0) text = code({op("BOGUS")});
  else if (strcmp(path, "too_deep.vesk") == 0) text = "[{\"x\":" + nested_value(5000) + "}]";
  else if (strcmp(path, "undefined.vesk") == 0) text = code({name_op("LOAD_NAME", "missing")});
  else return nullptr;
  // text is destroyed on return, so the caller gets a heap copy.
  return strdup(text.c_str());
}

// Output of a run through standard output's descriptor.
class CapturedRun {
 public:
  // The redirection is done on the descriptor, not on the stdout stream, so output is caught
  // whichever way the run writes to it.
  explicit CapturedRun(const std::string& doc) {
    // Text still buffered from before the run would otherwise be flushed into the captured file.
    fflush(stdout);
    FILE* file = tmpfile();
    int saved = dup(fileno(stdout));
    dup2(fileno(file), fileno(stdout));
    rc = vm_run_json(doc.c_str(), ".", 0);
    // This flush must come before the descriptor is restored, or the end of the run's output would
    // go to the real standard output and be missing from out.
    fflush(stdout);
    dup2(saved, fileno(stdout));
    close(saved);
    // Both descriptors share one file offset, which stands at the end after the run's writes.
    rewind(file);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, file)) > 0) out.append(buf, n);
    fclose(file);
  }
  int rc;
  std::string out;
};

class FatalRecovery : public testing::Test {
 protected:
  void SetUp() override {
    // Under this handler a fatal condition comes back from vm_run_json as RUN_FATAL, where the
    // default one ends the process.
    previous_ = vesk_set_fatal_handler(vesk_fatal_throw);
    engine().host.import = serve_module;
  }
  void TearDown() override {
    vesk_set_fatal_handler(previous_);
    engine().host.import = nullptr;
  }

  // A program that uses what a fatal condition leaves half done: calls,
  // handlers, imports, a loader nested close to its limit, and collections.
  static void expect_normal_run() {
    // Jump targets are indices into this list: the loop test starts at 6, the JUMP back is 19, and
    // SETUP_TRY, the string and THROW are 20 to 22, which puts the handler at 23. Adding or
    // removing an instruction means renumbering the targets behind it. The nesting of 1990 would
    // fail to load if a depth count were left over from an earlier failed load.
    std::string doc = code({
        import("ok"),
        "{\"op\":\"LINE\",\"arg\":1,\"deep\":" + nested_value(1990) + "}",
        op("MAKE_LIST", "0"),
        name_op("DEFINE_NAME", "xs"),
        num(0),
        name_op("DEFINE_NAME", "i"),
        // 6: while i < 3000 { push(xs, "item"); i = i + 1 }
        name_op("LOAD_NAME", "i"),
        num(3000),
        name_op("BINARY_OP", "<"),
        op("JUMP_IF_FALSE", "20"),
        name_op("LOAD_NAME", "push"),
        name_op("LOAD_NAME", "xs"),
        str("item"),
        op("CALL", "2"),
        op("POP"),
        name_op("LOAD_NAME", "i"),
        num(1),
        name_op("BINARY_OP", "+"),
        name_op("STORE_NAME", "i"),
        op("JUMP", "6"),
        // 20
        setup_try(),
        str("thrown"),
        op("THROW"),
        name_op("LOAD_NAME", "print"),
        name_op("LOAD_NAME", "greeting"),
        name_op("LOAD_NAME", "e"),
        name_op("LOAD_NAME", "len"),
        name_op("LOAD_NAME", "xs"),
        op("CALL", "1"),
        op("CALL", "3"),
        op("POP"),
    });
    // The handler of SETUP_TRY above continues right after the THROW.
    doc.replace(doc.find("\"catch_ip\":0"), 12, "\"catch_ip\":23");
    // The setting outlasts this function, so from the second case on the fatal documents run under
    // it too.
    gc_set_fixed_threshold(4096);
    CapturedRun run(doc);
    EXPECT_EQ(run.rc, RUN_OK);
    // The three words show, in order, that the import defined greeting, that the throw reached the
    // handler as e, and that the list kept its 3000 items.
    EXPECT_EQ(run.out, "from module thrown 3000\n");
  }

  // The first check is an ASSERT because the fatal record says nothing about this run unless it
  // ended in RUN_FATAL. It leaves only this function, so the caller still goes on to
  // expect_normal_run.
  static void expect_fatal(const std::string& doc, FatalKind kind, int status, const std::string& message) {
    CapturedRun run(doc);
    ASSERT_EQ(run.rc, RUN_FATAL) << message;
    const VeskFatal& f = vm_last_fatal();
    EXPECT_EQ(f.kind, kind) << message;
    EXPECT_EQ(f.status, status) << message;
    // Built from pointer and length, since a message can contain a zero byte, as the one for the
    // document cut short does.
    EXPECT_EQ(std::string(f.message, f.length), message);
    // Documents from called_in_try stop with frames and a handler live, so zeros here mean that
    // the run was unwound and not merely abandoned.
    EXPECT_EQ(engine().vm.frame_count, 0) << message;
    EXPECT_EQ(engine().vm.try_top, 0) << message;
    EXPECT_EQ(engine().vm.native_depth, 0) << message;
    EXPECT_EQ(engine().vm.import_depth, 0) << message;
    EXPECT_EQ(rt().gc.permanent, 0) << message;
    EXPECT_EQ(rt().exc.thrown, 0) << message;
  }

 private:
  FatalHandler previous_ = nullptr;
};

struct FatalCase {
  const char* what;
  std::string doc;
  FatalKind kind;
  int status;
  std::string message;
};

TEST_F(FatalRecovery, EveryConditionIsReportedAndTheNextRunWorks) {
  // One more than a frame can hold. The try set up by called_in_try belongs to the calling frame
  // and does not count towards it.
  std::vector<std::string> tries(MAX_TRIES_PER_FRAME + 1, setup_try());
  // The cases wrapped in called_in_try also show that a fatal condition passes by the script's own
  // handler: the run must end in RUN_FATAL although a try is active.
  const std::vector<FatalCase> cases = {
      {"document cut short", "[{\"op\":\"POP\"}", FATAL_ERROR, 1,
       std::string("JSON parse error: expected '{', got '") + '\0' + "' near: "},
      {"unknown opcode", code({op("POP"), op("BOGUS")}), FATAL_ERROR, 1, "Unknown opcode: BOGUS"},
      {"nesting beyond the limit", "[{\"x\":" + nested_value(5000) + "}]", FATAL_ERROR, 1,
       "JSON parse error: nesting too deep near: " + std::string(20, '[')},
      {"undefined variable read in a call", called_in_try({num(2), name_op("LOAD_NAME", "missing")}), FATAL_ERROR, 1,
       "[Runtime Error] Undefined variable 'missing'"},
      {"undefined variable assigned", called_in_try({num(2), name_op("STORE_NAME", "missing")}), FATAL_ERROR, 1,
       "[Runtime Error] Undefined variable 'missing' (use 'let' to declare)"},
      {"try stack overflow", called_in_try(tries), FATAL_ERROR, 1, "try stack overflow"},
      {"unknown opcode in a module", called_in_try({import("bad_opcode")}), FATAL_ERROR, 1, "Unknown opcode: BOGUS"},
      {"nesting beyond the limit in a module", called_in_try({import("too_deep")}), FATAL_ERROR, 1,
       "JSON parse error: nesting too deep near: " + std::string(20, '[')},
      {"undefined variable in a module", called_in_try({import("undefined")}), FATAL_ERROR, 1,
       "[Runtime Error] Undefined variable 'missing'"},
      {"program exit", called_in_try({name_op("LOAD_NAME", "__proc_exit__"), num(7), op("CALL", "1")}), FATAL_EXIT, 7,
       ""},
  };
  // All cases share one engine, so whatever a case leaves behind meets the normal run right after
  // it and the cases that follow.
  for (const FatalCase& c : cases) {
    SCOPED_TRACE(c.what);
    expect_fatal(c.doc, c.kind, c.status, c.message);
    expect_normal_run();
  }
  gc_set_fixed_threshold(0);
}

// A plain TEST, so the fixture's throwing handler is not installed.
TEST(FatalDefault, EndsTheProcessWithTheMessageAndStatus) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern is matched against the child's standard error and is anchored at both ends, so
  // extra output fails it too. For the exit below, "^$" demands that nothing is written there.
  EXPECT_EXIT(vm_run_json(code({name_op("LOAD_NAME", "missing")}).c_str(), ".", 0), testing::ExitedWithCode(1),
              "^\\[Runtime Error\\] Undefined variable 'missing'\n$");
  EXPECT_EXIT(vm_run_json(code({name_op("LOAD_NAME", "__proc_exit__"), num(3), op("CALL", "1")}).c_str(), ".", 0),
              testing::ExitedWithCode(3), "^$");
}

}  // namespace
