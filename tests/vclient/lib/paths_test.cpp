/*
 * Checks the path helpers as pure text operations, by tables of inputs and results; none of the
 * paths has to exist.
 */
#include "vclient/lib/paths.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace vclient::paths {
namespace {

// Empty parts from leading, doubled or trailing slashes vanish, while ".", ".." and spaces are
// kept as they are.
TEST(Paths, SplitComponentsSkipsEmptyOnes) {
  const struct {
    const char* path;
    std::vector<std::string_view> parts;
  } cases[] = {
      {"/a/b", {"a", "b"}},   {"a/b/", {"a", "b"}}, {"//a//b//", {"a", "b"}},
      {"a", {"a"}},           {"/", {}},            {"", {}},
      {"/a/./..", {"a", ".", ".."}},                {" a /b", {" a ", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(split_components(c.path), c.parts);
  }
}

TEST(Paths, HelpersWorkInTheirOwnNamespace) {
  EXPECT_EQ(join("/", "etc"), "/etc");
  EXPECT_EQ(parent("/a/b"), "/a");
  EXPECT_TRUE(lies_under("/a/foo/bar", "/a/foo"));
  // A common text prefix is not enough: the match has to end at a slash.
  EXPECT_FALSE(lies_under("/a/foobar", "/a/foo"));
  // The ".." removes "b", and the doubled and trailing slashes go too.
  EXPECT_EQ(lexical_normal("/a//b/../c/"), "/a/c");
  EXPECT_EQ(last_component("/a/foo"), "foo");
  EXPECT_EQ(strip_trailing_slashes("/a//"), "/a");
}

}  // namespace
}  // namespace vclient::paths
