// The bytecode loader: what it accepts beyond strict JSON, what it stores,
// and the exact line of every fatal syntax error.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "bytecode/loader.h"
#include "runtime/display.h"
#include "runtime/error.h"
#include "runtime/text.h"

namespace {

// The result of one load call. The rest field points into the text handed to load, so it may be
// read only while that text lives: a test that looks at rest keeps its text in a named string,
// while the others can pass a temporary and use just code and count.
struct Loaded {
  Instr* code;
  int32_t count;
  const char* rest;  // the cursor after the array
};

// Hands the loader the address of a local cursor, which the loader moves forward, and returns
// where it stopped as rest. The text ends in the NUL byte that c_str guarantees, and the cases for
// truncated input further down expect the loader to report that byte as the character it found.
Loaded load(const std::string& text) {
  // The loader keeps no pointer into the text, so a temporary is fine.
  const char* cursor = text.c_str();
  Loaded l;
  l.code = jp_load_code(&cursor, &l.count);
  l.rest = cursor;
  return l;
}

// The display text may lie in buf, a local array, so returning a std::string copies it out before
// the array goes away.
std::string show(Value v) {
  char buf[256];
  return vesk_display(buf, sizeof buf, v);
}

// One line per instruction: the opcode and the operand fields it set.
std::string summary(const Loaded& l) {
  // Fields that are zero or null leave no trace here, so an expected text of plain JUMP also
  // states that arg_int is 0. For example, FOR_ITER with the operand -0.5 truncates to 0 and
  // appears as FOR_ITER with nothing after it.
  std::string out;
  for (int32_t i = 0; i < l.count; i++) {
    const Instr& in = l.code[i];
    // The cold part is dereferenced without a null test, so the tests rely on the loader giving
    // one to each instruction, even to the NOP that comes from an empty object.
    const InstrCold& cold = *in.cold;
    const bool is_try = in.op == SETUP_TRY;  // its arg_int is the catch target
    if (i) out += " | ";
    out += opcode_name(in.op);
    if (in.op == LOAD_CONST) out += std::string(":") + vesk_type_name(in.constant.tag) + ":" + show(in.constant);
    // A null pointer adds nothing, but an empty string still adds its colon. That is how LOAD_NAME
    // without an operand shows up as "LOAD_NAME:" and can be told apart from an instruction that
    // has no name at all.
    if (cold.arg_str) out += std::string(":") + cold.arg_str;
    if (in.arg_int && !is_try) out += ":" + std::to_string(in.arg_int);
    if (cold.method) out += std::string(":method=") + cold.method;
    if (in.argc) out += ":argc=" + std::to_string(in.argc);
    // The catch target is printed here and not with the other integers, so that it gets its own
    // label and follows argc.
    if (in.arg_int && is_try) out += ":catch=" + std::to_string(in.arg_int);
    if (in.op == SETUP_TRY && cold.err_var) out += std::string(":var=") + cold.err_var;
    if (in.op == IMPORT && cold.path) out += std::string(":path=") + cold.path;
    if (in.op == IMPORT && cold.alias) out += std::string(":alias=") + cold.alias;
  }
  return out;
}

// Shared by two tests that fill it differently. In AcceptsTheLenientForms text is a whole program,
// whereas ConstantKinds gives just the operand object of one LOAD_CONST and leaves the opcode out
// of want.
struct LoadCase {
  const char* what;
  std::string text;
  std::string want;
};

TEST(Loader, AcceptsTheLenientForms) {
  // The order of op and arg decides the outcome. An arg of 3 ahead of op JUMP is lost, but after
  // JUMP it is stored and survives a change to JUMP_IF_FALSE. Integer operands truncate, so -2.5
  // gives -2, and they saturate at the 32-bit limits, so 3e9 gives 2147483647, while nan gives 0.
  // Where a string stands in place of a number, the operand is 0 and the string is then read as
  // the name of the next member, which is skipped.
  const std::vector<LoadCase> cases = {
      {"empty array", "[]", ""},
      {"empty array with whitespace", " \t\r\n[ \n\t\r ]", ""},
      {"empty object is a NOP", "[{}]", "NOP"},
      {"no comma between objects, comma before ]", "[{\"op\":\"POP\"}{\"op\":\"DUP\"},]", "POP | DUP"},
      {"no commas between members", "[{\"op\":\"LOAD_NAME\" \"arg\":\"x\" \"z\":[1 2 3]}]", "LOAD_NAME:x"},
      {"comma after the last member", "[{\"op\":\"POP\",}]", "POP"},
      {"arg before op is lost", "[{\"arg\":3,\"op\":\"JUMP\"}]", "JUMP"},
      {"a later op keeps the operand", "[{\"op\":\"JUMP\",\"arg\":3,\"op\":\"JUMP_IF_FALSE\"}]", "JUMP_IF_FALSE:3"},
      {"numbers truncate toward zero",
       "[{\"op\":\"JUMP\",\"arg\":3.9},{\"op\":\"JUMP\",\"arg\":-2.5},{\"op\":\"FOR_ITER\",\"arg\":-0.5}]",
       "JUMP:3 | JUMP:-2 | FOR_ITER"},
      {"numbers as strtod reads them",
       "[{\"op\":\"JUMP\",\"arg\":0x10},{\"op\":\"LINE\",\"arg\":+7},{\"op\":\"MAKE_LIST\",\"arg\":2e1}]",
       "JUMP:16 | LINE:7 | MAKE_LIST:20"},
      {"numbers beyond 32 bits",
       "[{\"op\":\"CALL\",\"arg\":3e9},{\"op\":\"CALL\",\"arg\":-3e9},{\"op\":\"CALL\",\"arg\":nan}]",
       "CALL:2147483647 | CALL:-2147483648 | CALL"},
      {"a missing number reads as 0", "[{\"op\":\"JUMP\",\"arg\":\"x\":5}]", "JUMP"},
      {"other members are skipped with nested values",
       "[{\"line\":{\"a\":[1,{\"b\":null}] \"c\":\"x\"},\"op\":\"POP\",\"k\":[true,false,[],{}]}]", "POP"},
      {"the arg of an opcode without one is skipped",
       "[{\"op\":\"POP\",\"arg\":{\"k\":[1,[2,{\"q\":\"}\"}]]}},{\"arg\":[1],\"x\":-1.5e3}]", "POP | NOP"},
      {"a missing name reads as empty", "[{\"op\":\"LOAD_NAME\"},{\"op\":\"BINARY_OP\"}]", "LOAD_NAME: | BINARY_OP:"},
      {"operand objects, members in any order, others skipped",
       "[{\"op\":\"METHOD_CALL\",\"arg\":{\"argc\":2 \"x\":{\"y\":[]} \"method\":\"push\"}},"
       "{\"op\":\"SETUP_TRY\",\"arg\":{\"err_var\":\"e\",\"catch_ip\":7.8}},"
       "{\"op\":\"IMPORT\",\"arg\":{\"path\":\"m.vsk\",\"alias\":null}},"
       "{\"op\":\"IMPORT\",\"arg\":{\"alias\":\"mm\",\"path\":\"m.vsk\"}}]",
       "METHOD_CALL:method=push:argc=2 | SETUP_TRY:catch=7:var=e | IMPORT:path=m.vsk | "
       "IMPORT:path=m.vsk:alias=mm"},
      {"names are case-sensitive only for op; members of other case are skipped", "[{\"Op\":\"POP\",\"op\":\"DUP\"}]",
       "DUP"},
      // Names are read in place unless escaped or long; either way the same.
      {"escaped member, opcode and operand names",
       "[{\"o\\p\":\"LOAD\\_NAME\",\"\\arg\":\"x\"},{\"op\":\"METHOD_CALL\",\"arg\":{\"\\argc\":1,\"method\":\"m\"}}]",
       "LOAD_NAME:x | METHOD_CALL:method=m:argc=1"},
      {"member names of 31, 32 and more characters are skipped",
       "[{\"op\":\"POP\",\"abcdefghijklmnopqrstuvwxyz01234\":1,\"abcdefghijklmnopqrstuvwxyz012345\":2,"
       "\"abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz\":{\"op\":\"DUP\"}}]",
       "POP"},
      {"an op after the operand, naming another opcode, drops what the operand gave",
       "[{\"op\":\"IMPORT\",\"arg\":{\"path\":\"m.vsk\"},\"op\":\"SETUP_TRY\"},"
       "{\"op\":\"IMPORT\",\"arg\":{\"path\":\"m.vsk\"},\"op\":\"SETUP_TRY\",\"arg\":{\"catch_ip\":2}},"
       "{\"op\":\"SETUP_TRY\",\"arg\":{\"err_var\":\"e\"},\"op\":\"IMPORT\",\"arg\":{\"alias\":\"a\"}}]",
       "SETUP_TRY | SETUP_TRY:catch=2 | IMPORT:alias=a"},
      {"names of any length", "[{\"op\":\"LOAD_NAME\",\"arg\":\"" + std::string(70, 'n') + "\"}]",
       "LOAD_NAME:" + std::string(70, 'n')},
  };
  for (const LoadCase& c : cases) EXPECT_EQ(summary(load(c.text)), c.want) << c.what;
}

TEST(Loader, OneCopyOfEachNameAndStringConstant) {
  // The name total arrives as a name operand, a string constant and a method name, with near
  // misses between them: a prefix, a single letter and a text with a tab inside. Sharing must join
  // the equal ones and keep the others apart.
  Loaded l = load(
      "[{\"op\":\"LOAD_NAME\",\"arg\":\"total\"},{\"op\":\"STORE_NAME\",\"arg\":\"tot\\u0061l\"},"
      "{\"op\":\"LOAD_CONST\",\"arg\":{\"k\":\"s\",\"v\":\"total\"}},"
      "{\"op\":\"METHOD_CALL\",\"arg\":{\"method\":\"total\",\"argc\":0}},"
      "{\"op\":\"LOAD_NAME\",\"arg\":\"tota\"},{\"op\":\"LOAD_NAME\",\"arg\":\"t\"},"
      "{\"op\":\"LOAD_NAME\",\"arg\":\"to\\tal\"},{\"op\":\"LOAD_NAME\",\"arg\":\"total\"}]");
  // Stops the test on a wrong count, because the checks below index the array up to 7.
  ASSERT_EQ(l.count, 8);
  const char* total = l.code[0].cold->arg_str;
  EXPECT_STREQ(total, "total");
  EXPECT_EQ(vesk_strlen(total), 5u);
  EXPECT_EQ(l.code[0].cold->hash, vesk_hash("total"));
  EXPECT_STREQ(l.code[1].cold->arg_str, "totu0061l");  // \u is not an escape the loader decodes
  // EXPECT_EQ on two char pointers compares addresses, which is the point here: the constant must
  // be the very same copy as the name. EXPECT_STREQ would also pass for two separate copies with
  // equal bytes.
  EXPECT_EQ(l.code[2].constant.as.str, total);
  EXPECT_EQ(l.code[3].cold->method, total);
  EXPECT_STREQ(l.code[4].cold->arg_str, "tota");
  // A one-byte name must be the string that vesk_one_byte_string returns for that byte, not a copy
  // of its own.
  EXPECT_EQ(l.code[5].cold->arg_str, vesk_one_byte_string('t'));
  EXPECT_STREQ(l.code[6].cold->arg_str, "to\tal");
  EXPECT_EQ(l.code[7].cold->arg_str, total);
}

TEST(Loader, StopsJustAfterTheClosingBracket) {
  // Kept in a named variable because l.rest points into it and is read after load returns.
  const std::string text = "[{\"op\":\"POP\"}] ]] not examined {";
  Loaded l = load(text);
  EXPECT_EQ(l.count, 1);
  // The space after the bracket is still there, so the loader does not skip whitespace once the
  // array is closed. The stray brackets and the open brace would be syntax errors if it read on.
  EXPECT_STREQ(l.rest, " ]] not examined {");
}

TEST(Loader, ConstantKinds) {
  // The first member gives the kind and the second the value, whatever the members are called: x
  // and y work as well as k and v. An unlisted kind such as weird yields null and takes no value
  // member after it. The kind is compared after its escapes are decoded, so an escaped s still
  // means a string.
  const std::vector<LoadCase> cases = {
      {"null alone", "{\"k\":\"null\"}", "null:null"},
      {"string with an escaped quote, any member names", "{\"x\":\"s\",\"y\":\"a\\\"b\"}", "string:a\"b"},
      {"number", "{\"k\":\"n\",\"v\":1e3}", "number:1000"},
      {"negative fraction", "{\"k\":\"n\",\"v\":-0.25}", "number:-0.25"},
      {"true", "{\"k\":\"b\",\"v\":true}", "bool:true"},
      {"false", "{\"k\":\"b\",\"v\": false }", "bool:false"},
      {"unlisted kind alone", "{\"k\":\"weird\"}", "null:null"},
      {"whitespace everywhere", "{ \"k\" : \"s\" , \"v\" : \"x\" }", "string:x"},
      {"escaped unlisted kind alone", "{\"k\":\"\\q\"}", "null:null"},
      {"escaped kind of a known letter", "{\"k\":\"\\s\",\"v\":\"y\"}", "string:y"},
  };
  for (const LoadCase& c : cases) {
    Loaded l = load("[{\"op\":\"LOAD_CONST\",\"arg\":" + c.text + "}]");
    ASSERT_EQ(l.count, 1) << c.what;
    EXPECT_EQ(summary(l), "LOAD_CONST:" + c.want) << c.what;
    EXPECT_EQ(l.code[0].constant.extra, 0u) << c.what;
  }
  Loaded s = load("[{\"op\":\"LOAD_CONST\",\"arg\":{\"k\":\"s\",\"v\":\"a\\\"b\"}}]");
  // Measures the stored string itself and not its display text: the four characters between the
  // quotes decode to three bytes.
  EXPECT_EQ(strlen(s.code[0].constant.as.str), 3u);
}

TEST(Loader, StringEscapes) {
  struct Case {
    const char* raw;  // between the quotes
    std::string want;
  };
  const std::vector<Case> cases = {
      {"\\u0041", "u0041"},
      {"a\\tb", "a\tb"},
      {"\\n\\r", "\n\r"},
      {"\\\\ \\/ \\\"", "\\ / \""},
      {"\\b\\f\\x", "bfx"},
      {"caf\xc3\xa9 \x01\x7f", "caf\xc3\xa9 \x01\x7f"},
      {"", ""},
  };
  for (const Case& c : cases) {
    // The leading blanks check that whitespace before the opening quote is skipped, and the word
    // straight after the closing quote shows exactly where the cursor stops.
    std::string text = std::string("  \"") + c.raw + "\"rest";
    const char* cursor = text.c_str();
    EXPECT_EQ(std::string(jp_read_str(&cursor)), c.want) << c.raw;
    EXPECT_STREQ(cursor, "rest") << c.raw;
  }
}

TEST(Loader, StringsOfAnyLengthLoadWhole) {
  // Three lengths around 8200 and one far above it, so that a limit near that size would show as a
  // cut or shifted text.
  for (size_t n : {8199, 8200, 8201, 100000}) {
    std::string body(n, 'x');
    // A marker in the middle exposes bytes that were moved or repeated, which a run of equal
    // letters would hide.
    body[n / 2] = 'y';
    Loaded l = load("[{\"op\":\"LOAD_CONST\",\"arg\":{\"k\":\"s\",\"v\":\"" + body + "\"}},{\"op\":\"POP\"}]");
    // Finding the POP as a second instruction proves that the cursor left the long string at its
    // closing quote.
    ASSERT_EQ(l.count, 2);
    EXPECT_EQ(std::string(l.code[0].constant.as.str), body) << n;
  }
  // Decoding shortens: 9000 escaped tabs are 9000 bytes.
  std::string tabs;
  for (int i = 0; i < 9000; i++) tabs += "\\t";
  std::string text = "\"" + tabs + "\"";
  const char* cursor = text.c_str();
  EXPECT_EQ(std::string(jp_read_str(&cursor)), std::string(9000, '\t'));
}

TEST(Loader, SkipValueConsumesOneValueOfAnyKind) {
  // Each pair is a text and what must remain of it. Whitespace before the value is consumed but
  // whitespace after it is not, and a separator or closing bracket that follows a scalar is left
  // for the caller.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" [1 2 {\"a\":1 \"b\":[3,]}] rest", " rest"},
      {"{} rest", " rest"},
      {"[ ] rest", " rest"},
      {"\"s\\\"\" rest", " rest"},
      {"null,", ","},
      {"true}", "}"},
      {"false]", "]"},
      {"-1.5e3,", ","},
  };
  for (auto& [text, rest] : cases) {
    const char* cursor = text.c_str();
    jp_skip_value(&cursor);
    EXPECT_EQ(std::string(cursor), rest) << text;
  }
}

TEST(Loader, ManyInstructionsKeepTheirOrderAcrossGrowth) {
  // The counts lie on both sides of 64 and 128, with 300 well past both, so that instructions lost
  // or overwritten when the array grows would be noticed.
  for (int n : {63, 64, 65, 128, 129, 300}) {
    std::string text = "[";
    // The operand is three times the index, which ties each instruction to its place. The comma
    // after the last object relies on the loader accepting one before the closing bracket.
    for (int i = 0; i < n; i++) text += "{\"op\":\"JUMP\",\"arg\":" + std::to_string(i * 3) + "},";
    text += "]";
    Loaded l = load(text);
    ASSERT_EQ(l.count, n);
    for (int i = 0; i < n; i++) ASSERT_EQ(l.code[i].arg_int, i * 3) << n << " at " << i;
  }
}

// The callers pass temporaries and read the names afterwards, so these tests also depend on the
// function object holding no pointer into the text.
FunctionProto* load_fn(const std::string& text) {
  const char* cursor = text.c_str();
  return jp_load_fn(&cursor);
}

TEST(Loader, FunctionObjects) {
  FunctionProto* f = load_fn("{\"name\":\"f\",\"params\":[],\"code\":[{\"op\":\"RETURN\"}]}");
  EXPECT_STREQ(f->name, "f");
  EXPECT_EQ(f->param_count, 0);
  // An empty parameter list still has a non-null array, although its count is 0.
  EXPECT_NE(f->params, nullptr);
  EXPECT_EQ(f->code_count, 1);
  EXPECT_EQ(f->code[0].op, RETURN);
  EXPECT_EQ(f->closure, nullptr);

  // The same kind of object with its members in another order, commas missing between them, a
  // trailing comma in params and an unknown member to skip.
  f = load_fn("{\"code\":[] \"params\":[\"a\",\"b\",] \"other\":{\"x\":[1]} \"name\":\"g\"}");
  EXPECT_STREQ(f->name, "g");
  ASSERT_EQ(f->param_count, 2);
  EXPECT_STREQ(f->params[0], "a");
  EXPECT_STREQ(f->params[1], "b");
  EXPECT_EQ(f->code_count, 0);

  // Parameters without commas, and past the first array of 8.
  std::string params;
  for (int i = 0; i < 20; i++) params += "\"p" + std::to_string(i) + "\" ";
  f = load_fn("{\"name\":\"h\",\"params\":[" + params + "]}");
  ASSERT_EQ(f->param_count, 20);
  for (int i = 0; i < 20; i++) EXPECT_EQ(std::string(f->params[i]), "p" + std::to_string(i));

  // Absent members.
  f = load_fn("{}");
  // A missing name is the empty string and not null, so it can be read without a test.
  EXPECT_STREQ(f->name, "");
  EXPECT_EQ(f->param_count, 0);
  EXPECT_EQ(f->code_count, 0);

  // A body of more than 64 instructions.
  std::string body = "[";
  // The objects follow one another without commas. Operands run from 1 to 70, so the last
  // instruction, at index 69, must hold 70.
  for (int i = 0; i < 70; i++) body += "{\"op\":\"LINE\",\"arg\":" + std::to_string(i + 1) + "}";
  f = load_fn("{\"name\":\"k\",\"code\":" + body + "]}");
  ASSERT_EQ(f->code_count, 70);
  EXPECT_EQ(f->code[69].arg_int, 70);
}

const ClassProto* load_class(const std::string& text) {
  Loaded l = load("[{\"op\":\"MAKE_CLASS\",\"arg\":" + text + "}]");
  // EXPECT and not ASSERT, because the ASSERT macros return without a value and so work only in
  // functions that return void.
  EXPECT_EQ(l.count, 1);
  return l.code[0].cold->class_proto;
}

TEST(Loader, ClassObjects) {
  const ClassProto* c = load_class("{\"name\":\"A\",\"parent\":null}");
  ASSERT_NE(c, nullptr);
  EXPECT_STREQ(c->name, "A");
  EXPECT_EQ(c->parent, nullptr);
  EXPECT_EQ(c->method_count, 0);

  std::string methods;
  // Nine methods written back to back without commas, each having a key and an inner name that
  // agree, and one parameter.
  for (int i = 0; i < 9; i++)
    methods +=
        "\"m" + std::to_string(i) + "\":{\"name\":\"m" + std::to_string(i) + "\",\"params\":[\"x\"],\"code\":[]}";
  c = load_class("{\"methods\":{" + methods + "},\"parent\":\"Base\",\"extra\":[{}],\"name\":\"B\"}");
  EXPECT_STREQ(c->name, "B");
  EXPECT_STREQ(c->parent, "Base");
  ASSERT_EQ(c->method_count, 9);
  for (int i = 0; i < 9; i++) {
    // The key in the methods object and the name inside the function are stored separately, so
    // both are checked. The duplicate case below shows them differing: its second entry has the
    // key f and the name f2.
    EXPECT_EQ(std::string(c->method_names[i]), "m" + std::to_string(i));
    EXPECT_EQ(std::string(c->method_protos[i]->name), "m" + std::to_string(i));
    EXPECT_EQ(c->method_protos[i]->param_count, 1);
  }
  // A name given twice is stored twice.
  c = load_class("{\"name\":\"C\",\"parent\":null,\"methods\":{\"f\":{\"name\":\"f\"},\"f\":{\"name\":\"f2\"}}}");
  ASSERT_EQ(c->method_count, 2);
  EXPECT_STREQ(c->method_protos[1]->name, "f2");
}

// ---- fatal syntax errors ----

struct FatalCase {
  const char* what;
  std::string text;
  std::string message;  // the whole of standard error
};

// The character found is a NUL byte when the text has ended.
std::string ended(char want) {
  std::string s = "JSON parse error: expected '";
  s += want;
  s += "', got '";
  // The NUL is appended as a single character so that it counts towards the length of the string.
  // Inside a plain literal it would end the text when that literal is appended.
  s.push_back('\0');
  s += "' near: \n";
  return s;
}

// Builds the message for a character found where another was needed. The near text starts at the
// character found, as in expected('"', '5', "5}]"), and the caller must already have cut it to the
// 20 characters that the loader prints.
std::string expected(char want, char got, const std::string& near) {
  std::string s = "JSON parse error: expected '";
  s += want;
  s += "', got '";
  s += got;
  s += "' near: ";
  s += near;
  s += "\n";
  return s;
}

TEST(LoaderDeathTest, SyntaxErrorsEndTheProcessWithOneLine) {
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  // Several messages follow from how far the loader gets before it objects. In the doubled comma
  // the first is accepted, so the complaint is about the second, where a member name should start.
  // The kind str counts as unlisted and makes a null constant, so a closing brace is expected and
  // the comma before v is the error.
  const std::vector<FatalCase> cases = {
      {"lower-case opcode", "[{\"op\":\"jump\"}]", "Unknown opcode: jump\n"},
      {"NOP has no name", "[{\"op\":\"NOP\"}]", "Unknown opcode: NOP\n"},
      {"opcode as a number", "[{\"op\":5}]", expected('"', '5', "5}]")},
      {"not an array", "{}", expected('[', '{', "{}")},
      {"text where an object should start", "[1]", expected('{', '1', "1]")},
      {"missing colon", "[{\"op\" \"POP\"}]", expected(':', '"', "\"POP\"}]")},
      {"two commas in a row", "[{\"op\":\"POP\",,}]", expected('"', ',', ",}]")},
      {"kind str is no string constant", "[{\"op\":\"LOAD_CONST\",\"arg\":{\"k\":\"str\",\"v\":\"x\"}}]",
       expected('}', ',', ",\"v\":\"x\"}}]")},
      {"constant without a comma", "[{\"op\":\"LOAD_CONST\",\"arg\":{\"k\":\"s\" \"v\":\"x\"}}]",
       expected(',', '"', "\"v\":\"x\"}}]")},
      {"constant not an object", "[{\"op\":\"LOAD_CONST\",\"arg\":5}]", expected('{', '5', "5}]")},
      {"params not an array", "[{\"op\":\"MAKE_FUNCTION\",\"arg\":{\"params\":\"x\"}}]",
       expected('[', '"', "\"x\"}}]")},
      {"methods not an object", "[{\"op\":\"MAKE_CLASS\",\"arg\":{\"methods\":[]}}]", expected('{', '[', "[]}}]")},
      {"operand object missing", "[{\"op\":\"SETUP_TRY\",\"arg\":3}]", expected('{', '3', "3}]")},
      {"long near text is cut to 20", "[{\"op\":\"POP\"}, 123456789012345678901234567890]",
       expected('{', '1', "12345678901234567890")},
      {"end before the closing bracket", "[{\"op\":\"POP\"}", ended('{')},
      {"end before any instruction", "[", ended('{')},
      {"empty text", "", ended('[')},
      {"end inside a string", "[{\"op\":\"PO", ended('"')},
      {"backslash as the last character", "[{\"op\":\"POP\\", ended('"')},
      {"end inside a boolean constant", "[{\"op\":\"LOAD_CONST\",\"arg\":{\"k\":\"b\",\"v\":tru", ended('}')},
      {"end inside a skipped value", "[{\"x\":[1, 2",
       std::string("JSON parse error: unexpected '") + '\0' + "' near: \n"},
      {"bare word in a skipped array", "[{\"x\":[1, foo]}]", "JSON parse error: unexpected 'f' near: foo]}]\n"},
      {"nesting beyond the limit", "[{\"x\":" + deep + "}]",
       "JSON parse error: nesting too deep near: " + std::string(20, '[') + "\n"},
  };
  for (const FatalCase& c : cases) {
    SCOPED_TRACE(c.what);
    // EXPECT_EXIT runs the statement in a child process, so the loader can end it with status 1
    // while the tests go on. A plain string here would be taken as a regular expression to search
    // for. The explicit Matcher demands that the whole of standard error is equal, NUL bytes
    // included.
    EXPECT_EXIT(load(c.text), ::testing::ExitedWithCode(1), ::testing::Matcher<const std::string&>(c.message));
  }
}

}  // namespace
