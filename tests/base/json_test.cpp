/*
 * Tests the JSON parser, reader and writer against exact expected values and error texts. parse
 * builds a Value tree, and any refusal is thrown as a ReadError whose message ends with a line and
 * column. Reader turns Values into typed data: records described by a Shape of Fields, fixed-width
 * integers, floats, UUIDs, unit variants and identifiers. The writer tests cover string escaping,
 * the shortest float text, sorted and pretty trees, and ObjectWriter. Small helpers catch
 * ReadError and return its message, so each table row compares plain strings.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "base/json/read.hpp"
#include "base/json/write.hpp"

namespace wardend::json {
namespace {

// Returns the ReadError message, or "parsed" when the text is accepted, so a case that should fail
// but parses shows up as a readable mismatch; other exception types are not caught and end the
// test.
std::string parse_error(std::string_view text) {
  try {
    parse(text);
  } catch (const ReadError& e) {
    return e.message();
  }
  return "parsed";
}

// The repeated key "b" stays as a third member instead of replacing the first, and the members
// keep their text order.
TEST(JsonParse, KeepsMemberOrderAndRepeatedKeys) {
  Value v = parse(R"( {"b":1,"a":[true,null,-2,1.5,"x"],"b":{}} )");
  const Object& o = v.as_object();
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o[0].key, "b");
  EXPECT_EQ(o[1].key, "a");
  EXPECT_EQ(o[2].key, "b");
  // find returns the first member with the key: its value is 1, not the later {}.
  EXPECT_EQ(v.find("b")->as_unsigned(), 1u);
  const Array& a = o[1].value.as_array();
  EXPECT_TRUE(a[0].as_bool());
  EXPECT_TRUE(a[1].is_null());
  EXPECT_EQ(a[2].as_negative(), -2);
  EXPECT_EQ(a[3].as_double(), 1.5);
  EXPECT_EQ(a[4].as_string(), "x");
}

// An integer that fits uint64 is unsigned_integer, a negative one that fits int64 is negative, and
// anything past those ranges, or with a fraction or exponent, becomes floating even when its value
// is whole.
TEST(JsonParse, NumbersKeepTheirKind) {
  struct Case {
    std::string_view text;
    Kind kind;
  };
  // The second and third rows sit on each side of the uint64 maximum, and the fourth and fifth on
  // each side of the int64 minimum, so one more digit of magnitude switches the kind to floating.
  const Case cases[] = {
      {"0", Kind::unsigned_integer},
      {"18446744073709551615", Kind::unsigned_integer},
      {"18446744073709551616", Kind::floating},
      {"-9223372036854775808", Kind::negative},
      {"-9223372036854775809", Kind::floating},
      {"1.0", Kind::floating},
      {"1e2", Kind::floating},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse(c.text).kind(), c.kind);
  }
  // Both decimals must round to the nearest double exactly; the second lies near the smallest
  // normal double, where a sloppy conversion is off by one unit.
  EXPECT_EQ(parse("0.1").as_double(), 0.1);
  EXPECT_EQ(parse("2.2250738585072011e-308").as_double(), 2.2250738585072011e-308);
}

TEST(JsonParse, StringsAreUnescaped) {
  EXPECT_EQ(parse(R"("a\"b\\c\/\b\f\n\r\t\u0001\u00e9\ud83d\ude00")").as_string(),
            "a\"b\\c/\b\f\n\r\t\x01\xC3\xA9\xF0\x9F\x98\x80");
}

TEST(JsonParse, RefusesBadTextsWithTheirPosition) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"[1,", "EOF while parsing a list at line 1 column 3"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}\n\n  {}", "trailing characters at line 3 column 3"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\"}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[tru]", "expected ident at line 1 column 2"},
      {"[01]", "invalid number at line 1 column 3"},
      {"[1.x]", "invalid number at line 1 column 4"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"[1,2}", "expected `,` or `]` at line 1 column 5"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\xC3\x28\"", "invalid unicode code point at line 1 column 2"},
      {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 8"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[1e400]", "number out of range at line 1 column 6"},
      {"{\"a\":1}//", "trailing characters at line 1 column 8"},
  };
  // SCOPED_TRACE labels any failure with the input text, since a table row has no name of its own.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_error(c.text), c.message);
  }
}

// 128 nested arrays parse; the 129th opening bracket raises the error at its own column, 129.
TEST(JsonParse, AllowsNestingTo128Levels) {
  std::string ok = std::string(128, '[') + std::string(128, ']');
  EXPECT_NO_THROW(parse(ok));
  std::string deep = std::string(129, '[') + std::string(129, ']');
  EXPECT_EQ(parse_error(deep), "recursion limit exceeded at line 1 column 129");
  std::string objects;
  for (int i = 0; i < 129; ++i) objects += "{\"a\":";
  objects += "1" + std::string(129, '}');
  // Objects count toward the same depth limit. Only the message prefix is compared, so the column
  // is not pinned here.
  EXPECT_EQ(parse_error(objects).substr(0, 24), "recursion limit exceeded");
}

// A small record for the reader tests: {"name": text, "count": u8 (required), "note": optional text}.
struct Thing {
  std::string name;
  std::uint8_t count = 0;
  std::optional<std::string> note;
};
// The position of each Field here is the index i that the record callback receives. {"note",
// false} marks note as not required, so it may be absent without a missing-field error.
constexpr Field thing_fields[] = {{"name"}, {"count"}, {"note", false}};
// The Shape's name is the text that error messages use, as in "expected struct Thing with 3
// elements".
constexpr Shape thing_shape{"struct Thing", thing_fields};

Thing read_thing(const Reader& r, const Value& v) {
  Thing t;
  // record calls the callback once for each known field it meets, with that field's index, in
  // arrival order; unknown object members are skipped, and an array maps its positions onto the
  // fields in order.
  r.record(v, thing_shape, [&](std::size_t i, const Value& f) {
    switch (i) {
      case 0: t.name = r.string(f); break;
      case 1: t.count = r.integer<std::uint8_t>(f); break;
      // optional gives nullopt for null and otherwise calls the lambda, so a note that is not a
      // string still raises a type error.
      case 2: t.note = r.optional(f, [&](const Value& x) { return r.string(x); }); break;
    }
  });
  return t;
}

std::string read_error(std::string_view text, bool direct = false) {
  try {
    read_text(text, direct, read_thing);
  } catch (const ReadError& e) {
    return e.message();
  }
  return "read";
}

// Accepted forms: members in any order, unknown members of any type skipped, the array form in
// field order, and whitespace including \r\n around the value.
TEST(JsonReader, ReadsARecordInEveryAcceptedForm) {
  for (std::string_view text : {
           R"({"name":"a","count":7,"note":"n"})",
           R"({"note":"n","count":7,"name":"a"})",
           R"({"x":[1,{"y":null}],"name":"a","count":7,"z":null,"note":"n"})",
           R"(["a",7,"n"])",
           " \n\t{\"name\":\"a\",\"count\":7,\"note\":\"n\"}\r\n ",
       }) {
    SCOPED_TRACE(text);
    Thing t = read_text(text, false, read_thing);
    EXPECT_EQ(t.name, "a");
    EXPECT_EQ(t.count, 7);
    EXPECT_EQ(t.note, "n");
  }
  // An absent note, a null note and a missing last array element all give nullopt.
  for (std::string_view text : {R"({"name":"a","count":7})", R"({"name":"a","count":7,"note":null})", R"(["a",7])",
                                R"(["a",7,null])"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(read_text(text, false, read_thing).note, std::nullopt);
  }
}

TEST(JsonReader, RefusesBrokenRecordsWithReadableTexts) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // Value errors point at the last character of the offending value: 256 spans columns 21 to 23,
  // so 23. Missing fields and short arrays point at the closing bracket: `{"count":7}` is 11
  // characters long, so column 11.
  const Case cases[] = {
      {R"({"name":"a","count":7,"name":"b"})", "duplicate field `name` at line 1 column 32"},
      {R"({"count":7})", "missing field `name` at line 1 column 11"},
      {R"({"name":"a"})", "missing field `count` at line 1 column 12"},
      {R"({"name":"a","count":256})", "invalid value: integer `256`, expected u8 at line 1 column 23"},
      {R"({"name":"a","count":-1})", "invalid value: integer `-1`, expected u8 at line 1 column 22"},
      {R"({"name":"a","count":1.0})", "invalid type: floating point `1.0`, expected u8 at line 1 column 23"},
      {R"({"name":"a","count":"1"})", "invalid type: string \"1\", expected u8 at line 1 column 23"},
      {R"({"name":null,"count":1})", "invalid type: null, expected a string at line 1 column 12"},
      {R"({"name":true,"count":1})", "invalid type: boolean `true`, expected a string at line 1 column 12"},
      {R"({"name":[],"count":1})", "invalid type: sequence, expected a string at line 1 column 10"},
      {R"({"name":{},"count":1})", "invalid type: map, expected a string at line 1 column 10"},
      {R"("thing")", "invalid type: string \"thing\", expected struct Thing at line 1 column 7"},
      {R"(["a"])", "invalid length 1, expected struct Thing with 3 elements at line 1 column 5"},
      {R"([])", "invalid length 0, expected struct Thing with 3 elements at line 1 column 2"},
      {R"(["a",1,null,2])", "invalid length 4, expected 3 elements in sequence at line 1 column 14"},
      // A type error met before a missing field wins: values are read in arrival order.
      {R"({"count":"x"})", "invalid type: string \"x\", expected u8 at line 1 column 12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_error(c.text), c.message);
  }
  // Column 13 is the fourth element, 2, the first one past the three fields.
  EXPECT_EQ(read_error(R"(["a",1,null,2])", true), "trailing characters at line 1 column 13");
}

TEST(JsonReader, IntegersAreExactWithinTheirWidth) {
  // A Reader built without text has no position to add, so the messages checked below end without
  // "at line".
  Reader r;
  EXPECT_EQ(r.integer<std::uint64_t>(parse("18446744073709551615")), 18446744073709551615ull);
  EXPECT_EQ(r.integer<std::int64_t>(parse("-9223372036854775808")), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(r.integer<std::int64_t>(parse("9223372036854775807")), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(r.integer<std::uint32_t>(parse("4294967295")), 4294967295u);
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  auto u32 = [](std::string_view t) {
    try {
      Reader().integer<std::uint32_t>(parse(t));
    } catch (const ReadError& e) {
      return e.message();
    }
    return std::string("read");
  };
  auto i64 = [](std::string_view t) {
    try {
      Reader().integer<std::int64_t>(parse(t));
    } catch (const ReadError& e) {
      return e.message();
    }
    return std::string("read");
  };
  // 1e2 is stored as a float, so it is a type error printed as 100.0; a value past uint64 is also
  // a float and prints in shortest exponent form. 9223372036854775808 is an unsigned integer one
  // past the int64 maximum, so it is a value error instead.
  EXPECT_EQ(u32("4294967296"), "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(u32("1e2"), "invalid type: floating point `100.0`, expected u32");
  EXPECT_EQ(u32("18446744073709551616"), "invalid type: floating point `1.8446744073709552e19`, expected u32");
  EXPECT_EQ(i64("9223372036854775808"), "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(i64("-9223372036854775809"), "invalid type: floating point `-9.223372036854776e18`, expected i64");
}

// f32 rounds to the nearest float. Magnitudes past the largest float become infinity with their
// sign, and 1e-50 underflows to zero.
TEST(JsonReader, SinglePrecisionRoundsAndOverflowsToInfinity) {
  Reader r;
  EXPECT_EQ(r.f32(parse("5")), 5.0f);
  EXPECT_EQ(r.f32(parse("-5")), -5.0f);
  EXPECT_EQ(r.f32(parse("0.1")), 0.1f);
  EXPECT_EQ(r.f32(parse("3.4028235e38")), std::numeric_limits<float>::max());
  EXPECT_EQ(r.f32(parse("1e40")), std::numeric_limits<float>::infinity());
  EXPECT_EQ(r.f32(parse("-1e40")), -std::numeric_limits<float>::infinity());
  EXPECT_EQ(r.f32(parse("1e-50")), 0.0f);
}

TEST(JsonReader, UuidsInEveryFormAndRefusals) {
  Reader r;
  // Braces and uppercase are accepted on input; to_string gives lowercase hyphenated text.
  EXPECT_EQ(r.uuid(parse(R"("{0F8C2A4E-9B1D-4E6F-8A3C-5D7E9F1B2C4D}")")).to_string(),
            "0f8c2a4e-9b1d-4e6f-8a3c-5d7e9f1b2c4d");
  std::string text = R"(["0f8c2a4e"])";
  Value v = parse(text);
  try {
    // Reader(text) is given the source so the error carries a position: column 11 is the closing
    // quote of the array element.
    Reader(text).uuid(v.as_array()[0]);
    ADD_FAILURE();
  } catch (const ReadError& e) {
    EXPECT_EQ(e.message(),
              "UUID parsing failed: invalid length: expected length 32 for simple format, found 8 at line 1 column 11");
  }
  try {
    Reader().uuid(parse("7"));
    ADD_FAILURE();
  } catch (const ReadError& e) {
    EXPECT_EQ(e.message(), "invalid type: integer `7`, expected a formatted UUID string");
  }
}

// unit_variant and identifier return an index into this list, so its order fixes the numbers the
// tests expect.
constexpr std::string_view tiers[] = {"micro_vm", "container", "process"};

std::string variant_result(std::string_view text, bool direct) {
  try {
    // The Reader gets the text for positions, and direct selects the mode being compared;
    // parse(text) supplies the value.
    return std::string(tiers[Reader(text, direct).unit_variant(parse(text), tiers)]);
  } catch (const ReadError& e) {
    return e.message();
  }
}

TEST(JsonReader, UnitVariantsByNameOrSingleKeyMap) {
  struct Case {
    std::string_view text;
    std::string_view buffered;
    std::string_view direct;
  };
  // A variant is given either by its name or as a single-key map. Only the buffered mode also
  // takes {} as the unit value; direct mode refuses it. Names match case-sensitively, and an empty
  // map or one with two keys is refused.
  const Case cases[] = {
      {R"("process")", "process", "process"},
      {R"({"process":null})", "process", "process"},
      {R"({"process":{}})", "process", "invalid type: map, expected unit at line 1 column 13"},
      {R"({"process":1})", "invalid type: integer `1`, expected unit at line 1 column 12",
       "invalid type: integer `1`, expected unit at line 1 column 12"},
      {R"("vm")", "unknown variant `vm`, expected one of `micro_vm`, `container`, `process` at line 1 column 4",
       "unknown variant `vm`, expected one of `micro_vm`, `container`, `process` at line 1 column 4"},
      {R"("Process")", "unknown variant `Process`, expected one of `micro_vm`, `container`, `process` at line 1 column 9",
       "unknown variant `Process`, expected one of `micro_vm`, `container`, `process` at line 1 column 9"},
      {R"({})", "invalid value: map, expected map with a single key at line 1 column 2",
       "invalid value: map, expected map with a single key at line 1 column 2"},
      {R"({"process":null,"container":null})",
       "invalid value: map, expected map with a single key at line 1 column 33",
       "invalid value: map, expected map with a single key at line 1 column 33"},
      {R"(2)", "invalid type: integer `2`, expected string or map at line 1 column 1",
       "invalid type: integer `2`, expected string or map at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(variant_result(c.text, false), c.buffered);
    EXPECT_EQ(variant_result(c.text, true), c.direct);
  }
}

// A name gives its index in tiers; an integer is taken only when allow_index is true and must be
// below the number of names.
TEST(JsonReader, IdentifiersByNameOrIndex) {
  Reader r;
  EXPECT_EQ(r.identifier(parse(R"("container")"), tiers, false), 1u);
  EXPECT_EQ(r.identifier(parse("2"), tiers, true), 2u);
  auto error = [](std::string_view text, bool allow_index) {
    try {
      Reader().identifier(parse(text), tiers, allow_index);
    } catch (const ReadError& e) {
      return e.message();
    }
    return std::string("read");
  };
  EXPECT_EQ(error("3", true), "invalid value: integer `3`, expected variant index 0 <= i < 3");
  EXPECT_EQ(error("1", false), "invalid type: integer `1`, expected variant identifier");
  EXPECT_EQ(error("null", true), "invalid type: null, expected variant identifier");
}

TEST(JsonWriter, EscapesExactlyTheRequiredBytes) {
  struct Case {
    std::string_view text;
    std::string_view json;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string_view("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"/\x7F\xC3\xA9\xF0\x9F\x98\x80", "\"/\x7F\xC3\xA9\xF0\x9F\x98\x80\""},
      // Not UTF-8: each invalid sequence becomes U+FFFD.
      {"a\xFF" "b\xC3", "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    std::string out;
    write_string(out, c.text);
    EXPECT_EQ(out, c.json);
    // The round trip is skipped for the invalid UTF-8 case, which is the only one with \xFF:
    // replacing bytes with U+FFFD means the parsed text no longer equals the input.
    if (c.text.find('\xFF') == std::string_view::npos) {
      EXPECT_EQ(parse(out).as_string(), c.text);
    }
  }
}

TEST(JsonWriter, FloatsInTheShortestFormThatReadsBack) {
  struct Case {
    float value;
    std::string_view text;
  };
  // Whole values keep a trailing ".0". Exponents are written with no plus sign or zero padding, as
  // in 1e-7 and 1e20, and each text must read back through f32 to the same float.
  const Case cases[] = {
      {0.0f, "0.0"},      {-0.0f, "-0.0"},   {5.0f, "5.0"},         {0.1f, "0.1"},   {12.5f, "12.5"},
      {100.0f, "100.0"},  {1e-7f, "1e-7"},   {1.5e-7f, "1.5e-7"},   {1e20f, "1e20"}, {0.001f, "0.001"},
      {3.4028235e38f, "3.4028235e38"},       {33.333332f, "33.333332"},
  };
  for (const auto& c : cases) {
    std::string out;
    write_f32(out, c.value);
    EXPECT_EQ(out, c.text) << c.value;
    EXPECT_EQ(Reader().f32(parse(out)), c.value);
  }
  // NaN and both infinities have no JSON number form, so each one is written as null.
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                    -std::numeric_limits<float>::infinity()}) {
    std::string out;
    write_f32(out, bad);
    EXPECT_EQ(out, "null");
  }
}

TEST(JsonWriter, SortedTreesKeepTheLastOfARepeatedKey) {
  Value v = parse(R"({"b":1,"a":{"z":[{"y":1,"x":2}],"c":null},"b":2,"é":1,"Z":1.5})");
  EXPECT_EQ(to_text(v), R"({"b":1,"a":{"z":[{"y":1,"x":2}],"c":null},"b":2,"é":1,"Z":1.5})");
  // Sorting orders keys by byte value, so "Z" comes before "a" and the UTF-8 bytes of "é" come
  // last. It sorts inside nested objects and in objects within arrays, keeps array order, and
  // keeps only the last value of a repeated key, here b:2.
  EXPECT_EQ(to_text(v, true), R"({"Z":1.5,"a":{"c":null,"z":[{"x":2,"y":1}]},"b":2,"é":1})");
}

TEST(JsonWriter, PrettyTreesIndentTwoBlanksAndKeepEmptyContainersOnOneLine) {
  Value v = parse(R"({"b":[1,{"y":[],"x":{}}],"a":"t","c":null,"b":true})");
  // Unsorted pretty output keeps both "b" members. It indents two blanks per level, separates keys
  // with ": ", and writes empty [] and {} on one line.
  EXPECT_EQ(to_pretty_text(v), "{\n  \"b\": [\n    1,\n    {\n      \"y\": [],\n      \"x\": {}\n    }\n  ],\n"
                               "  \"a\": \"t\",\n  \"c\": null,\n  \"b\": true\n}");
  // The sorted form keeps the last "b", true, and drops the array that came first.
  EXPECT_EQ(to_pretty_text(v, true), "{\n  \"a\": \"t\",\n  \"b\": true,\n  \"c\": null\n}");
  EXPECT_EQ(to_pretty_text(parse("[]")), "[]");
  EXPECT_EQ(to_pretty_text(parse("7")), "7");
}

TEST(JsonWriter, ObjectWriterLeavesAbsentMembersOut) {
  std::string out;
  ObjectWriter w(out);
  w.member("a", 1);
  w.member("b", std::optional<std::string>());
  w.member("c", std::optional<std::string>("x"));
  w.member("d", true);
  w.member("e", std::int64_t{-5});
  // An empty optional writes neither key nor comma, so commas appear only between members that are
  // written; end adds the closing brace.
  w.end();
  EXPECT_EQ(out, R"({"a":1,"c":"x","d":true,"e":-5})");
}

}  // namespace
}  // namespace wardend::json
