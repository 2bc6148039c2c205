// The JSON reader and writer and the two JSON builtins.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bytecode/json.h"
#include "runtime/dict.h"
#include "runtime/error.h"
#include "runtime/list.h"
#include "runtime/object.h"
#include "runtime/state.h"

namespace {

// The final cursor is dropped, so text behind the value goes unnoticed here;
// CursorStopsAfterTheValue covers that part.
Value parse(const std::string& text) {
  const char* cursor = text.c_str();
  Value v;
  jp_value(&v, &cursor);
  return v;
}

// The flag is cleared first so that an exception left by an earlier test is not blamed on this
// write.
std::string stringify(Value v) {
  rt().exc.thrown = 0;
  std::string out;
  EXPECT_TRUE(json_write(out, v));
  EXPECT_EQ(rt().exc.thrown, 0);
  return out;
}

// A value of another kind fails the check and yields a marker text, so as.str is not read when it
// does not hold a string.
std::string text_of(Value v) {
  EXPECT_EQ(v.tag, T_STRING);
  return v.tag == T_STRING ? std::string(v.as.str) : std::string("<not a string>");
}

List* make_list(std::vector<Value> items) {
  List* l = list_new();
  for (Value v : items) list_append(l, v);
  return l;
}

// ---- reading ----

struct ReadCase {
  const char* text;
  const char* want;  // the value read, written back as JSON
};

// The reader repairs instead of rejecting. A missing comma or colon is passed over, open
// containers are closed at the end of the text, and a trailing comma adds no element. Where a
// value is expected but none can be read, 0 takes its place, so "[x, 2]" gives [0, 2]. Of
// duplicate keys the last wins.
TEST(BuiltinJsonRead, WellFormedAndLenientText) {
  const std::vector<ReadCase> cases = {
      {"[1, 2, 3]", "[1, 2, 3]"},
      {" \t\r\n[1,2]", "[1, 2]"},
      {"\n\t \"s\"", "\"s\""},
      {"  {\"k\":[true,false,null]}", "{\"k\": [true, false, null]}"},
      {"{\"a\": 1, \"a\": 2}", "{\"a\": 2}"},
      {"[]", "[]"},
      {"{ }", "{}"},
      {"-12.5e1", "-125"},
      {"", "0"},
      {"abc", "0"},
      {"12ab", "12"},
      {"true", "true"},
      {"false", "false"},
      {"null", "null"},
      {"nullified", "null"},
      {"+5", "5"},
      {"0x10", "16"},
      {"[1 2]", "[1, 2]"},
      {"{\"a\" 1}", "{\"a\": 1}"},
      {"[1, 2", "[1, 2]"},
      {"{\"a\": 1", "{\"a\": 1}"},
      {"{\"a\": [1, {\"b\": 2", "{\"a\": [1, {\"b\": 2}]}"},
      {"[[[", "[[[]]]"},
      {"[1, ]", "[1]"},
      {"[[1, ], 2]", "[[1], 2]"},
      {"{\"a\": 1, }", "{\"a\": 1}"},
      {"[x, 2]", "[0, 2]"},
      {"[-, }]", "[0, 0]"},
      {"{a: 1}", "{\"a\": 1}"},
      {"{\"k\" x}", "{\"k\": 0}"},
      {"{\"a\": }", "{\"a\": 0}"},
      {"{\"a\": ]}", "{\"a\": 0}"},
      {"{,}", "{\"\": 0}"},
      {"{\"a\":", "{\"a\": 0}"},
      {"\"open", "\"open\""},
      {"\"open\\", "\"open\""},
      {"[\"a\\", "[\"a\"]"},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(stringify(parse(c.text)), c.want);
  }
}

// White space before the value is consumed, white space after it is not. Text that is no value,
// such as "abc", reads as 0 and leaves the cursor where it was.
TEST(BuiltinJsonRead, CursorStopsAfterTheValue) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[1] rest", " rest"}, {"  12ab", "ab"}, {"abc", "abc"}, {"nullx", "x"}, {"\"s\"!", "!"}, {"[1, 2", ""},
  };
  for (const auto& [text, rest] : cases) {
    const char* cursor = text.c_str();
    Value v;
    jp_value(&v, &cursor);
    EXPECT_EQ(std::string(cursor), rest) << text;
  }
}

struct StringCase {
  const char* json;
  std::string want;
};

TEST(BuiltinJsonRead, StringEscapes) {
  const std::vector<StringCase> cases = {
      {R"("a\nb\tc\rd")", "a\nb\tc\rd"},
      {R"("\b\f")", "\b\f"},
      {R"("\"\\\/")", "\"\\/"},
      {R"("\x\q")", "xq"},
      {R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\uD83D\uDE00!")", "\xF0\x9F\x98\x80!"},
      {R"("\ud83d")", "\xEF\xBF\xBD"},
      {R"("\ude00")", "\xEF\xBF\xBD"},
      {R"("\ud83dx")", "\xEF\xBF\xBDx"},
      {R"("\ud83d\u0041")",
       "\xEF\xBF\xBD"
       "A"},
      {R"("\ud83d\ud83d\ude00")", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {R"("\u0000z")", "\xEF\xBF\xBDz"},
      {R"("\u12")", "u12"},
      {R"("\uZZZZ")", "uZZZZ"},
      {R"("\u)", "u"},
      {R"("\ud83d\u)", "\xEF\xBF\xBDu"},
      {"\"raw \x01 \xC3\xA9\"", "raw \x01 \xC3\xA9"},
  };
  for (const StringCase& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(text_of(parse(c.json)), c.want);
  }
}

TEST(BuiltinJsonRead, StringsAndKeysOfAnyLength) {
  std::string body(100000, 'q');
  std::string key(5000, 'k');
  Value v = parse("{\"" + key + "\": \"" + body + "\"}");
  ASSERT_EQ(v.tag, T_DICT);
  DictEntry* e = dict_get(v.as.dict, str_dup(key.c_str()));
  // An ASSERT, because the next line reads through the pointer.
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(text_of(e->value), body);
}

// Every prefix of a document, each in a buffer of exactly its own size, so
// that a read past the end of the text is caught by the address sanitizer.
TEST(BuiltinJsonRead, EveryPrefixReadsWithinTheText) {
  // The raw string ends in an opening quote and a backslash, so even the whole document stops
  // inside an escape.
  const std::string doc =
      R"({"a": [1, -2.5e3, true, false, null, "s\"\\\n\u00e9\ud83d\ude00"], "b": {"c": [], "d": {}}, x: [y, ], "e": "\)";
  for (size_t n = 0; n <= doc.size(); n++) {
    // The terminator is the last byte of the allocation, so reading just one byte further leaves
    // the buffer.
    std::unique_ptr<char[]> text(new char[n + 1]);
    memcpy(text.get(), doc.data(), n);
    text[n] = '\0';
    const char* cursor = text.get();
    Value v;
    jp_value(&v, &cursor);
    // The cursor may rest on the terminator but not pass it.
    EXPECT_LE(cursor, text.get() + n);
  }
}

// Short texts drawn from the characters that steer the reader: each must
// read to an end, within its own buffer.
TEST(BuiltinJsonRead, ShortRandomTextsEndWithinTheText) {
  const char alphabet[] = "[]{}\",: a1-\\unt";
  // The fixed seed yields the same texts on each run, so a failure can be repeated.
  uint32_t seed = 12345;
  for (int i = 0; i < 20000; i++) {
    seed = seed * 1103515245u + 12345u;
    // The upper half of the seed is used because the low bits of such a generator repeat after
    // short periods. Lengths run from 0 to 12.
    size_t n = (seed >> 16) % 13;
    std::unique_ptr<char[]> text(new char[n + 1]);
    for (size_t j = 0; j < n; j++) {
      seed = seed * 1103515245u + 12345u;
      // The subtraction keeps the terminator of alphabet out of the draw.
      text[j] = alphabet[(seed >> 16) % (sizeof alphabet - 1)];
    }
    text[n] = '\0';
    const char* cursor = text.get();
    Value v;
    jp_value(&v, &cursor);
    ASSERT_LE(cursor, text.get() + n) << text.get();
  }
}

// Follows first elements only, in a loop so that depth costs no stack. An empty list still counts
// as a level: "[[[" gives 3.
int list_depth(Value v) {
  int depth = 0;
  while (v.tag == T_LIST) {
    depth++;
    if (v.as.list->count == 0) break;
    v = v.as.list->items[0];
  }
  return depth;
}

TEST(BuiltinJsonRead, DeepNestingReads) {
  // At this depth a reader that used call stack for each level would risk running out of it.
  const int depth = 100000;
  EXPECT_EQ(list_depth(parse(std::string(depth, '['))), depth);
  EXPECT_EQ(list_depth(parse(std::string(depth, '[') + std::string(depth, ']'))), depth);

  std::string objects;
  // The innermost value is missing and reads as 0, so the walk below ends on a number after
  // exactly depth dicts.
  for (int i = 0; i < depth; i++) objects += "{\"a\":";
  Value v = parse(objects);
  int n = 0;
  while (v.tag == T_DICT && v.as.dict->count == 1) {
    n++;
    v = dict_get(v.as.dict, VESK_STR("a"))->value;
  }
  EXPECT_EQ(n, depth);
}

// ---- writing ----

TEST(BuiltinJsonWrite, NumberFormats) {
  // Whole numbers within the signed 64-bit range are written digit by digit, others with 15
  // significant digits. The two cases at the edge show it: -2^63 still fits, while 2^63 is one
  // above the largest value and gets an exponent. Negative zero and NaN lose their sign.
  const std::vector<std::pair<double, const char*>> cases = {
      {3, "3"},
      {0.5, "0.5"},
      {1e15, "1000000000000000"},
      {1e20, "1e+20"},
      {-0.0, "0"},
      {1.0 / 3, "0.333333333333333"},
      {-7, "-7"},
      {2.5, "2.5"},
      {9.2e18, "9200000000000000000"},
      {-9223372036854775808.0, "-9223372036854775808"},
      {9223372036854775808.0, "9.22337203685478e+18"},
      {INFINITY, "inf"},
      {-INFINITY, "-inf"},
      {NAN, "nan"},
      {-NAN, "nan"},
  };
  for (const auto& [x, want] : cases) EXPECT_EQ(stringify(vnum(x)), want) << x;
}

TEST(BuiltinJsonWrite, StringEscapes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a\nb", R"("a\nb")"},
      {"q\"b\\s", R"("q\"b\\s")"},
      {"\t\r\b\f", R"("\t\r\b\f")"},
      {"\x01\x1f", R"("\u0001\u001f")"},
      {"\x7f/\xC3\xA9 ", "\"\x7f/\xC3\xA9 \""},
      {"", R"("")"},
  };
  for (const auto& [s, want] : cases) EXPECT_EQ(stringify(vstr(str_dup(s.c_str()))), want);
}

TEST(BuiltinJsonWrite, ContainersAndOtherValues) {
  Dict* k = dict_new();
  dict_set(k, VESK_STR("k"), VESK_TRUE);
  EXPECT_EQ(stringify(vlist(make_list({vnum(1), vstr(VESK_STR("x")), vdict(k)}))), R"([1, "x", {"k": true}])");
  EXPECT_EQ(stringify(vlist(list_new())), "[]");
  EXPECT_EQ(stringify(vdict(dict_new())), "{}");
  // A module is written as the dict it wraps.
  EXPECT_EQ(stringify(vmodule(k)), R"({"k": true})");

  Class cls{};
  cls.name = "C";
  cls.methods = dict_new();
  Instance inst{};
  inst.cls = &cls;
  inst.fields = nullptr;
  Function fn{};
  fn.name = "f";
  Value builtin = vnull();
  builtin.tag = T_BUILTIN;
  builtin.as.builtin = bi_json_parse;
  // Kinds without a JSON form are written as null. The iterator has a null pointer, so the writer
  // must decide on its tag without looking at the object.
  const std::vector<Value> nulls = {vnull(), vobj(T_FUNCTION, &fn),     vobj(T_CLASS, &cls), vobj(T_INSTANCE, &inst),
                                    builtin, vobj(T_ITERATOR, nullptr), vobj(T_SUPER, &cls)};
  for (Value v : nulls) EXPECT_EQ(stringify(v), "null") << v.tag;
}

TEST(BuiltinJsonWrite, LongStringIsWrittenWhole) {
  std::string s(70000, 'w');
  EXPECT_EQ(stringify(vstr(str_dup(s.c_str()))), "\"" + s + "\"");
}

TEST(BuiltinJsonWrite, EveryByteRoundTrips) {
  // Zero is left out because it would end the string. The bytes from 0x80 up do not form valid
  // UTF-8 in this order, yet must come back unchanged.
  std::string all;
  for (int c = 1; c < 256; c++) all += (char)c;
  std::string json = stringify(vstr(str_dup(all.c_str())));
  // Without the cast, bytes from 0x80 up would be negative where char is signed and fail the
  // check.
  for (char c : json) EXPECT_GE((unsigned char)c, 0x20u);
  EXPECT_EQ(text_of(parse(json)), all);
}

TEST(BuiltinJsonWrite, SelfContainingValuesRaise) {
  // l is [1, l], which contains itself directly. d is {"x": [2, d]}, a cycle that passes through a
  // list, and it is tried as a module as well.
  List* l = list_new();
  list_append(l, vnum(1));
  list_append(l, vlist(l));
  Dict* d = dict_new();
  List* inner = make_list({vnum(2)});
  dict_set(d, VESK_STR("x"), vlist(inner));
  list_append(inner, vdict(d));
  for (Value v : {vlist(l), vdict(d), vmodule(d)}) {
    // Cleared for each value, so the 1 expected below comes from this write and not from the one
    // before.
    rt().exc.thrown = 0;
    std::string out;
    EXPECT_FALSE(json_write(out, v));
    EXPECT_EQ(rt().exc.thrown, 1);
    EXPECT_EQ(text_of(rt().exc.value), "json_stringify: a list or dict contains itself");
  }
  rt().exc.thrown = 0;
}

TEST(BuiltinJsonWrite, SharedPartsThatAreNoCycleAreWrittenEachTime) {
  // The cycle check may look only at the containers currently open. One that remembered each list
  // it had ever met would refuse the second [1].
  List* shared = make_list({vnum(1)});
  Dict* d = dict_new();
  dict_set(d, VESK_STR("a"), vlist(shared));
  EXPECT_EQ(stringify(vlist(make_list({vlist(shared), vlist(shared), vdict(d)}))), R"([[1], [1], {"a": [1]}])");
}

TEST(BuiltinJsonWrite, DeepNestingWrites) {
  const int depth = 100000;
  // This list is the first level, which is why the loop starts at 1 and adds depth - 1 more.
  Value v = vlist(list_new());
  for (int i = 1; i < depth; i++) v = vlist(make_list({v}));
  EXPECT_EQ(stringify(v), std::string(depth, '[') + std::string(depth, ']'));
}

// ---- builtins ----

TEST(BuiltinJson, ParseAndStringifyBuiltins) {
  Value text = vstr(VESK_STR("{\"n\": [1, 2.5, \"s\"]}"));
  rt().exc.thrown = 0;
  Value v = bi_json_parse(&text, 1, nullptr);
  EXPECT_EQ(rt().exc.thrown, 0);
  // The extra argument 9 must not change the output: the layout is the same as with one argument.
  Value pair[2] = {v, vnum(9)};
  EXPECT_EQ(text_of(bi_json_stringify(pair, 2, nullptr)), "{\"n\": [1, 2.5, \"s\"]}");

  // A dict read back has every entry; the order is the table's slot order.
  Value many = vstr(VESK_STR("{\"b\": 1, \"a\": 2, \"zz\": 3, \"c\": 4, \"d\": 5}"));
  Value d = bi_json_parse(&many, 1, nullptr);
  Value again = vstr(bi_json_stringify(&d, 1, nullptr).as.str);
  Value d2 = bi_json_parse(&again, 1, nullptr);
  ASSERT_EQ(d2.tag, T_DICT);
  EXPECT_EQ(d2.as.dict->count, 5);
  for (const char* key : {"a", "b", "c", "d", "zz"}) EXPECT_NE(dict_get(d2.as.dict, str_dup(key)), nullptr) << key;
}

TEST(BuiltinJson, UsageMessages) {
  Value args[2] = {vnum(1), vstr(VESK_STR("x"))};
  // In order: no argument, one that is not a string, and a string first but one argument too many.
  const std::vector<std::pair<int32_t, Value*>> parse_calls = {{0, args}, {1, args}, {2, args + 1}};
  for (const auto& [argc, at] : parse_calls) {
    rt().exc.thrown = 0;
    EXPECT_EQ(bi_json_parse(at, argc, nullptr).tag, T_NULL);
    EXPECT_EQ(rt().exc.thrown, 1);
    EXPECT_EQ(text_of(rt().exc.value), "json_parse(str)");
  }
  rt().exc.thrown = 0;
  EXPECT_EQ(bi_json_stringify(args, 0, nullptr).tag, T_NULL);
  EXPECT_EQ(rt().exc.thrown, 1);
  EXPECT_EQ(text_of(rt().exc.value), "json_stringify(val)");

  // The builtin must pass on the writer's failure as a null result with the exception raised, not
  // return the text written so far.
  List* l = list_new();
  list_append(l, vlist(l));
  Value cyclic = vlist(l);
  rt().exc.thrown = 0;
  EXPECT_EQ(bi_json_stringify(&cyclic, 1, nullptr).tag, T_NULL);
  EXPECT_EQ(rt().exc.thrown, 1);
  // Leaves no pending exception behind for tests that run later in the process.
  rt().exc.thrown = 0;
}

}  // namespace
