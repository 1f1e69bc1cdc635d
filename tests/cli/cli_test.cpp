// The command-line program run in-process through its entry.
#include "cli/cli.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "vclient/init.hpp"

namespace vclient::cli {
namespace {

// Runs the program's entry inside the test process and checks its exit status and the text on both
// output streams. Tests pass their options to run_velm, which returns an Outcome.
struct Outcome {
  int status;
  std::string out;
  std::string err;
};

Outcome run_velm(std::vector<std::string> args) {
  vclient::init();
  args.insert(args.begin(), "velm");
  // The pointers reach into args, so args must not change once this is filled. The closing null
  // follows C's convention for argv and is left out of the count passed to run.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::ostringstream out, err;
  const int status = run(static_cast<int>(args.size()), argv.data(), out, err);
  return {status, out.str(), err.str()};
}

TEST(CliTest, VersionPrintsTheBannerAndSucceeds) {
  const Outcome o = run_velm({"--version"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "Vclient 4.0.15440\n");
  EXPECT_EQ(o.err, "");
}

TEST(CliTest, UnknownOptionFailsWithAMessageOnErrOnly) {
  const Outcome o = run_velm({"--no-such-option"});
  EXPECT_NE(o.status, 0);
  EXPECT_EQ(o.out, "");
  EXPECT_NE(o.err.find("--no-such-option"), std::string::npos) << o.err;
}

}  // namespace
}  // namespace vclient::cli
