// String and list methods: results, edge cases and the messages of calls
// that no method accepts.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "methods/list_methods.h"
#include "methods/str_methods.h"
#include "runtime/dict.h"
#include "runtime/error.h"
#include "runtime/list.h"
#include "runtime/state.h"

namespace {

// Copies the text with str_dup, so the value stays valid when the caller passes c_str() of a local
// or temporary string.
Value S(const char* s) { return vstr(str_dup(s)); }

// Calls a string method the way most tests need it. The thrown flag is cleared first, so a flag
// set afterwards belongs to this call, but an old message may remain and means something only when
// thrown is 1. No arguments are passed as a null array, and args is held by value so that its
// storage lasts for the call.
Value call_str(const std::string& text, const char* name, std::vector<Value> args) {
  rt().exc.thrown = 0;
  return str_method(str_dup(text.c_str()), name, args.empty() ? nullptr : args.data(), (int32_t)args.size());
}

// The counterpart for lists. The list is passed on as it is and not copied, so a test can inspect
// the changes made by push, pop or reverse through its own pointer.
Value call_list(List* l, const char* name, std::vector<Value> args) {
  rt().exc.thrown = 0;
  return list_method(l, name, args.empty() ? nullptr : args.data(), (int32_t)args.size());
}

// Appends the values in order. A list or dict among them goes in by reference, so the caller's
// pointer and the element still name the same object.
List* make_list(std::vector<Value> items) {
  List* l = list_new();
  for (Value v : items) list_append(l, v);
  return l;
}

std::vector<std::string> strings_of(Value v) {
  std::vector<std::string> out;
  EXPECT_EQ(v.tag, T_LIST);
  // The EXPECT above records the failure but does not stop, so the function must leave here:
  // as.list means nothing under another tag.
  if (v.tag != T_LIST) return out;
  for (int32_t i = 0; i < v.as.list->count; i++) {
    Value e = v.as.list->items[i];
    EXPECT_EQ(e.tag, T_STRING);
    if (e.tag == T_STRING) out.push_back(e.as.str);
  }
  return out;
}

std::string text_of(Value v) {
  EXPECT_EQ(v.tag, T_STRING);
  // The placeholder lets the caller's comparison fail with a readable text, where reading as.str
  // of another kind of value would not be valid.
  return v.tag == T_STRING ? std::string(v.as.str) : std::string("<not a string>");
}

// ---- strings ----

struct TextCase {
  // One call with a text result: the receiver, the method name, its arguments and the text wanted.
  // Both the case and trim test and the fresh string test use it.
  std::string text;
  const char* name;
  std::vector<Value> args;
  std::string want;
};

TEST(StrMethods, CaseAndTrimProduceNewTexts) {
  // The text @[`{ holds the ASCII neighbours of the letter ranges, just before A, after Z, before
  // a and after z, so a range test that is off by one would change it. For trim, the cases with \v
  // and \f show that these two count as content, while space, tab, carriage return and newline are
  // removed at both ends.
  const std::vector<TextCase> cases = {
      {"Hello, World 42", "upper", {}, "HELLO, WORLD 42"},
      {"Hello, World 42", "lower", {}, "hello, world 42"},
      // Only ASCII letters change; both bytes of a UTF-8 letter stay.
      {"ab9\xC3\xA9Z", "upper", {}, "AB9\xC3\xA9Z"},
      {"AB9\xC3\x89z", "lower", {}, "ab9\xC3\x89z"},
      {"@[`{", "upper", {}, "@[`{"},
      {"@[`{", "lower", {}, "@[`{"},
      {"", "upper", {}, ""},
      {"abc", "upper", {vnum(1), S("x")}, "ABC"},  // arguments are ignored
      {" \t\r\n inner text \n\r\t ", "trim", {}, "inner text"},
      {" \t\r\n", "trim", {}, ""},
      {"", "trim", {}, ""},
      {"x", "trim", {}, "x"},
      {"  x", "trim", {}, "x"},
      {"x  ", "trim", {}, "x"},
      {"\vx ", "trim", {}, "\vx"},
      {" \fx\f ", "trim", {}, "\fx\f"},
      {"a \t b", "trim", {S("ignored")}, "a \t b"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name + std::string(" of '") + c.text + "'");
    std::string before = c.text;
    Value r = call_str(c.text, c.name, c.args);
    EXPECT_EQ(rt().exc.thrown, 0);
    EXPECT_EQ(text_of(r), c.want);
    EXPECT_EQ(c.text, before);
  }
}

TEST(StrMethods, EveryTextResultIsAFreshString) {
  const std::vector<TextCase> cases = {
      {"SAME", "upper", {}, "SAME"},
      {"same", "lower", {}, "same"},
      {"same", "trim", {}, "same"},
      {"same", "replace", {S(""), S("x")}, "same"},
      {"same", "replace", {S("zz"), S("x")}, "same"},
  };
  // The cases are those where the result has the same bytes as the receiver, so returning the
  // receiver itself would be tempting and would pass any check of the text alone.
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    const char* text = str_dup(c.text.c_str());
    // Calls str_method directly because the receiver's address is needed for the comparison below,
    // and call_str would hide it behind its own copy. The cast removes the const that the case
    // list puts on the arguments.
    Value r = str_method(text, c.name, (Value*)c.args.data(), (int32_t)c.args.size());
    ASSERT_EQ(r.tag, T_STRING);
    EXPECT_NE(r.as.str, text);
    EXPECT_EQ(std::string(r.as.str), c.want);
  }
}

TEST(StrMethods, LenCountsBytes) {
  const struct {
    std::string text;
    std::vector<Value> args;
    double want;
  } cases[] = {
      {"", {}, 0},
      {"abc", {}, 3},
      {"\xC3\xA9\xC3\xA9", {}, 4},
      {"abc", {S("x"), vnum(2)}, 3},
      {std::string(70000, 'q'), {}, 70000},
  };
  for (const auto& c : cases) {
    Value r = call_str(c.text, "len", c.args);
    // Reading as.num is valid only for a number, so a wrong tag ends the test here.
    ASSERT_EQ(r.tag, T_NUMBER);
    EXPECT_EQ(r.as.num, c.want);
  }
}

TEST(StrMethods, SearchPredicates) {
  // An empty argument matches in all three methods, even on an empty receiver. Matching is
  // case-sensitive, and an argument longer than the receiver gives false and no exception.
  const struct {
    const char* text;
    const char* name;
    const char* arg;
    bool want;
  } cases[] = {
      {"hello world", "contains", "o w", true},
      {"hello world", "contains", "World", false},
      {"hello", "contains", "hello!", false},
      {"hello", "contains", "", true},
      {"", "contains", "", true},
      {"", "contains", "a", false},
      {"hello", "starts_with", "he", true},
      {"hello", "starts_with", "hello", true},
      {"hello", "starts_with", "hello!", false},
      {"hello", "starts_with", "el", false},
      {"hello", "starts_with", "", true},
      {"", "starts_with", "", true},
      {"", "starts_with", "a", false},
      // Prefixes and suffixes of 8 bytes and fewer are compared byte by
      // byte, longer ones as a block: both sides of the boundary, a
      // difference in the last byte.
      {"abcdefghij", "starts_with", "abcdefgh", true},
      {"abcdefghij", "starts_with", "abcdefgX", false},
      {"abcdefghij", "starts_with", "abcdefghi", true},
      {"abcdefghij", "starts_with", "abcdefghX", false},
      {"abcdefghij", "ends_with", "cdefghij", true},
      {"abcdefghij", "ends_with", "cdefghiX", false},
      {"abcdefghij", "ends_with", "bcdefghij", true},
      {"abcdefghij", "ends_with", "bcdefghiX", false},
      {"hello", "ends_with", "llo", true},
      {"hello", "ends_with", "hello", true},
      {"hello", "ends_with", "xhello", false},
      {"hello", "ends_with", "hell", false},
      {"hello", "ends_with", "", true},
      {"", "ends_with", "", true},
      {"", "ends_with", "o", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "('" + c.text + "', '" + c.arg + "')");
    Value r = call_str(c.text, c.name, {S(c.arg)});
    EXPECT_EQ(rt().exc.thrown, 0);
    ASSERT_EQ(r.tag, T_BOOL);
    EXPECT_EQ(vbool_of(r), c.want);
  }
}

// The bytes before a receiver (its head) must never take part in a match.
TEST(StrMethods, EndsWithLongerArgumentLooksNoFurtherBack) {
  // The argument is one byte longer than the receiver. Lining up their ends without comparing
  // lengths would start one byte before the text, at offset 2 - 3 = -1.
  const char* text = str_dup("ab");
  rt().exc.thrown = 0;
  Value arg = S("xab");
  Value r = str_method(text, "ends_with", &arg, 1);
  ASSERT_EQ(r.tag, T_BOOL);
  EXPECT_FALSE(vbool_of(r));
  arg = S("ab");
  // With equal lengths the comparison starts at offset 0, the furthest back that a suffix may
  // reach.
  EXPECT_TRUE(vbool_of(str_method(text, "ends_with", &arg, 1)));
}

TEST(StrMethods, IndexGivesFirstByteOffsetOrMinusOne) {
  // Offsets count bytes, so y comes at 3 in a text where x is followed by a two-byte letter. An
  // empty argument is found at 0, even in an empty text.
  const struct {
    const char* text;
    const char* arg;
    double want;
  } cases[] = {
      {"banana", "an", 1}, {"banana", "a", 1}, {"banana", "banana", 0}, {"banana", "nab", -1}, {"banana", "", 0},
      {"", "", 0},         {"", "a", -1},      {"ab", "abc", -1},       {"aab", "ab", 1},      {"x\xC3\xA9y", "y", 3},
      {"Abc", "a", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("'") + c.text + "'.index('" + c.arg + "')");
    Value r = call_str(c.text, "index", {S(c.arg)});
    ASSERT_EQ(r.tag, T_NUMBER);
    EXPECT_EQ(r.as.num, c.want);
  }
}

TEST(StrMethods, ReplaceTakesOccurrencesFromTheLeftWithoutOverlap) {
  // In aaa the pattern aa matches at 0, the search resumes at 2 and the single a left over is
  // copied, which gives ba. An empty pattern leaves the text unchanged instead of matching between
  // the characters.
  const struct {
    const char* text;
    const char* pat;
    const char* rep;
    const char* want;
  } cases[] = {
      {"aaa", "aa", "b", "ba"},
      {"aaaa", "aa", "b", "bb"},
      {"abc", "", "x", "abc"},
      {"", "", "x", ""},
      {"", "a", "x", ""},
      {"a.b.c", ".", "--", "a--b--c"},
      {"xxabxxab", "ab", "", "xxxx"},
      {"abc", "abc", "", ""},
      {"abc", "abcd", "x", "abc"},
      {"aaa", "a", "aa", "aaaaaa"},  // the replacement is not searched again
      {"one two", "two", "three", "one three"},
      {"Aa", "a", "b", "Ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("'") + c.text + "'.replace('" + c.pat + "', '" + c.rep + "')");
    Value r = call_str(c.text, "replace", {S(c.pat), S(c.rep)});
    EXPECT_EQ(rt().exc.thrown, 0);
    EXPECT_EQ(text_of(r), c.want);
  }
}

TEST(StrMethods, ReplaceOnLongTextsGrowsAndShrinksExactly) {
  // 20000 occurrences each growing by 299 bytes: the result needs a block
  // larger than an arena chunk.
  std::string text;
  // This makes 40000 bytes. Each b becomes 300 bytes and each a stays, so the result has 20000 *
  // 301 = 6020000 bytes.
  for (int i = 0; i < 20000; i++) text += "ab";
  std::string rep(300, 'r');
  Value grown = call_str(text, "replace", {S("b"), S(rep.c_str())});
  std::string want;
  for (int i = 0; i < 20000; i++) want += "a" + rep;
  EXPECT_EQ(text_of(grown), want);

  // The opposite extreme: 262144 matches, each replaced by nothing, leave an empty text.
  Value shrunk = call_str(std::string(1 << 18, 'z'), "replace", {S("z"), S("")});
  EXPECT_EQ(text_of(shrunk), "");

  // An odd length checks the tail: 100001 letters make 50000 pairs and one q that no match covers.
  Value same = call_str(std::string(100001, 'q'), "replace", {S("qq"), S("w")});
  EXPECT_EQ(text_of(same), std::string(50000, 'w') + "q");
}

TEST(StrMethods, SplitPieces) {
  // With a separator that is not empty, n matches give n + 1 pieces, so an empty text gives one
  // empty piece and a separator at either end gives an empty piece there. An empty separator cuts
  // between bytes, which divides a two-byte letter in two, and on an empty text it gives no pieces
  // at all.
  const struct {
    const char* text;
    const char* sep;
    std::vector<std::string> want;
  } cases[] = {
      {"a,b,c", ",", {"a", "b", "c"}},
      {"a,,b", ",", {"a", "", "b"}},
      {",a,", ",", {"", "a", ""}},
      {",", ",", {"", ""}},
      {"", ",", {""}},
      {"abc", ",", {"abc"}},
      {"abc", "abcd", {"abc"}},
      {"a::b::c", "::", {"a", "b", "c"}},
      {"aaa", "aa", {"", "a"}},
      {"abc", "", {"a", "b", "c"}},
      {"\xC3\xA9", "", {"\xC3", "\xA9"}},
      {"", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("'") + c.text + "'.split('" + c.sep + "')");
    Value r = call_str(c.text, "split", {S(c.sep)});
    EXPECT_EQ(rt().exc.thrown, 0);
    EXPECT_EQ(strings_of(r), c.want);
  }
}

TEST(StrMethods, SplitManyPiecesGrowsTheList) {
  std::string text(1000, 'x');
  // One piece for each of the 1000 bytes, enough to make the result list grow many times from a
  // small start.
  std::vector<std::string> bytes = strings_of(call_str(text, "split", {S("")}));
  EXPECT_EQ(bytes, std::vector<std::string>(1000, "x"));

  std::string csv;
  for (int i = 0; i < 500; i++) csv += std::to_string(i) + ",";
  std::vector<std::string> pieces = strings_of(call_str(csv, "split", {S(",")}));
  // The text ends in a comma, so 500 numbers give 501 pieces, the last of them empty.
  ASSERT_EQ(pieces.size(), 501u);
  for (int i = 0; i < 500; i++) EXPECT_EQ(pieces[i], std::to_string(i));
  EXPECT_EQ(pieces[500], "");
}

TEST(StrMethods, CallsNoMethodAcceptsNameTheCalledName) {
  // A known name with the wrong number or type of arguments is treated like an unknown name: null,
  // the thrown flag and the same message. Names are case-sensitive, so Upper is unknown, and the
  // empty name is reported between empty quotes.
  const struct {
    const char* name;
    std::vector<Value> args;
  } cases[] = {
      {"contains", {}},
      {"contains", {vnum(1)}},
      {"contains", {S("a"), S("b")}},
      {"starts_with", {vnull()}},
      {"ends_with", {}},
      {"replace", {S("a")}},
      {"replace", {S("a"), vnum(1)}},
      {"replace", {vnum(1), S("a")}},
      {"replace", {S("a"), S("b"), S("c")}},
      {"split", {}},
      {"split", {vbool(true)}},
      {"index", {S("a"), S("a")}},
      {"index", {vlist(list_new())}},
      {"reversed", {}},
      {"Upper", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value r = call_str("banana", c.name, c.args);
    EXPECT_EQ(rt().exc.thrown, 1);
    EXPECT_EQ(r.tag, T_NULL);
    EXPECT_EQ(std::string(rt().exc.message), "String has no method '" + std::string(c.name) + "'");
  }
  // The runtime state is shared by the whole program, so the flag from the last case is cleared
  // before other tests run.
  rt().exc.thrown = 0;
}

// An attribute read passes no argument array at all.
TEST(StrMethods, AttributeReadsWithoutArguments) {
  rt().exc.thrown = 0;
  Value len = str_method(VESK_STR("four"), "len", nullptr, 0);
  ASSERT_EQ(len.tag, T_NUMBER);
  EXPECT_EQ(len.as.num, 4);
  EXPECT_EQ(text_of(str_method(VESK_STR("four"), "upper", nullptr, 0)), "FOUR");
  EXPECT_EQ(rt().exc.thrown, 0);

  // Without an argument contains has nothing to look for, so reading it as an attribute fails like
  // a call with the wrong argument count, and the null array must not be read.
  Value missing = str_method(VESK_STR("four"), "contains", nullptr, 0);
  EXPECT_EQ(missing.tag, T_NULL);
  EXPECT_EQ(rt().exc.thrown, 1);
  EXPECT_STREQ(rt().exc.message, "String has no method 'contains'");
  rt().exc.thrown = 0;
}

// ---- lists ----

std::vector<double> numbers_of(List* l) {
  // Copies the numbers out in order so that a whole list can be compared at once. A wrong tag is
  // recorded as a failure without stopping the loop.
  std::vector<double> out;
  for (int32_t i = 0; i < l->count; i++) {
    EXPECT_EQ(l->items[i].tag, T_NUMBER);
    out.push_back(l->items[i].as.num);
  }
  return out;
}

// Gives the list 0, 1, ..., n - 1, in which each element equals its index, so a misplaced element
// is easy to spot.
List* numbers(int n) {
  List* l = list_new();
  for (int i = 0; i < n; i++) list_append(l, vnum(i));
  return l;
}

TEST(ListMethods, LenAndPush) {
  List* l = numbers(3);
  Value n = call_list(l, "len", {S("ignored")});
  ASSERT_EQ(n.tag, T_NUMBER);
  EXPECT_EQ(n.as.num, 3);

  List* inner = make_list({vnum(1)});
  EXPECT_EQ(call_list(l, "push", {vlist(inner)}).tag, T_NULL);
  EXPECT_EQ(rt().exc.thrown, 0);
  ASSERT_EQ(l->count, 4);
  // The pushed list is shared, not copied.
  list_append(inner, vnum(2));
  // The append went through inner, yet it shows in the outer list: the address is the same and the
  // count there is 2.
  EXPECT_EQ(l->items[3].as.list, inner);
  EXPECT_EQ(l->items[3].as.list->count, 2);
}

TEST(ListMethods, PushPastCapacityDoublesAndKeepsOrder) {
  List* l = numbers(8);
  // Eight elements fill the list exactly, so the next push is the one that must grow it. If the
  // starting capacity changed, the check for 16 below would no longer test doubling.
  ASSERT_EQ(l->capacity, 8);
  call_list(l, "push", {vnum(8)});
  EXPECT_EQ(l->capacity, 16);
  EXPECT_EQ(numbers_of(l), (std::vector<double>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
  for (int i = 9; i < 100; i++) call_list(l, "push", {vnum(i)});
  EXPECT_EQ(l->count, 100);
  for (int i = 0; i < 100; i++) EXPECT_EQ(l->items[i].as.num, i);
}

TEST(ListMethods, PopTakesTheLastElement) {
  List* l = make_list({S("a"), vnum(7)});
  // Remembered to show that popping lowers the count and leaves the capacity as it was, even when
  // the list becomes empty.
  const int32_t capacity = l->capacity;
  Value last = call_list(l, "pop", {vnum(99)});  // arguments are ignored
  ASSERT_EQ(last.tag, T_NUMBER);
  EXPECT_EQ(last.as.num, 7);
  Value first = call_list(l, "pop", {});
  EXPECT_EQ(text_of(first), "a");
  EXPECT_EQ(l->count, 0);
  EXPECT_EQ(l->capacity, capacity);
  EXPECT_EQ(rt().exc.thrown, 0);

  // On an empty list pop raises an exception and returns null, and the count must stay 0 and not
  // drop to -1.
  Value none = call_list(l, "pop", {});
  EXPECT_EQ(none.tag, T_NULL);
  EXPECT_EQ(rt().exc.thrown, 1);
  EXPECT_STREQ(rt().exc.message, "pop from empty list");
  EXPECT_EQ(l->count, 0);
  rt().exc.thrown = 0;
}

TEST(ListMethods, ReverseInPlaceReturnsNull) {
  // Both even and odd lengths are tried, since an odd list has a middle element that stays where
  // it is, as 1 does in 0, 1, 2. The empty list must pass through unharmed.
  const struct {
    int n;
    std::vector<double> want;
  } cases[] = {
      {0, {}}, {1, {0}}, {2, {1, 0}}, {3, {2, 1, 0}}, {4, {3, 2, 1, 0}}, {5, {4, 3, 2, 1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    List* l = numbers(c.n);
    // The address of the element array is kept to prove that the elements were swapped inside it
    // and not written to a new one.
    Value* items = l->items;
    Value holder = vlist(l);  // a second reference sees the change
    Value r = call_list(l, "reverse", {S("ignored")});
    EXPECT_EQ(r.tag, T_NULL);
    EXPECT_EQ(l->items, items);
    EXPECT_EQ(numbers_of(holder.as.list), c.want);
  }
}

TEST(ListMethods, ContainsUsesValueEquality) {
  Dict* d = dict_new();
  dict_set(d, VESK_STR("k"), vnum(1));
  Dict* twin = dict_new();
  dict_set(twin, VESK_STR("k"), vnum(1));
  std::string hello = "hello";  // equal bytes, different storage
  List* l = make_list(
      {vnum(0), vnull(), S("hello"), vlist(make_list({vnum(1), vlist(make_list({vnum(2)}))})), vdict(d), vnum(NAN)});
  // Lists are equal when their elements are, at any depth tried here, but a dict equals only
  // itself, so the twin with the same contents is not found. Numbers follow floating-point
  // equality: -0.0 finds the 0, and NaN is not found although the list holds one.
  const struct {
    const char* what;
    Value needle;
    bool want;
  } cases[] = {
      {"equal text", S(hello.c_str()), true},
      {"other text", S("hell"), false},
      {"equal nested list", vlist(make_list({vnum(1), vlist(make_list({vnum(2)}))})), true},
      {"different nested list", vlist(make_list({vnum(1), vlist(make_list({vnum(3)}))})), false},
      {"same dict", vdict(d), true},
      {"dict with same contents", vdict(twin), false},
      {"negative zero", vnum(-0.0), true},
      {"null", vnull(), true},
      {"false is not null", vbool(false), false},
      {"NaN", vnum(NAN), false},
      {"number is not its text", S("0"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Value r = call_list(l, "contains", {c.needle});
    ASSERT_EQ(r.tag, T_BOOL);
    EXPECT_EQ(vbool_of(r), c.want);
  }
  // An empty list has no element to match, so even null is not found, and the answer is still a
  // bool.
  Value empty = call_list(list_new(), "contains", {vnull()});
  ASSERT_EQ(empty.tag, T_BOOL);
  EXPECT_FALSE(vbool_of(empty));
}

TEST(ListMethods, JoinUsesDisplayTexts) {
  Dict* d = dict_new();
  dict_set(d, VESK_STR("a"), vnum(1));
  // Strings appear without quotes, both at the top level and inside a nested list, while the keys
  // of a displayed dict have them. Separators go between elements only, so three empty strings
  // joined by a comma give two commas. One third is shown with 15 digits.
  const struct {
    const char* what;
    std::vector<Value> items;
    const char* sep;
    std::string want;
  } cases[] = {
      {"mixed scalars", {vnum(1), vnum(2.5), S("x")}, ", ", "1, 2.5, x"},
      {"empty list", {}, ", ", ""},
      {"one element", {S("solo")}, "--", "solo"},
      {"empty separator", {S("a"), vnum(10), S("b")}, "", "a10b"},
      {"null and bools", {vnull(), vbool(true), vbool(false)}, "|", "null|true|false"},
      {"nested list", {vnum(1), vlist(make_list({vnum(2), S("a")}))}, " ", "1 [2, a]"},
      {"dict", {vdict(d)}, ",", "{\"a\": 1}"},
      {"empty strings", {S(""), S(""), S("")}, ",", ",,"},
      {"numbers", {vnum(1e20), vnum(-7), vnum(1.0 / 3)}, ";", "1e+20;-7;0.333333333333333"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Value r = call_list(make_list(c.items), "join", {S(c.sep)});
    EXPECT_EQ(rt().exc.thrown, 0);
    EXPECT_EQ(text_of(r), c.want);
  }
}

TEST(ListMethods, JoinKeepsEveryElementWhole) {
  // 300 elements of 100 bytes each, and one string longer than any display buffer.
  List* l = list_new();
  std::vector<std::string> texts;
  // The index in front and the changing letter make each text different, so a swapped, repeated or
  // shortened element would show in the comparison.
  for (int i = 0; i < 300; i++) texts.push_back(std::to_string(i) + std::string(100, (char)('a' + i % 26)));
  texts.push_back(std::string(10000, 'L'));
  for (const std::string& t : texts) list_append(l, S(t.c_str()));
  std::string want;
  // The separator goes before each text but the first, which matches a join that puts none at the
  // ends.
  for (size_t i = 0; i < texts.size(); i++) want += (i ? "<>" : "") + texts[i];

  Value r = call_list(l, "join", {S("<>")});
  EXPECT_EQ(text_of(r), want);
  EXPECT_EQ(l->count, 301);
}

TEST(ListMethods, JoinKeepsTheDisplayCapsOfNestedContainers) {
  // The same 300 bytes would be joined whole as a direct element. Here they sit one level down,
  // where the list around them is turned into its display text and the cap applies.
  std::string big(300, 'b');
  List* nested = make_list({S(big.c_str())});
  Value r = call_list(make_list({S("x"), vlist(nested)}), "join", {S(" ")});
  // Inside a displayed list an element shows at most 255 bytes.
  EXPECT_EQ(text_of(r), "x [" + std::string(255, 'b') + "]");
}

TEST(ListMethods, JoinResultIsAFreshString) {
  const char* solo = "solo";
  Value r = call_list(make_list({S(solo)}), "join", {S(",")});
  ASSERT_EQ(r.tag, T_STRING);
  EXPECT_NE(r.as.str, solo);
  EXPECT_STREQ(r.as.str, "solo");
}

TEST(ListMethods, CallsNoMethodAcceptsNameTheCalledName) {
  // The methods push, contains and join insist on their exact argument count, and join also on a
  // string, unlike len, pop and reverse, which ignore extra arguments in the tests above. A string
  // method such as upper is unknown to a list.
  const struct {
    const char* name;
    std::vector<Value> args;
  } cases[] = {
      {"push", {}},
      {"push", {vnum(1), vnum(2)}},
      {"contains", {}},
      {"contains", {vnum(1), vnum(1)}},
      {"join", {}},
      {"join", {vnum(1)}},
      {"join", {S(","), S(",")}},
      {"map", {}},
      {"Len", {}},
      {"upper", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    List* l = numbers(2);
    Value r = call_list(l, c.name, c.args);
    EXPECT_EQ(rt().exc.thrown, 1);
    EXPECT_EQ(r.tag, T_NULL);
    EXPECT_EQ(std::string(rt().exc.message), "List has no method '" + std::string(c.name) + "'");
    // A rejected call must leave the list as it was; a push with two arguments, for instance, may
    // not append the first before it fails.
    EXPECT_EQ(numbers_of(l), (std::vector<double>{0, 1}));
  }
  rt().exc.thrown = 0;
}

}  // namespace
