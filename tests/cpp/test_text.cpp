// The sequence, string, strict JSON and seeding builtins: bounds at and past
// both ends, NaN and infinite arguments, results too large to build.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "builtins/builtins.h"
#include "runtime/dict.h"
#include "runtime/error.h"
#include "runtime/list.h"
#include "runtime/state.h"

namespace {

using Args = std::vector<Value>;

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();

Value S(const char* s) { return vstr(str_dup(s)); }
Value N(double d) { return vnum(d); }

// Clears any pending exception first, so a later check of the thrown flag speaks for this call
// alone. With no arguments the builtin gets a null pointer and a count of 0. The argument array
// belongs to this frame and is gone once the call returns.
Value call(BuiltinFn fn, Args args) {
  rt().exc.thrown = 0;
  return fn(args.empty() ? nullptr : args.data(), (int32_t)args.size(), nullptr);
}

// Runs the builtin through call, expects a null result and hands back the exception's text. The
// flag is cleared at the end so the expected error doesn't leak into later checks. When nothing
// was raised, the placeholder makes the caller's comparison fail with a readable message.
std::string raised(BuiltinFn fn, Args args) {
  Value v = call(fn, args);
  EXPECT_EQ(v.tag, T_NULL);
  std::string msg = rt().exc.thrown && rt().exc.value.tag == T_STRING ? rt().exc.value.as.str : "<nothing raised>";
  rt().exc.thrown = 0;
  return msg;
}

// The EXPECT checks don't stop the test, so the tag is tested again before the string pointer is
// read from the value.
std::string text(Value v) {
  EXPECT_EQ(rt().exc.thrown, 0);
  EXPECT_EQ(v.tag, T_STRING);
  return v.tag == T_STRING ? v.as.str : "<not a string>";
}

List* numbers(std::vector<double> xs) {
  List* l = list_new();
  for (double x : xs) list_append(l, vnum(x));
  return l;
}

// Reads each item as a number without looking at its tag, so it suits only lists known to hold
// numbers.
std::vector<double> numbers_of(Value v) {
  std::vector<double> out;
  EXPECT_EQ(v.tag, T_LIST);
  if (v.tag == T_LIST)
    for (int32_t i = 0; i < v.as.list->count; i++) out.push_back(v.as.list->items[i].as.num);
  return out;
}

struct SliceCase {
  Value start, stop;
  const char* want;
};

TEST(BuiltinSlice, StringBoundsFollowPythonRules) {
  // On "abcde" a start of -2 counts from the end and becomes 3, giving "de". Fractions are cut
  // toward zero before the sign matters: -0.5 becomes 0 and yields "a", where rounding down would
  // give -1, that is index 4, and an empty result. Values such as 3e9 don't fit in 32 bits and
  // must clamp to the length, not wrap.
  const std::vector<SliceCase> cases = {
      {N(1), N(3), "bc"},         {N(-2), vnull(), "de"},
      {vnull(), N(-3), "ab"},     {N(-100), N(100), "abcde"},
      {N(4), N(2), ""},           {N(5), N(9), ""},
      {N(1.9), N(2.9), "b"},      {N(-0.5), N(1), "a"},
      {N(-INF), N(INF), "abcde"}, {N(INF), N(-INF), ""},
      {N(3e9), N(4e9), ""},       {N(-3e9), N(2), "ab"},
      {N(1e300), vnull(), ""},    {vnull(), vnull(), "abcde"},
  };
  for (const SliceCase& c : cases) EXPECT_EQ(text(call(bi_slice, {S("abcde"), c.start, c.stop})), c.want);
}

TEST(BuiltinSlice, ListBoundsAndUsage) {
  List* l = numbers({1, 2, 3, 4});
  EXPECT_EQ(numbers_of(call(bi_slice, {vlist(l), N(-3), N(-1)})), (std::vector<double>{2, 3}));
  EXPECT_EQ(numbers_of(call(bi_slice, {vlist(l), N(-1e18), N(1e18)})), (std::vector<double>{1, 2, 3, 4}));
  // Null bounds select everything, yet the result has to be a new list, not the argument itself.
  Value copy = call(bi_slice, {vlist(l), vnull(), vnull()});
  EXPECT_NE(copy.as.list, l);
  EXPECT_TRUE(numbers_of(call(bi_slice, {vlist(list_new()), N(0), N(5)})).empty());
  // Unlike an infinite bound, which clamps, a NaN bound is a usage error, as are a non-number
  // bound, a non-sequence and missing arguments.
  const std::vector<Args> bad = {
      {S("abc"), N(NaN), N(1)}, {S("abc"), N(0), N(NaN)}, {S("abc"), S("0"), N(1)},
      {N(3), N(0), N(1)},       {S("abc"), N(0)},         {},
  };
  for (const Args& a : bad) EXPECT_EQ(raised(bi_slice, a), "slice(seq, start, stop)");
}

TEST(BuiltinRepeat, CountsAndLimits) {
  EXPECT_EQ(text(call(bi_repeat, {S("ab"), N(3)})), "ababab");
  EXPECT_EQ(text(call(bi_repeat, {S("ab"), N(-INF)})), "");
  EXPECT_EQ(text(call(bi_repeat, {S("ab"), N(0.99)})), "");
  // Repeating an empty sequence gives an empty one whatever the count, so huge and infinite counts
  // raise nothing here or for the empty list below.
  EXPECT_EQ(text(call(bi_repeat, {S(""), N(1e300)})), "");
  EXPECT_EQ(numbers_of(call(bi_repeat, {vlist(numbers({7, 8})), N(2)})), (std::vector<double>{7, 8, 7, 8}));
  EXPECT_TRUE(numbers_of(call(bi_repeat, {vlist(list_new()), N(INF)})).empty());
  EXPECT_EQ(raised(bi_repeat, {S("ab"), N(INF)}), "repeat: result too large");
  // Two bytes times 2e9 is 4e9 bytes, more than a signed 32-bit length can hold, although the
  // count itself would fit.
  EXPECT_EQ(raised(bi_repeat, {S("ab"), N(2e9)}), "repeat: result too large");
  EXPECT_EQ(raised(bi_repeat, {vlist(numbers({1})), N(1e10)}), "repeat: result too large");
  EXPECT_EQ(raised(bi_repeat, {S("ab"), N(NaN)}), "repeat(seq, count)");
  EXPECT_EQ(raised(bi_repeat, {N(1), N(2)}), "repeat(seq, count)");
}

TEST(BuiltinStrFind, OffsetsCountFromEitherEnd) {
  struct Case {
    const char* needle;
    double from, want;
  };
  // In "hello" a from of -2 means index 3 and finds the second "l", while -100 clamps to 0. An
  // empty needle matches at 5, the end of the text, but not at 6.
  const std::vector<Case> cases = {
      {"l", 0, 2}, {"l", 3, 3}, {"l", 4, -1},  {"l", -2, 3}, {"h", -100, 0},    {"o", 1e18, -1},
      {"", 5, 5},  {"", 6, -1}, {"", -INF, 0}, {"lo", 3, 3}, {"hello!", 0, -1}, {"o", INF, -1},
  };
  for (const Case& c : cases) {
    Value v = call(bi_str_find, {S("hello"), S(c.needle), N(c.from)});
    EXPECT_EQ(v.as.num, c.want) << c.needle << " from " << c.from;
  }
  EXPECT_EQ(raised(bi_str_find, {S("a"), S("a"), N(NaN)}), "str_find(text, needle, from)");
  EXPECT_EQ(raised(bi_str_find, {S("a"), S("a")}), "str_find(text, needle, from)");
}

TEST(BuiltinStrCompare, BytesUnsignedPrefixFirst) {
  EXPECT_EQ(call(bi_str_compare, {S("a"), S("b")}).as.num, -1);
  EXPECT_EQ(call(bi_str_compare, {S("b"), S("a")}).as.num, 1);
  EXPECT_EQ(call(bi_str_compare, {S("ab"), S("ab")}).as.num, 0);
  EXPECT_EQ(call(bi_str_compare, {S("ab"), S("abc")}).as.num, -1);
  // The first byte 0xC3 is 195 unsigned and sorts after "z" at 122. Compared as signed chars it
  // would be -61 and the order would flip.
  EXPECT_EQ(call(bi_str_compare, {S("\xc3\xa9"), S("z")}).as.num, 1);
  EXPECT_EQ(raised(bi_str_compare, {S("a"), N(1)}), "str_compare(a, b)");
}

TEST(BuiltinOrdChr, CodePointsRoundTripAndBadOnesRaise) {
  // The values sit on both sides of each change in UTF-8 length (127/128, 2047/2048, 65535/65536),
  // at the edges of the surrogate gap, and at the last code point.
  for (double cp : {1.0, 65.0, 127.0, 128.0, 2047.0, 2048.0, 55295.0, 57344.0, 65535.0, 65536.0, 1114111.0}) {
    Value s = call(bi_str_chr, {N(cp)});
    EXPECT_EQ(call(bi_str_ord, {s}).as.num, cp);
  }
  EXPECT_EQ(call(bi_str_ord, {S("\xc3")}).as.num, 0xC3);  // a lone byte of a character
  for (double cp : {0.0, -1.0, 55296.0, 57343.0, 1114112.0, 65.5, NaN, INF})
    EXPECT_EQ(raised(bi_str_chr, {N(cp)}), "chr(code)") << cp;
  // Besides the empty string and strings of more than one character, these are an overlong
  // encoding of zero, an encoded surrogate and an encoding of 0x110000, one past the last code
  // point.
  for (const char* s : {"", "ab", "\xc3\xa9x", "\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80"})
    EXPECT_EQ(raised(bi_str_ord, {S(s)}), "ord(char)") << s;
}

TEST(BuiltinNumFixed, DecimalsAndSpecialValues) {
  EXPECT_EQ(text(call(bi_num_fixed, {N(3.14159), N(2)})), "3.14");
  // 1e308 has 309 digits before the point, so with the point and 100 decimals the text is 410
  // characters long.
  EXPECT_EQ(text(call(bi_num_fixed, {N(1e308), N(100)})).size(), 309u + 1 + 100);
  EXPECT_EQ(text(call(bi_num_fixed, {N(NaN), N(2)})), "nan");
  EXPECT_EQ(text(call(bi_num_fixed, {N(-INF), N(2)})), "-inf");
  for (double d : {-1.0, 101.0, 0.5, NaN, INF})
    EXPECT_EQ(raised(bi_num_fixed, {N(1), N(d)}), "num_fixed(number, digits)") << d;
}

TEST(BuiltinStrFormat, PlaceholdersAndBraces) {
  List* vals = list_new();
  list_append(vals, N(1));
  list_append(vals, S("x"));
  EXPECT_EQ(text(call(bi_str_format, {S("{}-{}"), vlist(vals)})), "1-x");
  // Doubled braces are written out as single ones and use up no value, so only the last two pairs
  // take 1 and "x".
  EXPECT_EQ(text(call(bi_str_format, {S("{{}}{}{}"), vlist(vals)})), "{}1x");
  EXPECT_EQ(raised(bi_str_format, {S("{}"), vlist(vals)}), "format: 2 values for 1 {}");
  EXPECT_EQ(raised(bi_str_format, {S("{}{}{}"), vlist(vals)}), "format: more {} than values (2)");
  EXPECT_EQ(raised(bi_str_format, {S("{"), vlist(list_new())}), "format: a lone '{' (write {{ for the brace itself)");
  EXPECT_EQ(raised(bi_str_format, {S("a}"), vlist(list_new())}), "format: a lone '}' (write }} for the brace itself)");
}

TEST(BuiltinJsonStrict, DeepNestingReadsWithoutRecursion) {
  // Deep enough that a parser using one C stack frame per level would risk running out of stack.
  const int depth = 200000;
  std::string doc(depth, '[');
  doc += std::string(depth, ']');
  Value v = call(bi_json_parse_strict, {S(doc.c_str())});
  ASSERT_EQ(rt().exc.thrown, 0);
  int levels = 0;
  // Steps inward while a list holds one item. The innermost list is empty and ends the walk, so
  // "[[[]]]" with depth 3 counts 2 levels.
  while (v.tag == T_LIST && v.as.list->count == 1) {
    v = v.as.list->items[0];
    levels++;
  }
  EXPECT_EQ(levels, depth - 1);
  std::string open(depth, '[');
  EXPECT_EQ(raised(bi_json_parse_strict, {S(open.c_str())}),
            "json.parse_strict: unexpected end of text at offset " + std::to_string(depth));
}

TEST(BuiltinJsonStrict, ScalarsAndMembers) {
  // The key appears twice; the later value replaces the first and the dict keeps one entry.
  Value d = call(bi_json_parse_strict, {S("{\"a\": 1, \"a\": [true, null, -0.5e1]}")});
  ASSERT_EQ(d.tag, T_DICT);
  EXPECT_EQ(d.as.dict->count, 1);
  DictEntry* e = dict_get(d.as.dict, VESK_STR("a"));
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(e->value.tag, T_LIST);
  EXPECT_EQ(e->value.as.list->items[2].as.num, -5);
  // The surrogate pair d83d de00 joins into the single code point U+1F600, written as four UTF-8
  // bytes rather than two separate characters.
  EXPECT_EQ(text(call(bi_json_parse_strict, {S("\"\\u00e9\\ud83d\\ude00\"")})), "\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(call(bi_json_parse_strict, {S("1e999")}).as.num, INF);
  // The quote, backslash and u take offsets 0 to 2, so the error points at 3, where the hex digits
  // start.
  EXPECT_EQ(raised(bi_json_parse_strict, {S("\"\\u00")}),
            "json.parse_strict: expected four hex digits after \\u at offset 3");
  EXPECT_EQ(raised(bi_json_parse_strict, {N(1)}), "json_parse_strict(str)");
}

TEST(BuiltinRandomSeed, SameSeedSameSequence) {
  // Each round of draws advances the shared generator, so the seed has to be set again before the
  // next round.
  auto draws = [] {
    std::vector<double> out;
    for (int i = 0; i < 5; i++) out.push_back(call(bi_random_int, {N(0), N(1000000)}).as.num);
    return out;
  };
  call(bi_random_seed, {N(123)});
  std::vector<double> a = draws();
  call(bi_random_seed, {N(123.7)});
  EXPECT_EQ(draws(), a);
  // The seed is the whole part modulo 2^32: 123.7 is cut to 123, and 123 - 4294967296 wraps back
  // to 123.
  call(bi_random_seed, {N(123 - 4294967296.0)});
  EXPECT_EQ(draws(), a);
  EXPECT_EQ(raised(bi_random_seed, {N(NaN)}), "random_seed(number)");
  EXPECT_EQ(raised(bi_random_seed, {S("1")}), "random_seed(number)");
}

TEST(BuiltinProcArgs, TheHostsArgumentsInAFreshList) {
  // The arguments are process-wide state, which is why the test ends by setting them back to none.
  // The empty string still counts as an argument.
  proc_set_args({"one", "", "three"});
  Value a = call(bi_proc_args, {});
  Value b = call(bi_proc_args, {});
  ASSERT_EQ(a.tag, T_LIST);
  ASSERT_EQ(a.as.list->count, 3);
  EXPECT_EQ(std::string(a.as.list->items[2].as.str), "three");
  EXPECT_NE(a.as.list, b.as.list);
  proc_set_args({});
  EXPECT_EQ(call(bi_proc_args, {}).as.list->count, 0);
}

}  // namespace
