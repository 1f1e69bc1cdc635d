/*
 * Exercises a YAML 1.1 reader and writer from both ends. The reading tests pass text to
 * `resolve_plain` and `yaml_load` and compare the resulting `Value` trees, while the writing tests
 * compare the output of `yaml_dump` with exact text in block and mixed style. The two directions
 * meet in the round-trip tests, where written text must read back with the same types and values.
 * Because the writer sorts map keys and the reader keeps document order, those comparisons ignore
 * entry order. The tests share no mutable state, so they can run in any order.
 */
#include "vclient/config/yaml.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

namespace vclient {
namespace {

// ---- Plain scalar resolution ------------------------------------------------------------

struct PlainRow {
  const char* name;
  const char* scalar;
  Value expected;
};

class PlainScalarTest : public ::testing::TestWithParam<PlainRow> {};

TEST_P(PlainScalarTest, ResolvesByYaml11Rules) {
  const auto& row = GetParam();
  const Value got = resolve_plain(row.scalar);
  // Compared apart from the value because numbers of different types can be equal: 1 == 1.0 holds,
  // so the equality check alone would let "1." resolve to an integer.
  EXPECT_EQ(got.type(), row.expected.type()) << got.dump();
  EXPECT_EQ(got, row.expected);
  // A plain scalar reads the same inside a document.
  EXPECT_EQ(yaml_load(std::string("k: ") + row.scalar)["k"], row.expected);
}

// A row whose expected value is its own text says that no rule matches and the scalar stays a
// string. Base 60 reads 190:20:30 as 190*3600 + 20*60 + 30 = 685230, and 1:60 fails because 60 is
// not a base 60 digit. A leading 0 means octal, so 0_17 is 1*8 + 7 = 15, while 08 is neither octal
// nor decimal. Integers run from the int64 minimum to the uint64 maximum; beyond that the text is
// kept.
const PlainRow kPlainRows[] = {
    {"yes", "yes", true},
    {"No", "No", false},
    {"ON", "ON", true},
    {"off", "off", false},
    {"TRUE", "TRUE", true},
    {"False", "False", false},
    {"MixedCaseBoolIsText", "tRUE", "tRUE"},
    {"y_IsText", "y", "y"},
    {"Tilde", "~", nullptr},
    {"NullWord", "null", nullptr},
    {"NullCapital", "Null", nullptr},
    {"NullUpper", "NULL", nullptr},
    {"MixedCaseNullIsText", "nULL", "nULL"},
    {"Decimal", "22", 22},
    {"Negative", "-17", -17},
    {"PlusSign", "+12", 12},
    {"Zero", "0", 0},
    {"OctalSeven", "07", 7},
    {"EightIsNotOctal", "08", "08"},
    {"OctalWithUnderscore", "0_17", 15},
    {"Hex", "0x1F", 31},
    {"Binary", "0b101", 5},
    {"Underscores", "1_000", 1000},
    {"Sexagesimal", "190:20:30", 685230},
    {"BadSexagesimalIsText", "1:60", "1:60"},
    {"Int64Min", "-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
    {"Uint64Max", "18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
    {"TooBigIsText", "99999999999999999999", "99999999999999999999"},
    {"Float", "1.5", 1.5},
    {"FloatNoFraction", "1.", 1.0},
    {"FloatNoWhole", ".5", 0.5},
    {"FloatSignedExponent", "1.0e+3", 1000.0},
    {"ExponentNeedsDot", "1e3", "1e3"},
    {"ExponentNeedsSign", "1.0e3", "1.0e3"},
    {"FloatSexagesimal", "190:20:30.15", 685230.15},
    {"Infinity", ".inf", std::numeric_limits<double>::infinity()},
    {"MinusInfinity", "-.Inf", -std::numeric_limits<double>::infinity()},
    {"LoneDotIsText", ".", "."},
    {"Date", "2001-12-14", "2001-12-14"},
    {"Timestamp", "2001-12-14t21:59:43.10-05:00", "2001-12-14t21:59:43.10-05:00"},
    {"Version", "4.0.15440", "4.0.15440"},
    {"Path", "/home/user", "/home/user"},
};

// The row name becomes part of the test name, so it must be unique in the table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Rows, PlainScalarTest, ::testing::ValuesIn(kPlainRows),
                         [](const auto& info) { return std::string(info.param.name); });

// Kept out of the table because NaN is not equal to itself, so the equality checks there would
// fail even on a right answer.
TEST(YamlLoad, NanReadsAsNan) {
  const Value v = resolve_plain(".NaN");
  ASSERT_TRUE(v.is_number_float());
  EXPECT_TRUE(std::isnan(v.get<double>()));
}

// ---- Reading ------------------------------------------------------------------------------

TEST(YamlLoad, QuotedAndBlockScalarsAreAlwaysText) {
  // Quoting or block style switches off the plain rules. The literal block keeps its final line
  // break, giving "22\n", and '' is an empty text, not null.
  const Value v = yaml_load("a: '07'\nb: \"yes\"\nc: |\n  22\nd: ''\ne: \"null\"\n");
  EXPECT_EQ(v, Value::parse(R"({"a": "07", "b": "yes", "c": "22\n", "d": "", "e": "null"})"));
}

// Keys skip scalar resolution: 07 stays "07" instead of becoming 7, and yes does not become true.
TEST(YamlLoad, KeysAreTheirScalarText) {
  const Value v = yaml_load("07: a\nyes: b\n1.5: c\n");
  EXPECT_EQ(v, Value::parse(R"({"07": "a", "yes": "b", "1.5": "c"})"));
}

TEST(YamlLoad, MapsKeepTheDocumentOrder) {
  const Value v = yaml_load("zeta: 1\nalpha: 2\nmid: 3\n");
  std::string keys;
  // The order zeta, alpha, mid is not alphabetical, so a tree that sorted its keys would fail
  // here.
  for (auto it = v.begin(); it != v.end(); ++it) keys += it.key() + ",";
  EXPECT_EQ(keys, "zeta,alpha,mid,");
}

TEST(YamlLoad, ExplicitTagsDecide) {
  // A tag overrides both quotes and plain rules: !!int turns the quoted '7' into a number, and a
  // lone ! keeps 12 as text.
  const Value v = yaml_load("a: !!str 7\nb: !!int '7'\nc: !!float 1\nd: ! 12\ne: !!bool yes\n");
  EXPECT_EQ(v["a"], "7");
  EXPECT_EQ(v["b"], 7);
  // Checks the type, since an integer 1 would compare equal to 1.0.
  EXPECT_TRUE(v["c"].is_number_float());
  EXPECT_EQ(v["d"], "12");
  EXPECT_EQ(v["e"], true);
}

TEST(YamlLoad, AliasesCopyAndMergeKeysFillMissingEntries) {
  const Value v = yaml_load(
      "base: &b {x: 1, y: 2}\n"
      "list: &l [a, b]\n"
      "copy: *l\n"
      "child:\n  <<: *b\n  y: 3\n");
  EXPECT_EQ(v["copy"], Value::parse(R"(["a", "b"])"));
  EXPECT_EQ(v["child"]["x"], 1);
  // The child's own y wins over the merged y: 2 even though the merge key is written first; only
  // the absent x is filled in.
  EXPECT_EQ(v["child"]["y"], 3);
  EXPECT_FALSE(v["child"].contains("<<"));
}

TEST(YamlLoad, NestedAliasesThatWouldExhaustMemoryAreRefused) {
  // Nine levels of ten aliases each: a billion texts from a page of YAML.
  std::string text = "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  // Each level refers ten times to the one before, so the expanded size grows tenfold per level:
  // 10 texts in l0, 100 in l1, 1000 in l2.
  for (int level = 1; level <= 9; ++level) {
    const std::string prev = "*l" + std::to_string(level - 1);
    text += "l" + std::to_string(level) + ": &l" + std::to_string(level) + " [";
    for (int i = 0; i < 10; ++i) text += (i ? ", " : "") + prev;
    text += "]\n";
  }
  EXPECT_THROW((void)yaml_load(text), YamlError);
  // A long text behind many aliases counts by its bytes.
  std::string wide = "t: &t " + std::string(100000, 'y') + "\nl: [";
  // Only 20 aliases, but copying them would yield 20 * 100000 = 2,000,000 bytes. A bound that
  // counted nodes alone would let this through.
  for (int i = 0; i < 20; ++i) wide += (i ? ", " : "") + std::string("*t");
  EXPECT_THROW((void)yaml_load(wide + "]\n"), YamlError);
  // Ordinary use of aliases stays well inside the bound.
  EXPECT_EQ(yaml_load("a: &a [1, 2]\nb: [*a, *a, *a]\n")["b"].size(), 3u);
}

TEST(YamlLoad, NestingDeeperThanAThousandLevelsIsRefused) {
  // Builds a map with one key whose value is `depth` lists inside each other, so the document has
  // depth + 1 levels.
  const auto nested = [](std::size_t depth) {
    return "a: " + std::string(depth, '[') + std::string(depth, ']') + "\n";
  };
  // The top-level map is one level: 999 lists inside it make a thousand.
  const Value ok = yaml_load(nested(999));
  EXPECT_EQ(Value(ok).size(), 1u);  // a copy goes down the whole depth
  EXPECT_THROW((void)yaml_load(nested(1000)), YamlError);
  // Far past the limit, the reader must still answer with an exception and not run out of stack
  // while descending.
  EXPECT_THROW((void)yaml_load(nested(100000)), YamlError);
}

TEST(YamlDump, WritesOnlyNestingTheReaderTakesBack) {
  const auto nested = [](std::size_t depth) {
    Value v = 1;
    // Wraps the value from the inside out in a loop, so building the tree needs no recursion even
    // at 300000 levels. The move avoids copying the whole depth on every pass.
    for (std::size_t i = 0; i < depth; ++i) v = Value::array({std::move(v)});
    return Value{{"a", std::move(v)}};
  };
  // The top-level map and 999 lists: a thousand levels, read back as written.
  EXPECT_EQ(yaml_load(yaml_dump(nested(999))), nested(999));
  // With the map this makes 1001 levels, which `yaml_load` would refuse, so the writer refuses it
  // first.
  EXPECT_THROW((void)yaml_dump(nested(1000)), YamlError);
  // Deep enough to exhaust the stack of a recursive writer.
  EXPECT_THROW((void)yaml_dump(nested(300000)), YamlError);
}

TEST(YamlLoad, AcceptsAByteOrderMarkAndCrlfLines) {
  // The literal is split after the mark because a hex escape takes every hex digit that follows:
  // written together, the "a" of the key would join \xbf. The value "x" must come back without the
  // carriage return.
  EXPECT_EQ(yaml_load("\xef\xbb\xbf" "a: 1\r\nb: x\r\n"), Value::parse(R"({"a": 1, "b": "x"})"));
}

TEST(YamlLoad, EmptyDocumentsAreNull) {
  EXPECT_TRUE(yaml_load("").is_null());
  EXPECT_TRUE(yaml_load("~\n").is_null());
  EXPECT_TRUE(yaml_load("# only a comment\n").is_null());
}

TEST(YamlLoad, RejectsWhatTheTreeCannotHold) {
  // Each failure, be it in syntax, encoding, tags, aliases or the shape of the tree, must surface
  // as `YamlError`. A tag does not excuse bad content: !!int still needs text that reads as an
  // integer.
  const struct {
    const char* name;
    const char* text;
  } rows[] = {
      {"syntax", "a: [1, 2\n"},
      {"two documents", "a: 1\n---\nb: 2\n"},
      {"map as key", "? {a: 1}\n: x\n"},
      {"unknown tag", "a: !!python/object 1\n"},
      {"bad int tag", "a: !!int abc\n"},
      {"undefined alias", "a: *nowhere\n"},
      {"invalid utf-8", "a: \xff\xfe\n"},
      {"merge of a text", "a:\n  <<: text\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_THROW((void)yaml_load(row.text), YamlError);
  }
}

TEST(YamlLoad, ErrorNamesTheLine) {
  try {
    (void)yaml_load("a: 1\nb: [x\n");
    // Without this the test would pass silently if the load did not throw.
    FAIL() << "no error";
  } catch (const YamlError& e) {
    EXPECT_NE(std::string(e.what()).find("yaml: line "), std::string::npos) << e.what();
  }
}

// ---- Writing ------------------------------------------------------------------------------

TEST(YamlDump, BlockStyleSortsKeysAndNests) {
  const Value v = Value::parse(R"({
    "b": {"z": [1, 2], "a": {}, "m": []},
    "a": "x",
    "c": [{"k": 1, "j": [true]}, [null, 2.5], "t"]
  })");
  // Keys are sorted at every depth. A list under a key starts at that key's own column, a
  // collection inside a list begins on the dash's line, and empty collections are written as {} or
  // [].
  EXPECT_EQ(yaml_dump(v),
            "a: x\n"
            "b:\n"
            "  a: {}\n"
            "  m: []\n"
            "  z:\n"
            "  - 1\n"
            "  - 2\n"
            "c:\n"
            "- j:\n"
            "  - true\n"
            "  k: 1\n"
            "- - null\n"
            "  - 2.5\n"
            "- t\n");
}

TEST(YamlDump, MixedStylePutsCollectionsOfScalarsOnOneLine) {
  const Value v = Value::parse(R"({
    "files": {"include": ["/a", "b,c"], "exclude": [], "use_vss": 0},
    "params": {"server": null, "clientid": "x:y"}
  })");
  // A collection goes on one line only if it holds nothing but scalars: params does, while files
  // contains lists and stays in block form. Inside the brackets 'b,c' needs quotes, as its comma
  // would otherwise separate two items.
  EXPECT_EQ(yaml_dump(v, YamlStyle::kMixed),
            "files:\n"
            "  exclude: []\n"
            "  include: [/a, 'b,c']\n"
            "  use_vss: 0\n"
            "params: {clientid: 'x:y', server: null}\n");
}

TEST(YamlDump, EmptyAndScalarDocuments) {
  EXPECT_EQ(yaml_dump(Value::object()), "{}\n");
  EXPECT_EQ(yaml_dump(Value::array()), "[]\n");
  EXPECT_EQ(yaml_dump(Value(5)), "5\n");
}

TEST(YamlDump, ScalarForms) {
  const struct {
    const char* name;
    Value value;
    const char* text;
  } rows[] = {
      {"plain text", "hello world", "hello world"},
      {"octal-looking text", "07", "'07'"},
      {"number-looking text", "22", "'22'"},
      {"bool-looking text", "yes", "'yes'"},
      {"null-looking text", "~", "'~'"},
      {"empty text", "", "''"},
      {"float-looking text", "1.5", "'1.5'"},
      {"merge key text", "<<", "'<<'"},
      {"timestamp-shaped text", "2001-12-14", "'2001-12-14'"},
      {"leading dash", "- x", "'- x'"},
      {"leading indicator", "*star", "'*star'"},
      {"inner colon blank", "a: b", "'a: b'"},
      {"comment sign", "a #b", "'a #b'"},
      {"trailing blank", "a ", "'a '"},
      {"apostrophe doubled", "'q", "'''q'"},
      {"apostrophe inside", "it's", "it's"},
      {"latin-1", "\xc3\xa9t\xc3\xa9", "\"\\xE9t\\xE9\""},
      {"bmp", "\xe2\x82\xac", "\"\\u20AC\""},
      {"astral", "\xf0\x9f\x98\x80", "\"\\U0001F600\""},
      {"named escapes", std::string("\n\t\r\0\x07\x08\x0b\x0c\x1b\"\\", 11),
       "\"\\n\\t\\r\\0\\a\\b\\v\\f\\e\\\"\\\\\""},
      {"next line, nbsp, separators", "\xc2\x85\xc2\xa0\xe2\x80\xa8\xe2\x80\xa9", "\"\\N\\_\\L\\P\""},
      {"other control", "\x01", "\"\\x01\""},
      {"whole float", 100.0, "100.0"},
      {"big float", 1e16, "1.0e+16"},
      {"small float", 1e-05, "1.0e-05"},
      {"negative zero", -0.0, "-0.0"},
      {"infinity", -std::numeric_limits<double>::infinity(), "-.inf"},
      {"nan", std::numeric_limits<double>::quiet_NaN(), ".nan"},
      {"null", nullptr, "null"},
      {"false", false, "false"},
      {"unsigned", std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The value is the only item of a list, hence the "- " in front of each expected form.
    EXPECT_EQ(yaml_dump(Value::array({row.value})), std::string("- ") + row.text + "\n");
  }
}

TEST(YamlDump, LongKeysReadBack) {
  // YAML limits a key written directly before its colon to 1024 characters, so one this long needs
  // the explicit key form to be read back.
  const std::string key(3000, 'k');
  const std::string wide = std::string(995, 'w') + "\xe2\x82\xac";  // quoted and escaped: over 1000
  // Puts the long keys above a map, above a list and inside a nested map.
  Value v = {{key, {{"inner", 1}}}, {wide, Value::array({1, 2})}, {"short", {{key, "x"}}}};
  for (auto style : {YamlStyle::kBlock, YamlStyle::kMixed}) {
    const Value back = yaml_load(yaml_dump(v, style));
    EXPECT_EQ(back[key]["inner"], 1);
    EXPECT_EQ(back[wide], Value::array({1, 2}));
    EXPECT_EQ(back["short"][key], "x");
  }
}

// ---- Texts that a YAML 1.1 reader would take as another type -----------------------------

struct OtherTypeRow {
  const char* name;
  const char* text;
  bool quoted_in_block;  // false: only flow collections need the quotes
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// `OtherTypeRow`. Failures then show the row's name instead of the raw bytes of the struct.
void PrintTo(const OtherTypeRow& row, std::ostream* os) { *os << row.name; }

class OtherTypeTextTest : public ::testing::TestWithParam<OtherTypeRow> {};

// `v` with its maps' order dropped (the writer sorts keys).
nlohmann::json unordered(const Value& v) { return nlohmann::json::parse(v.dump()); }

// Writes the text as a map value, a map key and a list item, in block style and in the
// mixed style's flow collections; each reads back as the same text.
TEST_P(OtherTypeTextTest, IsQuotedAndReadsBackAsText) {
  const auto& row = GetParam();
  const std::string text = row.text;
  const std::string quoted = "'" + text + "'";
  const Value pair = {{"key", text}, {text, "value"}};
  const Value tree = {{"map", pair}, {"list", Value::array({text, "x"})}};
  for (const YamlStyle style : {YamlStyle::kBlock, YamlStyle::kMixed}) {
    const bool mixed = style == YamlStyle::kMixed;
    SCOPED_TRACE(mixed ? "mixed" : "block");
    const std::string written = yaml_dump(tree, style);
    EXPECT_EQ(unordered(yaml_load(written)), unordered(tree)) << written;
    // Block style may leave these texts plain, so only the look of the quotes goes unchecked; the
    // read-back above has already been verified.
    if (!mixed && !row.quoted_in_block) continue;
    EXPECT_NE(written.find("key: " + quoted), std::string::npos) << written;
    EXPECT_NE(written.find(quoted + ": value"), std::string::npos) << written;
    EXPECT_NE(written.find((mixed ? "[" : "- ") + quoted), std::string::npos) << written;
  }
}

// The shape decides, not the calendar: 2024-13-45 names no real day but is still quoted.
const OtherTypeRow kOtherTypeRows[] = {
    {"date", "2024-01-15", true},
    {"invalid_date", "2024-13-45", true},
    {"lower_t_time_and_zone", "2001-12-14t21:59:43.10-05:00", true},
    {"upper_t_utc", "2001-12-14T21:59:43Z", true},
    {"blank_separated_short_zone", "2001-12-14 21:59:43.10 -5", true},
    {"single_digit_month_day_hour", "2001-1-2 3:04:05", true},
    {"integer", "0x1F", true},
    {"base_60", "190:20:30", true},
    {"float", "6.8523015e+5", true},
    {"bool", "Off", true},
    {"null", "~", true},
    {"merge_key", "<<", true},
    {"question_inside", "a?b", false},
    {"question_at_end", "what?", false},
};

INSTANTIATE_TEST_SUITE_P(Rows, OtherTypeTextTest, ::testing::ValuesIn(kOtherTypeRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(YamlDump, TextsShapedAlmostLikeTimestampsStayPlain) {
  // Each text misses the timestamp shape by one detail: a one-digit month without a time, a
  // five-digit year, a trailing letter, a time without seconds, a two-digit year.
  for (const char* text : {"2024-1-15", "12024-01-15", "2024-01-15x", "2001-12-14 21:59", "24-01-15"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(yaml_dump(Value::array({text})), std::string("- ") + text + "\n");
  }
}

TEST(YamlLoad, OfTwoMergeKeysTheLaterWinsAndInAListTheEarlier) {
  const Value v = yaml_load(
      "a: &a {x: 1, y: 1}\n"
      "b: &b {x: 2, z: 2}\n"
      "keys:\n  <<: *a\n  <<: *b\n  own: 0\n"
      "list:\n  <<: [*a, *b]\n");
  // x is in both sources and shows who wins: 2 from the later *b with two merge keys, 1 from the
  // earlier *a in a list. y and z each have one source and arrive either way.
  EXPECT_EQ(unordered(v["keys"]), unordered(Value({{"own", 0}, {"x", 2}, {"y", 1}, {"z", 2}})));
  EXPECT_EQ(unordered(v["list"]), unordered(Value({{"x", 1}, {"y", 1}, {"z", 2}})));
}

TEST(YamlDump, RejectsInvalidUtf8) {
  // The byte 0xFF occurs nowhere in valid UTF-8. The writer's error here is `ValueError`, while
  // the reader's tests expect `YamlError` for bad bytes.
  EXPECT_THROW((void)yaml_dump(Value("a\xff")), ValueError);
  EXPECT_THROW((void)yaml_dump(Value("\xed\xa0\x80")), ValueError);  // a surrogate
  EXPECT_THROW((void)yaml_dump(Value("\xe2\x82")), ValueError);      // cut short
}

// ---- Round trip ---------------------------------------------------------------------------

class RandomTree {
 public:
  explicit RandomTree(unsigned seed) : rng_(seed) {}

  Value value(int depth) {
    // At depth 0 only kinds 0 to 6 can come up, all scalars, which ends the recursion. Above that,
    // 7 and 8 give a map and 9 a list.
    const int kind = pick(depth > 0 ? 10 : 7);
    switch (kind) {
      case 0: return nullptr;
      case 1: return pick(2) == 0;
      // Both draws are widened to signed 64 bits before subtracting, so the result can be negative
      // instead of wrapping, and can exceed the range of a 32-bit integer.
      case 2: return static_cast<std::int64_t>(rng_()) - static_cast<std::int64_t>(rng_());
      // Scales by a power of two from -60 to 59 to cover tiny and huge magnitudes. The result is
      // always finite, so NaN, which never equals itself, cannot enter the comparison.
      case 3: return std::ldexp(static_cast<double>(rng_()) - 2e9, pick(120) - 60);
      case 4: case 5: case 6: return text();
      case 7: case 8: {
        // Set explicitly to a map, since `pick(5)` may yield no entries and a default `Value`
        // would then stay null. A repeated key overwrites the earlier entry.
        Value m = Value::object();
        for (int i = pick(5); i > 0; --i) m[text()] = value(depth - 1);
        return m;
      }
      default: {
        Value l = Value::array();
        for (int i = pick(5); i > 0; --i) l.push_back(value(depth - 1));
        return l;
      }
    }
  }

  std::string text() {
    static const std::string kTricky[] = {
        "", "07", "08", "22", "0x1F", "1_000", "1:30", "1.5", ".5", "1e3", ".inf", ".nan",
        "yes", "No", "ON", "off", "True", "null", "~", "NULL", "2001-12-14",
        "2001-12-14 21:59:43.10 -5", "<<", "=", "- a", "-", "?", ":", "a:", "a: b", "#x",
        "a #b", "&a", "*a", "!t", "|", ">", "'", "\"", "%", "@", "`", "[x]", "{x}", ",",
        "...", "---", " lead", "trail ", "it's", "caf\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
        "a\nb", "tab\there", std::string("nul\0x", 5)};
    // Each multi-byte character is one whole piece, so any concatenation is valid UTF-8; a split
    // sequence would make `yaml_dump` throw.
    static const char* const kPieces[] = {"a", "Z", "0", "7", "9", " ", ":", "#", "-", ",", "[", "}",
                                          "'", "\"", "\\", ".", "\n", "\t", "\r", "\x01", "\x7f",
                                          "\xc3\xa9", "\xc2\x85", "\xc2\xa0", "\xe2\x80\xa8",
                                          "\xef\xbb\xbf", "\xf0\x9f\x98\x80", "e", "+"};
    if (pick(3) == 0) {
      const auto n = sizeof kTricky / sizeof kTricky[0];
      return kTricky[pick(static_cast<int>(n))];
    }
    std::string s;
    for (int i = pick(8); i > 0; --i) s += kPieces[pick(sizeof kPieces / sizeof kPieces[0])];
    return s;
  }

 private:
  // Yields 0 to n - 1; n must be positive, as zero would divide by zero.
  int pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }
  std::mt19937 rng_;
};

// Equal values of equal types, maps compared regardless of entry order.
bool same_tree(const Value& a, const Value& b) {
  // True for signed and unsigned integers alike, so a difference in signedness is accepted, while
  // an integer against a float is not.
  const bool a_int = a.is_number_integer(), b_int = b.is_number_integer();
  if (a.is_object() != b.is_object() || a.is_array() != b.is_array() || a_int != b_int ||
      a.is_number_float() != b.is_number_float())
    return false;
  if (a.is_object()) {
    // Keys are unique within a map, so with equal sizes it is enough to look up each key of `a` in
    // `b`.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !same_tree(it.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same_tree(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

// Accepts 0x20 to 0x7E and the line feed. Tabs, carriage returns, DEL and bytes from 0x80 up must
// therefore appear as escapes in the written text.
bool ascii_only(const std::string& s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) > 0x7E || (static_cast<unsigned char>(c) < 0x20 && c != '\n'))
      return false;
  return true;
}

TEST(YamlRoundTrip, RandomTreesReadBackUnchanged) {
  for (unsigned seed = 1; seed <= 400; ++seed) {
    RandomTree gen(seed);
    Value tree = Value::object();
    // Up to four entries, fewer if a key repeats, each nesting at most four collections deep.
    for (int i = 0; i < 4; ++i) tree[gen.text()] = gen.value(4);
    for (auto style : {YamlStyle::kBlock, YamlStyle::kMixed}) {
      const std::string text = yaml_dump(tree, style);
      // Shows the seed and the written text with a failure, so that the failing tree can be
      // generated again.
      SCOPED_TRACE("seed " + std::to_string(seed) + "\n" + text);
      ASSERT_TRUE(ascii_only(text));
      Value back;
      ASSERT_NO_THROW(back = yaml_load(text));
      ASSERT_TRUE(same_tree(back, tree)) << back.dump();
    }
  }
}

}  // namespace
}  // namespace vclient
