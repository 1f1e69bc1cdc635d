/*
 * Pins down the text-only path rules of the selection helpers by comparing exact results for
 * literal inputs; the tests create no files. The parent rule is the base: is_below has to agree
 * with repeated parent steps, while lies_under also accepts the root itself and stops at component
 * boundaries. In the table-driven tests SCOPED_TRACE names the row that failed.
 */
#include "vclient/fileIterator/selectionPaths.hpp"

#include <gtest/gtest.h>

namespace vclient::selection {
namespace {

// A trailing slash counts as an empty last component, so "/a/b/" gives "/a/b". Slashes left at the
// end of the parent are dropped, as in "/a//b" to "/a", unless only slashes remain: "//x" gives
// "//".
TEST(SelectionPaths, ParentFollowsTheComponentRule) {
  const struct {
    const char* path;
    const char* parent;
  } cases[] = {
      {"/a/b", "/a"}, {"/a", "/"}, {"a/b", "a"}, {"a", ""}, {"/", "/"},
      {"/a/b/", "/a/b"}, {"//x", "//"}, {"//", "//"}, {"/a//b", "/a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(parent(c.path), c.parent);
  }
}

TEST(SelectionPaths, TrailingSlashRemovalAndEntryForm) {
  EXPECT_EQ(strip_trailing_slashes("/a/b//"), "/a/b");
  // The root strips to nothing, which is why entry_form has to put one slash back for "/" and
  // "///".
  EXPECT_EQ(strip_trailing_slashes("/"), "");
  EXPECT_EQ(entry_form("/"), "/");
  EXPECT_EQ(entry_form("///"), "/");
  EXPECT_EQ(entry_form("/a/"), "/a");
  EXPECT_EQ(entry_form(""), "");
  EXPECT_EQ(last_component("/a/foo"), "foo");
  EXPECT_EQ(last_component("foo"), "foo");
  EXPECT_EQ(last_component("/a/"), "");
}

// The relation is strict except at the root: "/a/b/c" is not below itself, but "/" is below "/"
// because it is its own parent. "//" is its own parent too, so a walk up from "//x" must end there
// without meeting "/".
TEST(SelectionPaths, ParentWalkFindsAncestorsOnly) {
  const struct {
    const char* sub;
    const char* dir;
    bool below;
  } cases[] = {
      {"/a/b/c", "/a", true},     {"/a/b/c", "/a/b", true},   {"/a/b/c", "/a/b/c", false},
      {"/a/b", "/", true},        {"/", "/", true},           {"/ab", "/a", false},
      {"/a/bc", "/a/b", false},   {"//x", "/y", false},       {"a/b", "a", true},
      {"a", "b", false},          {"/a", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.sub) + " below " + c.dir);
    EXPECT_EQ(is_below(c.sub, c.dir), c.below);
  }
}

// Unlike is_below, a path lies under itself here. The root "/" accepts even a relative path, while
// an empty root holds the empty path but not "/a".
TEST(SelectionPaths, LiesUnderStopsAtComponentBoundary) {
  const struct {
    const char* path;
    const char* root;
    bool under;
  } cases[] = {
      {"/a/foo", "/a/foo", true},         {"/a/foo/bar", "/a/foo", true},
      {"/a/foo/foobar", "/a/foo", true},  {"/a/foo/x/foo2", "/a/foo", true},
      {"/a/foobar", "/a/foo", false},     {"/a/fo", "/a/foo", false},
      {"/anything", "/", true},           {"relative", "/", true},
      {"/a/foo/", "/a/foo", true},        {"/a/foobar/", "/a/foo", false},
      {"/a", "", false},                  {"", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " under " + c.root);
    EXPECT_EQ(lies_under(c.path, c.root), c.under);
  }
}

TEST(SelectionPaths, LexicalNormalFoldsDotsAndSlashes) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"/a//b/./c/", "/a/b/c"}, {"/a/b/../c", "/a/c"}, {"/..", "/"},  {"a/..", "."},
      {"../a", "../a"},         {" /a/b ", "/a/b"},    {"/", "/"},    {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(lexical_normal(c.in), c.out);
  }
  // With false the outer space survives, since it can belong to a real file name; the "."
  // component is still folded.
  EXPECT_EQ(lexical_normal("/a/./name ", false), "/a/name ");
}

TEST(SelectionPaths, JoinNeverDoublesTheSeparator) {
  EXPECT_EQ(join("/", "etc"), "/etc");
  EXPECT_EQ(join("/home", "u"), "/home/u");
  EXPECT_EQ(join("/home/", "u"), "/home/u");
}

TEST(SelectionPaths, QuoteEscapesWhatIsNotPrintableAscii) {
  EXPECT_EQ(quote("/Volumes/Disk2/Photos"), "'/Volumes/Disk2/Photos'");
  EXPECT_EQ(quote("it's\\"), "'it\\'s\\\\'");
  EXPECT_EQ(quote("a\tb\n\x01"), "'a\\tb\\n\\x01'");
  EXPECT_EQ(quote("caf\xc3\xa9"), "'caf\\xe9'");
  EXPECT_EQ(quote("\xe2\x82\xac"), "'\\u20ac'");
  EXPECT_EQ(quote("\xf0\x9f\x98\x80"), "'\\U0001f600'");
  // A stray byte e9 gives the same text as the valid two-byte U+00E9 above, so quoted text cannot
  // be turned back into the exact bytes.
  EXPECT_EQ(quote("c\xe9.txt"), "'c\\xe9.txt'");
}

TEST(SelectionPaths, InvalidUtf8IsFoundAtItsFirstByte) {
  EXPECT_EQ(invalid_utf8_at("plain"), std::string_view::npos);
  EXPECT_EQ(invalid_utf8_at("caf\xc3\xa9"), std::string_view::npos);
  // The byte e9 announces a three-byte sequence that "." cannot continue; the offset is that of
  // e9, not of the byte that breaks it.
  EXPECT_EQ(invalid_utf8_at("c\xe9.txt"), 1u);
  EXPECT_EQ(invalid_utf8_at("\xc0\xaf"), 0u);          // overlong "/"
  EXPECT_EQ(invalid_utf8_at("a\xed\xa0\x80"), 1u);     // surrogate
  EXPECT_EQ(invalid_utf8_at("ab\xf4\x90\x80\x80"), 2u);  // above U+10FFFF
}

}  // namespace
}  // namespace vclient::selection
