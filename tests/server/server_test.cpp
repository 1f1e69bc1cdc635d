// The local web service run in-process through its entry.
#include "server/server.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "vclient/init.hpp"

namespace vclient::server {
namespace {

TEST(ServerTest, StartPrintsTheServiceBannerAndSucceeds) {
  vclient::init();
  char name[] = "velm-server";
  char* argv[] = {name, nullptr};
  std::ostringstream out, err;
  EXPECT_EQ(run(1, argv, out, err), 0);
  EXPECT_EQ(out.str(), "Vclient 4.0.15440 local service\n");
  EXPECT_EQ(err.str(), "");
}

}  // namespace
}  // namespace vclient::server
