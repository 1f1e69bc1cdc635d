/*
 * Checks the text forms of sizes and durations and the block-wise copy between streams. The two
 * formatters are run over tables of input and expected text, with extra tests for the accepted
 * argument types and for the errors on bad input. The copy is checked through a stream buffer that
 * records the size of each read, so the tests see both the bytes that arrive and the way they were
 * asked for.
 */
#include "vclient/lib/utils.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "vclient/error.hpp"

namespace vclient {
namespace {

// One row for either formatter; `name` also becomes the test name, so it must be unique in its
// table and made of letters, digits or underscores.
struct TextCase {
  const char* name;
  Value input;
  const char* text;
};

// Lets the test framework print a row by name when it fails.
std::ostream& operator<<(std::ostream& os, const TextCase& c) { return os << c.name; }

class OctetTable : public ::testing::TestWithParam<TextCase> {};

TEST_P(OctetTable, GivesTheSizeText) { EXPECT_EQ(octet(GetParam().input), GetParam().text); }

// Units step by 1000, not 1024: 1536000 is 1.536 Mo, shown as 1.5. The unit is picked before
// rounding, so 999999 gives "1000.0 Ko". Reals lose their fraction first, which turns 0.7 into the
// special text for zero. Negative values stay in octets, and To is the largest unit.
INSTANTIATE_TEST_SUITE_P(
    Sizes, OctetTable,
    ::testing::Values(TextCase{"Zero", 0, "0 Mo"}, TextCase{"RealBelowOne", 0.7, "0 Mo"},
                      TextCase{"One", 1, "1.0 octets"}, TextCase{"Below1000", 999, "999.0 octets"},
                      TextCase{"Thousand", 1000, "1.0 Ko"}, TextCase{"OneAndAHalfMo", 1536000, "1.5 Mo"},
                      TextCase{"RoundsUpInTheLowerUnit", 999999, "1000.0 Ko"},
                      TextCase{"Negative", -5, "-5.0 octets"},
                      TextCase{"NegativeStaysInOctets", -5000, "-5000.0 octets"},
                      TextCase{"RealIsCutTowardZero", 999.9, "999.0 octets"},
                      TextCase{"DecimalText", "2048", "2.0 Ko"},
                      TextCase{"TextWithBlanksAndSign", " -12 ", "-12.0 octets"},
                      TextCase{"Tera", 2500000000000, "2.5 To"},
                      TextCase{"PetaStaysInTo", 1000000000000000, "1000.0 To"},
                      TextCase{"ExaStaysInTo", 2500000000000000000, "2500000.0 To"},
                      TextCase{"HugeUnsigned", 18000000000000000000u, "18000000.0 To"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Octet, TakesEveryWholeNumberTypeAndText) {
  EXPECT_EQ(octet(std::uint64_t{1536000}), "1.5 Mo");
  EXPECT_EQ(octet(std::size_t{2000}), "2.0 Ko");
  EXPECT_EQ(octet(short{-3}), "-3.0 octets");
  EXPECT_EQ(octet(std::string("2048")), "2.0 Ko");
  EXPECT_EQ(seconds2human(std::uint32_t{61}), "01m 01s");
  EXPECT_EQ(seconds2human(61LL), "01m 01s");
}

TEST(Octet, RefusesWhatIsNoWholeNumber) {
  // A fraction is refused in text, though a real number such as 999.9 is accepted and cut.
  EXPECT_THROW((void)octet("12.5"), ValueError);
  EXPECT_THROW((void)octet("abc"), ValueError);
  EXPECT_THROW((void)octet(""), ValueError);
  EXPECT_THROW((void)octet(Value()), TypeError);
  EXPECT_THROW((void)octet(Value::array()), TypeError);
  EXPECT_THROW((void)octet(std::numeric_limits<double>::quiet_NaN()), ValueError);
  EXPECT_THROW((void)octet(std::numeric_limits<double>::infinity()), ValueError);
}

class Seconds2HumanTable : public ::testing::TestWithParam<TextCase> {};

TEST_P(Seconds2HumanTable, GivesTheDurationText) {
  EXPECT_EQ(seconds2human(GetParam().input), GetParam().text);
}

// 90061 is 25 hours, 1 minute and 1 second, and hours are not folded into days. For -1, flooring
// gives hour -1 with 3599 seconds left, and the text shows just the minutes and seconds.
INSTANTIATE_TEST_SUITE_P(
    Durations, Seconds2HumanTable,
    ::testing::Values(TextCase{"Zero", 0, "00m 00s"}, TextCase{"FractionIsDropped", 59.9, "00m 59s"},
                      TextCase{"OneMinuteOne", 61, "01m 01s"}, TextCase{"LastBeforeAnHour", 3599, "59m 59s"},
                      TextCase{"OneHour", 3600, "01h 00m 00s"},
                      TextCase{"NoDays", 90061, "25h 01m 01s"},
                      TextCase{"RealHours", 90061.75, "25h 01m 01s"},
                      TextCase{"HundredHours", 360000, "100h 00m 00s"},
                      TextCase{"NegativeIsFloored", -1, "59m 59s"},
                      TextCase{"NegativeRealIsFloored", -0.5, "59m 59s"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Seconds2Human, RefusesWhatIsNoNumber) {
  EXPECT_THROW((void)seconds2human(Value("61")), TypeError);
  EXPECT_THROW((void)seconds2human(Value()), TypeError);
  EXPECT_THROW((void)seconds2human(std::numeric_limits<double>::infinity()), ValueError);
}

// A source that hands out bytes of a fixed text and counts the reads made of it.
class CountingSource : public std::streambuf {
 public:
  explicit CountingSource(std::size_t size) : size_(size) {}
  std::vector<std::size_t> reads;  // size asked by each read

 protected:
  // istream::read() ends up here. The size asked for is recorded, not the size delivered, which
  // may be smaller near the end.
  std::streamsize xsgetn(char* s, std::streamsize n) override {
    reads.push_back(static_cast<std::size_t>(n));
    const auto take = std::min<std::size_t>(static_cast<std::size_t>(n), size_ - pos_);
    // The letter depends on the absolute position, so a block that is lost, repeated or misplaced
    // changes the output.
    for (std::size_t i = 0; i < take; ++i) s[i] = static_cast<char>('a' + (pos_ + i) % 26);
    pos_ += take;
    return static_cast<std::streamsize>(take);
  }
  // Reading by single characters finds the end at once, so a copy has to use block reads to get
  // data.
  int_type underflow() override { return traits_type::eof(); }

 private:
  std::size_t size_;
  std::size_t pos_ = 0;
};

struct CopyCase {
  const char* name;
  std::size_t source_size;
  std::uint64_t length;
  std::vector<std::size_t> reads;
  std::size_t written;
};

TEST(CopyFileLength, CopiesWholeBlocksThenTheRemainder) {
  constexpr std::size_t B = kCopyBlockSize;
  // In the last row the first read asks for B bytes and gets 100. The copy stops there quietly and
  // does not ask for the one byte still due.
  const CopyCase cases[] = {
      {"LengthZero", 10, 0, {}, 0},
      {"ExactlyOneBlock", 2 * B, B, {B}, B},
      {"TwoAndAHalfBlocks", 3 * B, 2 * B + B / 2, {B, B, B / 2}, 2 * B + B / 2},
      {"ShortSource", 100, B + 1, {B}, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CountingSource buf(c.source_size);
    std::istream source(&buf);
    std::ostringstream dest;
    copyfilelength(source, dest, c.length);
    EXPECT_EQ(buf.reads, c.reads);
    const std::string out = dest.str();
    ASSERT_EQ(out.size(), c.written);
    // Samples every 4099th byte; the step is no multiple of 26, so successive samples expect
    // different letters.
    for (std::size_t i = 0; i < out.size(); i += 4099) ASSERT_EQ(out[i], 'a' + i % 26);
  }
}

TEST(CopyFileLength, WriteFailureReachesTheCaller) {
  CountingSource buf(10);
  std::istream source(&buf);
  std::ostringstream dest;
  // Puts the target in a failed state beforehand, so the write cannot succeed although the source
  // has all ten bytes.
  dest.setstate(std::ios::badbit);
  EXPECT_THROW(copyfilelength(source, dest, 10), IOError);
}

}  // namespace
}  // namespace vclient
