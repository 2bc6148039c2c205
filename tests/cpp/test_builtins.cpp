// The builtin function library: results, usage messages, standard streams,
// files and process exit.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "builtins/builtins.h"
#include "runtime/dict.h"
#include "runtime/error.h"
#include "runtime/list.h"
#include "runtime/state.h"

namespace {

using Args = std::vector<Value>;

// The copy made by str_dup has the head that vstr and every reader of a string value rely on; a
// bare C literal has none.
Value S(const char* s) { return vstr(str_dup(s)); }
Value N(double d) { return vnum(d); }

// Clears the flag a previous call may have left, so that a test reading exc.thrown afterwards sees
// this call's outcome alone. No arguments are passed as a null pointer with a count of 0, and
// there is no run context.
Value call(BuiltinFn fn, Args args) {
  rt().exc.thrown = 0;
  return fn(args.empty() ? nullptr : args.data(), (int32_t)args.size(), nullptr);
}

// Calls fn, which must raise exactly message and return null.
void expect_raises(BuiltinFn fn, Args args, const std::string& message) {
  Value v = call(fn, args);
  EXPECT_EQ(rt().exc.thrown, 1) << message;
  EXPECT_EQ(v.tag, T_NULL) << message;
  if (rt().exc.value.tag == T_STRING) {
    EXPECT_EQ(std::string(rt().exc.value.as.str), message);
  }
  // Takes the raise back, so that code running after this check without going through call() does
  // not start with an error pending.
  rt().exc.thrown = 0;
}

List* make_list(Args items) {
  List* l = list_new();
  for (Value v : items) list_append(l, v);
  return l;
}

// A failed EXPECT does not end the function, so another tag yields a marker text instead of having
// its payload read as a string pointer.
std::string text_of(Value v) {
  EXPECT_EQ(v.tag, T_STRING);
  return v.tag == T_STRING ? std::string(v.as.str) : std::string("<not a string>");
}

std::vector<double> numbers_of(Value v) {
  std::vector<double> out;
  EXPECT_EQ(v.tag, T_LIST);
  // The expectation above only records a failure; without this return a number's bits, say, would
  // be followed as a List pointer.
  if (v.tag != T_LIST) return out;
  for (int32_t i = 0; i < v.as.list->count; i++) out.push_back(v.as.list->items[i].as.num);
  return out;
}

std::vector<std::string> strings_of(Value v) {
  std::vector<std::string> out;
  EXPECT_EQ(v.tag, T_LIST);
  if (v.tag != T_LIST) return out;
  for (int32_t i = 0; i < v.as.list->count; i++) out.push_back(text_of(v.as.list->items[i]));
  return out;
}

// Redirects a C stream's descriptor into a temporary file until text().
class Capture {
 public:
  explicit Capture(FILE* stream) : stream_(stream), file_(tmpfile()) {
    // Text already buffered belongs to the real stream, so it is flushed before the descriptor is
    // switched. The duplicate in saved_ is the way back to the original target.
    fflush(stream_);
    saved_ = dup(fileno(stream_));
    dup2(fileno(file_), fileno(stream_));
  }
  ~Capture() { restore(); }

  // Ends the capture before reading, which also pushes the last buffered bytes into the file.
  // Since the stream is back by the time the text is compared, a failure message is printed where
  // it should be and not into the capture.
  std::string text() {
    restore();
    std::string out;
    // The stream's descriptor was a duplicate of the file's, and duplicates share one offset, so
    // after the writes it stands at the end.
    rewind(file_);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    return out;
  }

 private:
  FILE* stream_;
  FILE* file_;
  int saved_ = -1;

  // Runs from text() and again from the destructor; saved_ at -1 makes the second run do nothing.
  void restore() {
    if (saved_ < 0) return;
    // Must come before dup2: bytes still in the buffer would otherwise go to the real stream and
    // be lacking in the captured text.
    fflush(stream_);
    dup2(saved_, fileno(stream_));
    close(saved_);
    saved_ = -1;
  }
};

// A fresh directory under /tmp that is deleted with its contents when the object goes out of
// scope.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X's in place, so the template has to be a writable array, not a pointer
    // to a literal.
    char tmpl[] = "/tmp/vesk_builtins_XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Makes standard input read text, from a file that lives until the next call.
void feed_stdin(const std::string& text) {
  // Static, so that the directory is still there after the return, while the test reads. Each call
  // overwrites the same file.
  static TempDir dir;
  std::string path = dir.file("stdin");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before freopen opens it.
  std::ofstream(path, std::ios::binary) << text;
  ASSERT_NE(freopen(path.c_str(), "r", stdin), nullptr);
}

// ---- standard streams ----

struct PrintCase {
  const char* label;
  Args args;
  std::string want;
};

TEST(BuiltinIo, PrintSeparatesBySpacesAndEndsTheLine) {
  // Longer than the 4096 bytes the next test allows a printed list; the "end" shows that the tail
  // of a string arrives too.
  std::string long_text(10000, 'x');
  long_text += "end";
  List* mixed = make_list({N(1), S("a"), vnull()});
  const std::vector<PrintCase> cases = {
      {"no arguments", {}, "\n"},
      {"scalars", {N(1), N(2.5), S("text")}, "1 2.5 text\n"},
      {"null, bools, list", {vnull(), VESK_TRUE, VESK_FALSE, vlist(mixed)}, "null true false [1, a, null]\n"},
      {"empty string", {S("")}, "\n"},
      {"string of 10003 bytes is whole", {S(long_text.c_str())}, long_text + "\n"},
  };
  for (const PrintCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Made anew for each case, so one case's output cannot run into the next one's.
    Capture out(stdout);
    Value r = call(bi_print, c.args);
    EXPECT_EQ(out.text(), c.want);
    EXPECT_EQ(r.tag, T_NULL);
    EXPECT_EQ(rt().exc.thrown, 0);
  }
}

TEST(BuiltinIo, PrintCutsOnlyTheDisplayOfNonStrings) {
  List* l = list_new();
  // Shown in full, 0 to 1999 would take 6890 digits, 1999 separators of two bytes and two
  // brackets, 10890 bytes in all, so the display has to be cut. The limit checked below includes
  // the newline.
  for (int i = 0; i < 2000; i++) list_append(l, N(i));
  Capture out(stdout);
  call(bi_print, {vlist(l)});
  std::string text = out.text();
  EXPECT_LE(text.size(), 4096u);
  EXPECT_TRUE(text.ends_with(", ...]\n")) << text.substr(text.size() - 20);
}

TEST(BuiltinIo, InputReadsWholeLinesUntilEndOfInput) {
  std::string long_line(10000, 'y');
  feed_stdin("first\r\nsecond\n" + long_line + "\n\nlast");
  // A carriage return stays part of its line, an empty line is "" and not null, and a last line
  // without a newline still counts as a line.
  const std::vector<std::string> want = {"first\r", "second", long_line, "", "last"};
  for (const std::string& w : want) {
    Value v = call(bi_input, {});
    EXPECT_EQ(text_of(v), w);
  }
  // End of input is told by null without a raise, and asking again gives the same answer.
  EXPECT_EQ(call(bi_input, {}).tag, T_NULL);
  EXPECT_EQ(call(bi_input, {}).tag, T_NULL);
  EXPECT_EQ(rt().exc.thrown, 0);
}

TEST(BuiltinIo, InputWritesItsPromptFirst) {
  feed_stdin("answer\n");
  Capture out(stdout);
  // The prompt is written without a newline, and an argument after it is ignored.
  Value v = call(bi_input, {S("name? "), S("ignored")});
  EXPECT_EQ(out.text(), "name? ");
  EXPECT_EQ(text_of(v), "answer");

  feed_stdin("");
  // The first capture gave stdout back in its text(), so this one saves the real descriptor
  // although the other object still exists.
  Capture out2(stdout);
  // With nothing to read the prompt still appears before null is returned, and a prompt that is no
  // string is written as it would be displayed.
  EXPECT_EQ(call(bi_input, {vlist(make_list({N(1), N(2)}))}).tag, T_NULL);
  EXPECT_EQ(out2.text(), "[1, 2]");
}

// result_tag follows the rule that a single argument is handed back, while none or several give
// null.
struct DebugCase {
  Args args;
  std::string want;
  int32_t result_tag;
};

TEST(BuiltinIo, DebugWritesValuesAndTypesToStandardError) {
  const std::vector<DebugCase> cases = {
      {{N(7)}, "[debug] 7 (number)\n", T_NUMBER},
      {{}, "[debug]\n", T_NULL},
      {{S("a"), vnull()}, "[debug] a (string) null (null)\n", T_NULL},
      {{vlist(make_list({N(1)}))}, "[debug] [1] (list)\n", T_LIST},
  };
  for (const DebugCase& c : cases) {
    SCOPED_TRACE(c.want);
    Capture err(stderr);
    Capture out(stdout);
    Value r = call(bi_debug, c.args);
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(err.text(), c.want);
    EXPECT_EQ(r.tag, c.result_tag);
    if (c.args.size() == 1) {
      // Equal bits mean the very same value: for the list case, the same List and not a copy of
      // it.
      EXPECT_EQ(r.as.bits, c.args[0].as.bits);
    }
  }
}

// ---- conversions ----

TEST(BuiltinConvert, LenCountsBytesElementsAndEntries) {
  Dict* d = dict_new();
  // Dict keys need a head like any string value; VESK_STR gives them one in static storage.
  dict_set(d, VESK_STR("a"), N(1));
  dict_set(d, VESK_STR("b"), N(2));
  // Bytes are counted, not characters: two characters of two UTF-8 bytes each give 4.
  EXPECT_EQ(call(bi_len, {S("\xC3\xA9\xC3\xA9")}).as.num, 4);
  EXPECT_EQ(call(bi_len, {S("")}).as.num, 0);
  EXPECT_EQ(call(bi_len, {vlist(make_list({N(1), N(2), N(3)}))}).as.num, 3);
  EXPECT_EQ(call(bi_len, {vdict(d)}).as.num, 2);
  EXPECT_EQ(call(bi_len, {vmodule(d)}).as.num, 2);
  expect_raises(bi_len, {N(1)}, "len() requires string, list, or dict");
  expect_raises(bi_len, {}, "len() takes 1 argument");
  expect_raises(bi_len, {S("a"), S("b")}, "len() takes 1 argument");
}

TEST(BuiltinConvert, StrKeepsStringsWholeAndDisplaysTheRest) {
  std::string big(5000, 's');
  EXPECT_EQ(text_of(call(bi_str, {S(big.c_str())})), big);
  EXPECT_EQ(text_of(call(bi_str, {N(1.5)})), "1.5");
  EXPECT_EQ(text_of(call(bi_str, {vnull()})), "null");
  EXPECT_EQ(text_of(call(bi_str, {vlist(make_list({N(1), S("x")}))})), "[1, x]");
  List* l = list_new();
  for (int i = 0; i < 2000; i++) list_append(l, N(i));
  std::string shown = text_of(call(bi_str, {vlist(l)}));
  // One byte less than the limit for a printed list, since no newline is added here. The string of
  // 5000 bytes above is not subject to it.
  EXPECT_LE(shown.size(), 4095u);
  EXPECT_TRUE(shown.ends_with(", ...]")) << shown.substr(shown.size() - 20);
  expect_raises(bi_str, {}, "str() takes 1 argument");
}

TEST(BuiltinConvert, NumConvertsNumbersBoolsAndStringPrefixes) {
  // A string is read as far as it looks like a number, after leading spaces: "1e3x" gives 1000.
  // One with no such start gives 0 without a raise, unlike null or a list.
  const std::vector<std::pair<Value, double>> cases = {
      {N(4.25), 4.25},  {VESK_TRUE, 1},  {VESK_FALSE, 0},   {S("3.5"), 3.5}, {S("abc"), 0},
      {S("12abc"), 12}, {S("  -7"), -7}, {S("1e3x"), 1000}, {S(""), 0},
  };
  for (const auto& [arg, want] : cases) {
    Value v = call(bi_num, {arg});
    EXPECT_EQ(v.tag, T_NUMBER);
    EXPECT_EQ(v.as.num, want);
  }
  expect_raises(bi_num, {vnull()}, "Cannot convert to number");
  expect_raises(bi_num, {vlist(list_new())}, "Cannot convert to number");
  expect_raises(bi_num, {}, "num() takes 1 argument");
}

TEST(BuiltinConvert, TypeNamesEveryTag) {
  Value builtin;
  builtin.tag = T_BUILTIN;
  builtin.as.builtin = bi_len;
  builtin.extra = 0;
  // A module reports itself as a dict. Iterators and super references have no name of their own,
  // and 40 lies past T_HOST, where vesk_type_name must not index its table. Null payloads do for
  // these, as the name depends on the tag.
  const std::vector<std::pair<Value, std::string>> cases = {
      {vnull(), "null"},
      {VESK_TRUE, "bool"},
      {N(1), "number"},
      {S("s"), "string"},
      {vlist(list_new()), "list"},
      {vdict(dict_new()), "dict"},
      {vmodule(dict_new()), "dict"},
      {builtin, "builtin"},
      {vobj(T_ITERATOR, nullptr), "unknown"},
      {vobj(T_SUPER, nullptr), "unknown"},
      {vobj(40, nullptr), "unknown"},
  };
  for (const auto& [arg, want] : cases) EXPECT_EQ(text_of(call(bi_type, {arg})), want);
  expect_raises(bi_type, {}, "type() takes 1 argument");
  expect_raises(bi_type, {N(1), N(2)}, "type() takes 1 argument");
}

// ---- lists and dicts ----

TEST(BuiltinCollections, PushAndPopWorkInPlace) {
  List* l = list_new();
  for (int i = 0; i < 9; i++) EXPECT_EQ(call(bi_push, {vlist(l), N(i)}).tag, T_NULL);
  EXPECT_EQ(l->count, 9);
  // The last of the nine, 0 to 8, comes off first, and the change shows through l because the
  // value only points at the list.
  EXPECT_EQ(call(bi_pop, {vlist(l)}).as.num, 8);
  EXPECT_EQ(l->count, 8);
  EXPECT_EQ(numbers_of(vlist(l)), (std::vector<double>{0, 1, 2, 3, 4, 5, 6, 7}));

  expect_raises(bi_push, {N(1), N(2)}, "push(list, val)");
  expect_raises(bi_push, {vlist(l), N(1), N(2)}, "push(list, val)");
  expect_raises(bi_pop, {vlist(list_new())}, "pop from empty list");
  expect_raises(bi_pop, {S("abc")}, "pop(list)");
  expect_raises(bi_pop, {}, "pop(list)");
  // The refused push of two values named this list too and must have left it as it was.
  EXPECT_EQ(l->count, 8);
}

// Keys whose home slot in a capacity-8 table is the same, so that they
// share one probe run.
std::vector<std::string> colliding_keys(int n) {
  // Tries k0, k1, k2 and so on, keeping those whose hash has the same low three bits as k0's. As
  // 33 leaves 1 when divided by 8, those bits depend only on the sum of the bytes: k0 and k8 end
  // in 48 and 56, which differ by 8, and k17 is the third match.
  std::vector<std::string> out;
  uint32_t home = vesk_hash("k0") & 7;
  for (int i = 0; (int)out.size() < n; i++) {
    std::string k = std::to_string(i);
    k.insert(0, 1, 'k');
    if ((vesk_hash(k.c_str()) & 7) == home) out.push_back(k);
  }
  return out;
}

TEST(BuiltinCollections, DeleteKeepsTheRestOfAProbeRunFindable) {
  std::vector<std::string> names = colliding_keys(3);
  Dict* d = dict_new();
  // Three keys fit in the four entries that a table of 8 slots has (capacity / 2).
  for (size_t i = 0; i < names.size(); i++) dict_set(d, str_dup(names[i].c_str()), N((double)i));
  Value dv = vdict(d);

  // Removes the key stored first, so the other two lie behind the given-up slot in the probe run.
  // A lookup that stopped at that slot would miss them.
  EXPECT_EQ(call(bi_delete, {dv, S(names[0].c_str())}).tag, T_NULL);
  EXPECT_EQ(d->count, 2);
  EXPECT_EQ(call(bi_has, {dv, S(names[0].c_str())}).as.bits, 0u);
  for (size_t i = 1; i < names.size(); i++) {
    EXPECT_EQ(call(bi_has, {dv, S(names[i].c_str())}).as.bits, 1u) << names[i];
    // A fresh copy has another address than the stored key, so it can be found by its bytes only,
    // not by its pointer.
    EXPECT_EQ(dict_get(d, str_dup(names[i].c_str()))->value.as.num, (double)i);
  }
  EXPECT_EQ(strings_of(call(bi_keys, {dv})), (std::vector<std::string>{names[1], names[2]}));

  // Storing a surviving key again replaces it instead of adding an entry.
  dict_set(d, str_dup(names[2].c_str()), N(20));
  // The store has to look past the slot names[0] gave up. Taking it at once would leave names[2]
  // in the table twice and the count at 3.
  EXPECT_EQ(d->count, 2);
  EXPECT_EQ(dict_get(d, str_dup(names[2].c_str()))->value.as.num, 20);

  // Deleting a key that is not there is no error and changes nothing.
  call(bi_delete, {dv, S("absent")});
  EXPECT_EQ(rt().exc.thrown, 0);
  EXPECT_EQ(d->count, 2);
  EXPECT_EQ(strings_of(call(bi_keys, {vmodule(d)})), (std::vector<std::string>{names[1], names[2]}));
}

TEST(BuiltinCollections, KeysHasDeleteCheckTheirArguments) {
  Value dv = vdict(dict_new());
  EXPECT_EQ(call(bi_keys, {dv}).as.list->count, 0);
  expect_raises(bi_keys, {vlist(list_new())}, "keys() requires a dict");
  expect_raises(bi_keys, {}, "keys() requires a dict");
  expect_raises(bi_has, {dv, N(1)}, "has(dict, key)");
  expect_raises(bi_has, {vlist(list_new()), S("a")}, "has(dict, key)");
  expect_raises(bi_has, {dv}, "has(dict, key)");
  expect_raises(bi_delete, {dv, N(1)}, "delete(dict, key)");
  expect_raises(bi_delete, {S("d"), S("a")}, "delete(dict, key)");
}

struct RangeCase {
  Args args;
  std::vector<double> want;
};

TEST(BuiltinCollections, RangeBuildsRunningSums) {
  // The stop is excluded. A step of zero acts like one counting down, which goes on while the sum
  // is above the stop: 1 to 3 and 3 to 3 are finished at once and give an empty list. NaN compares
  // false with everything, so it gives an empty list too.
  const std::vector<RangeCase> cases = {
      {{N(5)}, {0, 1, 2, 3, 4}},
      {{N(2), N(5)}, {2, 3, 4}},
      {{N(5), N(0), N(-2)}, {5, 3, 1}},
      {{N(0), N(1), N(0.25)}, {0, 0.25, 0.5, 0.75}},
      {{N(3), N(3)}, {}},
      {{N(-2)}, {}},
      {{N(1), N(3), N(0)}, {}},
      {{N(3), N(3), N(0)}, {}},
      {{N(0), N(2.5)}, {0, 1, 2}},
      {{N(NAN)}, {}},
  };
  for (const RangeCase& c : cases) {
    Value v = call(bi_range, c.args);
    EXPECT_EQ(rt().exc.thrown, 0);
    EXPECT_EQ(numbers_of(v), c.want);
  }
  // Repeated addition, not start + i * step: 0.1 added ten times stays below 1.
  std::vector<double> tenths = numbers_of(call(bi_range, {N(0), N(1), N(0.1)}));
  // Ten additions give 0.9999999999999999, still below the stop, so an eleventh element appears.
  // Multiplying would give exactly 1 at i = 10 and end the list at ten elements.
  ASSERT_EQ(tenths.size(), 11u);
  EXPECT_EQ(tenths[8], 0.7999999999999999);
  EXPECT_EQ(tenths[10], 0.9999999999999999);
}

TEST(BuiltinCollections, RangeRaisesUsageForBadArgumentsAndEndlessRanges) {
  const char* usage = "range(stop) or range(start,stop[,step])";
  // Doubles near 1e20 lie 16384 apart, so 1e20 + 1 is 1e20 again and the stop would not be
  // reached. Strings and bools are refused, not converted.
  const std::vector<Args> cases = {
      {},
      {N(1), N(2), N(3), N(4)},
      {S("5")},
      {N(1), vnull()},
      {N(0), N(5), VESK_TRUE},
      {N(5), N(0), N(0)},        // a zero step counting down never ends
      {N(1e20), N(1e21), N(1)},  // the step is lost in the sum
  };
  for (const Args& a : cases) expect_raises(bi_range, a, usage);
}

// ---- numbers ----

struct MathCase {
  BuiltinFn fn;
  double arg;
  double want;
};

TEST(BuiltinMath, RoundingAbsAndSqrt) {
  // Halves round away from zero, as C's round does: 2.5 gives 3 and 0.5 gives 1, where rounding to
  // even would give 2 and 0.
  const std::vector<MathCase> cases = {
      {bi_round, 2.5, 3},
      {bi_round, -2.5, -3},
      {bi_round, 0.5, 1},
      {bi_round, -0.5, -1},
      {bi_round, 2.4, 2},
      {bi_floor, -1.5, -2},
      {bi_floor, 1.5, 1},
      {bi_ceil, -1.5, -1},
      {bi_ceil, 1.2, 2},
      {bi_abs, -3, 3},
      {bi_abs, 3, 3},
      {bi_sqrt, 9, 3},
      {bi_sqrt, 2, std::sqrt(2.0)},
  };
  for (const MathCase& c : cases) {
    Value v = call(c.fn, {N(c.arg)});
    EXPECT_EQ(v.tag, T_NUMBER);
    EXPECT_EQ(v.as.num, c.want) << c.arg;
  }
  // -0.0 and 0.0 compare equal, so a wrong sign would pass an ordinary comparison; NaN does not
  // even equal itself, hence isnan and signbit.
  EXPECT_FALSE(std::signbit(call(bi_abs, {N(-0.0)}).as.num));
  Value abs_nan = call(bi_abs, {N(-NAN)});
  EXPECT_TRUE(std::isnan(abs_nan.as.num));
  EXPECT_FALSE(std::signbit(abs_nan.as.num));
  EXPECT_TRUE(std::isnan(call(bi_sqrt, {N(-1)}).as.num));
}

TEST(BuiltinMath, PowFollowsTheSystemLibrary) {
  EXPECT_EQ(call(bi_pow, {N(2), N(10)}).as.num, 1024);
  EXPECT_EQ(call(bi_pow, {N(2), N(-1)}).as.num, 0.5);
  EXPECT_EQ(call(bi_pow, {N(0), N(0)}).as.num, 1);
  // A negative base with a fractional exponent has no real result in the library, even though the
  // cube root of -8 is -2: 1.0 / 3 is not exactly a third.
  EXPECT_TRUE(std::isnan(call(bi_pow, {N(-8), N(1.0 / 3)}).as.num));
}

struct UsageCase {
  BuiltinFn fn;
  Args args;
  const char* message;
};

TEST(BuiltinMath, WrongArgumentsRaiseUsage) {
  // These functions take numbers alone: "1.5" and true raise here, although num() would convert
  // both.
  const std::vector<UsageCase> cases = {
      {bi_floor, {S("1.5")}, "floor(n)"},     {bi_floor, {}, "floor(n)"},
      {bi_ceil, {vnull()}, "ceil(n)"},        {bi_round, {N(1), N(2)}, "round(n)"},
      {bi_abs, {VESK_TRUE}, "abs(n)"},        {bi_sqrt, {S("4")}, "sqrt(n)"},
      {bi_pow, {N(2)}, "pow(a, b)"},          {bi_pow, {S("2"), N(3)}, "pow(a, b)"},
      {bi_pow, {N(2), vnull()}, "pow(a, b)"},
  };
  for (const UsageCase& c : cases) expect_raises(c.fn, c.args, c.message);
}

// ---- clock and random ----

TEST(BuiltinHost, ClockReadsTheRealtimeClock) {
  // Read before the two calls; the tolerance of 2 seconds below covers the cut to whole seconds
  // and a slow machine.
  double now = (double)time(nullptr);
  Value secs = call(bi_time_now, {S("ignored")});
  Value ms = call(bi_time_ms, {});
  EXPECT_EQ(secs.as.num, std::floor(secs.as.num));
  EXPECT_NEAR(secs.as.num, now, 2);
  EXPECT_NEAR(ms.as.num / 1000, now, 2);
}

TEST(BuiltinHost, SleepReturnsNullAndChecksItsArgument) {
  // Zero, negative and NaN durations are accepted like 0.01: null comes back and nothing is
  // raised.
  for (double d : {0.01, 0.0, -1.0, (double)NAN}) {
    EXPECT_EQ(call(bi_time_sleep, {N(d)}).tag, T_NULL);
    EXPECT_EQ(rt().exc.thrown, 0);
  }
  expect_raises(bi_time_sleep, {}, "sleep(seconds)");
  expect_raises(bi_time_sleep, {N(1), N(2)}, "sleep(seconds)");
  expect_raises(bi_time_sleep, {S("0.1")}, "sleep(seconds)");
}

// min and max are what the program passes; lo and hi are the inclusive bounds expected once both
// are cut to integers, so 2.9 and 3.9 allow 2 and 3.
struct RandomRange {
  double min, max;
  int lo, hi;
};

TEST(BuiltinHost, RandomIntStaysWithinTruncatedBounds) {
  // The width is max - min + 1. For 5 and 1 it is -3, which yields three values from 5 up. The
  // last case has width 2147483647, the largest a signed 32-bit integer holds.
  const std::vector<RandomRange> cases = {
      {1, 6, 1, 6},
      {2.9, 3.9, 2, 3},
      {-3, -3, -3, -3},
      {5, 1, 5, 7},  // max below min - 1: a negative width counts up from min
      {-2147483648.0, -2, -2147483648, -2},
  };
  for (const RandomRange& c : cases) {
    for (int i = 0; i < 200; i++) {
      double r = call(bi_random_int, {N(c.min), N(c.max)}).as.num;
      ASSERT_EQ(r, std::trunc(r));
      ASSERT_GE(r, c.lo) << c.min << " " << c.max;
      ASSERT_LE(r, c.hi) << c.min << " " << c.max;
    }
  }
}

TEST(BuiltinHost, RandomIntRaisesUsageWithoutAResult) {
  const char* usage = "random_int(min, max)";
  // A width of exactly zero, as for 1 and 0, leaves nothing to choose from and raises, unlike the
  // negative width accepted in the test above.
  const std::vector<Args> cases = {
      {N(1)},
      {N(1), N(2), N(3)},
      {S("1"), N(2)},
      {N(1), vnull()},
      {N(1), N(0)},                         // width zero
      {N(-2147483648.0), N(2147483647.0)},  // width 2^32
      {N(-2147483648.0), N(0)},             // width 2^31
      {N(1e10), N(1)},                      // outside 32 bits
      {N(NAN), N(1)},
  };
  for (const Args& a : cases) expect_raises(bi_random_int, a, usage);
}

TEST(BuiltinHost, RandomFloatAndPick) {
  for (int i = 0; i < 100; i++) {
    double f = call(bi_random_float, {}).as.num;
    ASSERT_GE(f, 0);
    ASSERT_LE(f, 1);
  }
  // With a single element the pick is certain, so the result can be compared exactly.
  List* one = make_list({S("only")});
  for (int i = 0; i < 10; i++) EXPECT_EQ(text_of(call(bi_random_pick, {vlist(one)})), "only");
  List* three = make_list({N(1), N(2), N(3)});
  for (int i = 0; i < 50; i++) {
    double r = call(bi_random_pick, {vlist(three)}).as.num;
    ASSERT_TRUE(r == 1 || r == 2 || r == 3);
  }
  expect_raises(bi_random_pick, {vlist(list_new())}, "random_pick(list)");
  expect_raises(bi_random_pick, {N(1)}, "random_pick(list)");
  expect_raises(bi_random_pick, {}, "random_pick(list)");
}

// ---- operating system ----

TEST(BuiltinHost, OperatingSystemNameAndDirectory) {
  EXPECT_EQ(text_of(call(bi_os_name, {})), "linux");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(text_of(call(bi_os_cwd, {})), cwd);
}

TEST(BuiltinHost, EnvironmentLookups) {
  const char* old_home = getenv("HOME");
  // Copied because setenv and unsetenv may invalidate the text that getenv pointed to.
  std::string saved = old_home ? old_home : "";
  setenv("HOME", "/home/vesk", 1);
  EXPECT_EQ(text_of(call(bi_os_home, {})), "/home/vesk");
  unsetenv("HOME");
  // A missing HOME gives an empty string, whereas the lookups by name below give null for a
  // variable that is not set.
  EXPECT_EQ(text_of(call(bi_os_home, {})), "");
  if (old_home) setenv("HOME", saved.c_str(), 1);

  setenv("VESK_TEST_VAR", "value 1", 1);
  unsetenv("VESK_TEST_UNSET");
  // Both builtins must behave alike, down to the usage message, which says os_env for either of
  // them.
  for (BuiltinFn fn : {bi_os_env, bi_proc_env}) {
    EXPECT_EQ(text_of(call(fn, {S("VESK_TEST_VAR")})), "value 1");
    EXPECT_EQ(call(fn, {S("VESK_TEST_UNSET")}).tag, T_NULL);
    EXPECT_EQ(rt().exc.thrown, 0);
    expect_raises(fn, {}, "os_env(key)");
    expect_raises(fn, {N(1)}, "os_env(key)");
    expect_raises(fn, {S("A"), S("B")}, "os_env(key)");
  }
  unsetenv("VESK_TEST_VAR");
}

// ---- paths ----

struct PathCase {
  BuiltinFn fn;
  Args args;
  std::string want;
};

TEST(BuiltinPath, JoinBaseDirExt) {
  // Paths are handled as plain text. Joining puts one slash between the parts whatever they hold,
  // so "a/" and "b" give "a//b". The base is what follows the last slash and the directory what
  // precedes it, "." when there is none. The extension starts at the last dot of the whole text,
  // even one in a directory's name.
  const std::vector<PathCase> cases = {
      {bi_path_join, {S("a"), S("b")}, "a/b"},
      {bi_path_join, {S("a/"), S("b")}, "a//b"},
      {bi_path_join, {S(""), S("b")}, "/b"},
      {bi_path_join, {S("a"), S("")}, "a/"},
      {bi_path_base, {S("/a/b.txt")}, "b.txt"},
      {bi_path_base, {S("b.txt")}, "b.txt"},
      {bi_path_base, {S("/a/")}, ""},
      {bi_path_dir, {S("/a/b.txt")}, "/a"},
      {bi_path_dir, {S("b.txt")}, "."},
      {bi_path_dir, {S("/b")}, ""},
      {bi_path_dir, {S("a/b/")}, "a/b"},
      {bi_path_ext, {S("x.tar.gz")}, ".gz"},
      {bi_path_ext, {S("name")}, ""},
      {bi_path_ext, {S("dir.d/file")}, ".d/file"},
      {bi_path_ext, {S("a.")}, "."},
  };
  for (const PathCase& c : cases) {
    Value v = call(c.fn, c.args);
    EXPECT_EQ(rt().exc.thrown, 0);
    EXPECT_EQ(text_of(v), c.want);
  }
}

TEST(BuiltinPath, JoinNeverCutsALongPath) {
  // The joined path has 6001 bytes, more than the 4096-byte buffers this suite uses for paths.
  std::string a(3000, 'a'), b(3000, 'b');
  EXPECT_EQ(text_of(call(bi_path_join, {S(a.c_str()), S(b.c_str())})), a + "/" + b);
}

TEST(BuiltinPath, AbsResolvesExistingPathsAndGivesNullOtherwise) {
  TempDir dir;
  std::filesystem::create_directory(dir.file("sub"));
  char resolved[4096];
  // The expected path is resolved as well, since the temporary directory may itself be reached
  // through a symbolic link.
  ASSERT_NE(realpath(dir.path().c_str(), resolved), nullptr);
  // Stepping into sub and back out must lead to the directory itself, with "." and ".." gone.
  EXPECT_EQ(text_of(call(bi_path_abs, {S((dir.file("sub") + "/./..").c_str())})), resolved);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(text_of(call(bi_path_abs, {S(".")})), cwd);
  EXPECT_EQ(call(bi_path_abs, {S(dir.file("missing").c_str())}).tag, T_NULL);
  EXPECT_EQ(rt().exc.thrown, 0);
}

TEST(BuiltinPath, WrongArgumentsRaiseUsage) {
  const std::vector<UsageCase> cases = {
      {bi_path_join, {S("a")}, "path_join(a, b)"},
      {bi_path_join, {N(1), S("b")}, "path_join(a, b)"},
      {bi_path_join, {S("a"), vnull()}, "path_join(a, b)"},
      {bi_path_base, {N(1)}, "path_base(p)"},
      {bi_path_base, {}, "path_base(p)"},
      {bi_path_dir, {vnull()}, "path_dir(p)"},
      {bi_path_ext, {S("a"), S("b")}, "path_ext(p)"},
      {bi_path_abs, {N(3)}, "path_abs(p)"},
  };
  for (const UsageCase& c : cases) expect_raises(c.fn, c.args, c.message);
}

// ---- process ----

TEST(BuiltinProc, ArgsAndPid) {
  Value a = call(bi_proc_args, {N(1)});
  Value b = call(bi_proc_args, {});
  ASSERT_EQ(a.tag, T_LIST);
  EXPECT_EQ(a.as.list->count, 0);
  // Two calls give two lists, so a program that changes one does not see the change in the other.
  EXPECT_NE(a.as.list, b.as.list);
  EXPECT_EQ(call(bi_proc_pid, {}).as.num, (double)getpid());
}

struct ExitCase {
  Args args;
  int status;
};

TEST(BuiltinProcDeathTest, ExitEndsTheProcessWithTheTruncatedStatus) {
  // In this style the child runs the test binary afresh up to the death test instead of continuing
  // from a bare fork, which is sounder when other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The number is cut to an integer and the system keeps its low 8 bits, so -1 is seen as 255.
  // 4294967299 is 2^32 + 3 and wraps to 3. A string is not converted: "3" exits with 0, as no
  // argument does.
  const std::vector<ExitCase> cases = {
      {{N(3)}, 3},   {{}, 0},        {{S("3")}, 0},
      {{N(2.7)}, 2}, {{N(-1)}, 255}, {{N(4294967299.0)}, 3},  // beyond 32 bits: wraps
      {{N(NAN)}, 1},
  };
  for (const ExitCase& c : cases) {
    // A builtin takes a pointer to mutable Values, and the cases are const.
    Args args = c.args;
    EXPECT_EXIT(bi_proc_exit(args.data(), (int32_t)args.size(), nullptr), testing::ExitedWithCode(c.status), "");
  }
}

// ---- files ----

TEST(BuiltinFile, WriteThenReadRoundTrips) {
  TempDir dir;
  std::string path = dir.file("data.txt");
  // The three go to the same path in turn, so a write has to replace what was there: the empty
  // text must leave nothing of the first. The last has 3145732 bytes, too many for one small
  // buffer.
  const std::vector<std::string> payloads = {"hello\nworld\n", "", std::string(3 << 20, 'z') + "tail"};
  for (const std::string& data : payloads) {
    Value w = call(bi_file_write, {S(path.c_str()), S(data.c_str())});
    EXPECT_EQ(w.tag, T_NULL);
    EXPECT_EQ(rt().exc.thrown, 0);
    EXPECT_EQ(text_of(call(bi_file_read, {S(path.c_str())})), data);
    EXPECT_EQ(call(bi_file_exists, {S(path.c_str())}).as.bits, 1u);
  }
}

TEST(BuiltinFile, ReadsFilesWithoutASize) {
  // Files under /proc report a size of 0, so the reader has to go on until the end of the data
  // instead of relying on the size.
  std::string status = text_of(call(bi_file_read, {S("/proc/self/status")}));
  EXPECT_NE(status.find("Pid:"), std::string::npos);

  TempDir dir;
  std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Opening a fifo waits for the other end, so the writer must be a process of its own.
  pid_t child = fork();
  if (child == 0) {
    FILE* f = fopen(fifo.c_str(), "w");
    for (int i = 0; i < 1000; i++) fputs("0123456789", f);
    // Closing flushes the 10000 bytes, which _exit would not do. _exit in turn keeps the child
    // from flushing buffers copied from the parent and from running its exit handlers.
    fclose(f);
    _exit(0);
  }
  std::string piped = text_of(call(bi_file_read, {S(fifo.c_str())}));
  // Waits only after the read: the child cannot finish before a reader has opened the fifo, so the
  // reverse order would hang.
  waitpid(child, nullptr, 0);
  EXPECT_EQ(piped.size(), 10000u);
}

TEST(BuiltinFile, FailuresRaiseWithThePath) {
  TempDir dir;
  std::string missing = dir.file("missing.txt");
  expect_raises(bi_file_read, {S(missing.c_str())}, "Cannot open file '" + missing + "'");
  EXPECT_EQ(call(bi_file_exists, {S(missing.c_str())}).as.bits, 0u);
  // Linux lets a directory be opened for reading but not read, and the program must see the same
  // message as for a missing file.
  expect_raises(bi_file_read, {S(dir.path().c_str())}, "Cannot open file '" + dir.path() + "'");

  // Missing directories on the way are not created; the write fails and names the whole path.
  std::string no_dir = dir.file("no/such/file");
  expect_raises(bi_file_write, {S(no_dir.c_str()), S("x")}, "Cannot write file '" + no_dir + "'");
  // Opens, but the write fails when the buffer is flushed.
  expect_raises(bi_file_write, {S("/dev/full"), S("data")}, "Cannot write file '/dev/full'");
}

TEST(BuiltinFile, WrongArgumentsRaiseUsage) {
  const std::vector<UsageCase> cases = {
      {bi_file_read, {}, "file_read(path)"},
      {bi_file_read, {N(1)}, "file_read(path)"},
      {bi_file_write, {S("p")}, "file_write(path, data)"},
      {bi_file_write, {S("p"), N(1)}, "file_write(path, data)"},
      {bi_file_write, {N(1), S("d")}, "file_write(path, data)"},
      {bi_file_exists, {vnull()}, "file_exists(path)"},
      {bi_file_exists, {S("a"), S("b")}, "file_exists(path)"},
  };
  for (const UsageCase& c : cases) expect_raises(c.fn, c.args, c.message);
}

}  // namespace
