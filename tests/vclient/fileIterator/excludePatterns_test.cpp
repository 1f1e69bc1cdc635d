/*
 * Feeds lists of exclude lines and a path to ExcludePatterns and compares the decision with the
 * expected one. Nearly all of the rules are rows of one table, and each row becomes a test of its
 * own with a matcher built from its own lines, so no state passes between rows. Two separate tests
 * cover what the table doesn't: when a set of lines counts as empty, and what happens to an empty
 * path.
 */
#include "vclient/fileIterator/excludePatterns.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vclient {
namespace {

struct PatternCase {
  // Becomes the last part of the test's name, so it must be unique in the table and made of
  // letters and digits only, without spaces or dashes.
  const char* name;
  // The order counts, because the last line that matches decides. The strings are C++ literals:
  // "\\#x" is the pattern \#x, and "\xc3\xa9" is one code point of two UTF-8 bytes.
  std::vector<std::string> lines;
  // The matcher learns only from this text whether the path is a directory. The line "cache/"
  // therefore spares "Users/u/cache" but matches "Users/u/cache/", and it matches
  // "Users/u/cache/a.bin" because the folder above a file is known to be a directory.
  const char* path;  // relative to the root, as the selection tests it
  // False covers two outcomes: no line matched, or a "!" line matched last and took the path back.
  bool excluded;
};

// GoogleTest finds this function by argument-dependent lookup, so it must stay in the namespace of
// PatternCase. Without it a failure would show the struct as raw bytes.
void PrintTo(const PatternCase& c, std::ostream* os) { *os << c.name; }

class ExcludePatternTable : public ::testing::TestWithParam<PatternCase> {};

// The syntax is that of .gitignore, but one outcome differs. With "build/" and "!build/keep.txt"
// Git leaves the file ignored, because it doesn't look below an ignored folder; here the later
// line wins and the file is kept.
TEST_P(ExcludePatternTable, DecidesLikeGitignore) {
  const auto& c = GetParam();
  EXPECT_EQ(ExcludePatterns(c.lines).matches(c.path), c.excluded)
      << "path " << c.path;
}

const PatternCase kCases[] = {
    // Plain names and wildcards, at any depth.
    {"StarSuffixAtDepth", {"*.tmp"}, "Users/u/Documents/a.tmp", true},
    {"StarSuffixAtTop", {"*.tmp"}, "a.tmp", true},
    {"StarSuffixOtherName", {"*.tmp"}, "Users/u/a.tmpx", false},
    {"StarMatchesFolderAbove", {"*.tmp"}, "Users/x.tmp/a.txt", true},
    {"StarDoesNotCrossSlash", {"Users*Documents"}, "Users/Documents", false},
    {"QuestionOneChar", {"a?c"}, "x/abc", true},
    {"QuestionNotSlash", {"a?c"}, "a/c", false},
    {"QuestionOneCodePoint", {"caf?"}, "caf\xc3\xa9", true},
    {"QuestionNotTwoCodePoints", {"ca?"}, "caf\xc3\xa9", false},
    {"StarThenQuestionCountsCodePoints", {"*??"}, "\xc3\xa9", false},
    {"PlainNameMatchesFolder", {"node_modules"}, "p/node_modules/x/y.js", true},
    {"PlainNameIsWholeComponent", {"cache"}, "p/mycache", false},
    {"CaseSensitive", {"*.TMP"}, "a.tmp", false},
    // Character classes.
    {"ClassRange", {"file[0-9].txt"}, "d/file7.txt", true},
    {"ClassRangeMiss", {"file[0-9].txt"}, "d/filex.txt", false},
    {"ClassNegatedBang", {"file[!0-9].txt"}, "d/filex.txt", true},
    {"ClassNegatedCaret", {"file[^0-9].txt"}, "d/file1.txt", false},
    {"ClassClosingBracketFirst", {"a[]]b"}, "a]b", true},
    {"ClassNamed", {"[[:upper:]]*"}, "x/Readme", true},
    {"ClassNamedMiss", {"[[:upper:]]*"}, "x/readme", false},
    {"ClassNonAscii", {"caf[\xc3\xa9\xc3\xa8]"}, "caf\xc3\xa8", true},
    {"UnclosedBracketIsLiteral", {"a[b"}, "a[b", true},
    // Negation: the last matching line decides.
    {"NegationKeeps", {"*.tmp", "!keep.tmp"}, "Users/u/keep.tmp", false},
    {"NegationOnlyItsPath", {"*.tmp", "!keep.tmp"}, "Users/u/other.tmp", true},
    {"LaterLineWinsAgain", {"*.tmp", "!keep.tmp", "keep.*"}, "keep.tmp", true},
    {"NegationBeforeRuleHasNoEffect", {"!keep.tmp", "*.tmp"}, "keep.tmp", true},
    // A line matches a path when it matches the path or a folder above it; the last line
    // that matches decides, so "!" takes a path back out even below an excluded folder.
    {"NegationReincludesBelowExcludedFolder", {"build/", "!build/keep.txt"}, "build/keep.txt",
     false},
    {"NegationAnchoredBelowDirRule", {"build/", "!/home/u/proj/build/keep.txt"},
     "home/u/proj/build/keep.txt", false},
    {"DirRuleStillExcludesTheRestOfTheFolder", {"build/", "!/home/u/proj/build/keep.txt"},
     "home/u/proj/build/other.o", true},
    {"DirRuleWithNegationSparesTheFolderItself", {"build/", "!/home/u/proj/build/keep.txt"},
     "home/u/proj/build", false},
    {"NegationBelowFolderLineThenExcludedAgain", {"build", "!build/keep.txt", "*.txt"},
     "build/keep.txt", true},
    {"NegatedFolderTakesBackWhatLiesBelow", {"*.log", "!logs/"}, "logs/a.log", false},
    {"NegatedFolderLeavesOtherFolders", {"*.log", "!logs/"}, "other/a.log", true},
    // Anchoring: a leading or inner "/" ties the line to the root.
    {"InnerSlashAnchors", {"Users/u/Documents/*.log"}, "Users/u/Documents/a.log", true},
    {"InnerSlashNotDeeper", {"Users/u/Documents/*.log"}, "Volumes/x/Users/u/Documents/a.log",
     false},
    {"StarDoesNotSpanFolders", {"Users/*.log"}, "Users/u/a.log", false},
    {"LeadingSlashAnchors", {"/tmp"}, "tmp/x", true},
    {"LeadingSlashNotDeeper", {"/tmp"}, "a/tmp", false},
    {"NoSlashAnyDepth", {"*.log"}, "Volumes/x/Users/u/Documents/a.log", true},
    // A trailing "/" matches directories only.
    {"DirRuleSparesItsOwnPath", {"cache/"}, "Users/u/cache", false},
    {"DirRuleMatchesBelow", {"cache/"}, "Users/u/cache/a.bin", true},
    {"DirRuleMatchesDeepBelow", {"cache/"}, "Users/u/cache/x/y/z", true},
    {"DirRuleMatchesPathMarkedDir", {"cache/"}, "Users/u/cache/", true},
    {"DirRuleAnchored", {"/Users/u/cache/"}, "Users/u/cache/a", true},
    // Double stars.
    {"LeadingGlobstarAnyDepth", {"**/logs"}, "a/b/logs", true},
    {"LeadingGlobstarZeroDepth", {"**/logs"}, "logs", true},
    {"LeadingGlobstarThenPath", {"**/logs/*.txt"}, "a/logs/x.txt", true},
    {"TrailingGlobstarInside", {"data/**"}, "data/x/y", true},
    {"TrailingGlobstarNotItself", {"data/**"}, "data", false},
    {"InnerGlobstarZero", {"a/**/b"}, "a/b", true},
    {"InnerGlobstarMany", {"a/**/b"}, "a/x/y/b", true},
    {"InnerGlobstarAnchored", {"a/**/b"}, "z/a/x/b", false},
    {"GlobstarAloneMatchesAll", {"**"}, "any/thing", true},
    {"DoubleStarInNameIsStar", {"a**b"}, "aXYb", true},
    {"TripleStarComponentIsGlobstar", {"a/***/b"}, "a/x/y/b", true},
    {"TripleStarComponentZeroDepth", {"a/***/b"}, "a/b", true},
    {"TripleStarTrailingInside", {"data/***"}, "data/x", true},
    {"TripleStarTrailingNotItself", {"data/***"}, "data", false},
    {"TripleStarLeading", {"***/logs"}, "p/q/logs", true},
    {"ManyGlobstarsMatch",
     {"**/a/**/b/**/c/**/d/**/e/**/f/**/g/**/h/**/i/**/j/**/k/**/z"},
     "0/a/1/b/c/2/3/d/e/f/g/4/h/i/j/5/6/k/7/8/9/z", true},
    {"ManyGlobstarsMissTheLastComponent",
     {"**/a/**/a/**/a/**/a/**/a/**/a/**/a/**/a/**/a/**/a/**/a/**/z"},
     "a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/y", false},
    {"ManyGlobstarsMatchTheLastComponent",
     {"**/a/**/a/**/a/**/a/**/a/**/a/**/a/**/a/**/a/**/a/**/a/**/z"},
     "a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/z", true},
    {"ManyGlobstarsNeedTheOrder",
     {"**/a/**/b/**/c/**/d/**/e/**/f/**/g/**/h/**/i/**/j/**/k/**/z"},
     "k/j/i/h/g/f/e/d/c/b/a/z", false},
    // Comments, blank lines and escapes.
    {"CommentIgnored", {"# *.tmp"}, "a.tmp", false},
    {"CommentNameNotMatched", {"#x"}, "#x", false},
    {"EscapedHash", {"\\#x"}, "#x", true},
    {"EscapedBang", {"\\!x"}, "!x", true},
    {"EscapedBangIsNotNegation", {"*", "\\!x"}, "!x", true},
    {"EmptyLinesIgnored", {"", "  ", "*.tmp"}, "a.tmp", true},
    {"TrailingBlanksIgnored", {"*.tmp   "}, "a.tmp", true},
    {"EscapedTrailingBlankKept", {"a\\ "}, "a ", true},
    {"EscapedTrailingBlankNeeded", {"a\\ "}, "a", false},
    {"EscapedStarIsLiteral", {"a\\*"}, "ab", false},
    {"EscapedStarMatchesStar", {"a\\*"}, "a*", true},
    {"NoLinesNoMatch", {}, "a.tmp", false},
    {"BareSlashIgnored", {"/"}, "a", false},
};

// The lambda names each test after its row, as in
// Rules/ExcludePatternTable.DecidesLikeGitignore/StarSuffixAtDepth, so a single row can be picked
// with a test filter.
INSTANTIATE_TEST_SUITE_P(Rules, ExcludePatternTable, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ExcludePatterns, EmptyWhenOnlyCommentsAndBlanks) {
  // Emptiness is about usable rules and not about lines: three lines are given here and none of
  // them yields a rule.
  EXPECT_TRUE(ExcludePatterns({"", "# note", "   "}).empty());
  EXPECT_FALSE(ExcludePatterns({"*.tmp"}).empty());
}

TEST(ExcludePatterns, EmptyPathIsNeverExcluded) {
  // "**" matches "any/thing" in the table above, yet not the empty path. Relative to the root, the
  // root itself is the empty path, so even the widest line must not exclude it.
  EXPECT_FALSE(ExcludePatterns({"**"}).matches(""));
}

}  // namespace
}  // namespace vclient
