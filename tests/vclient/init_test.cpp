// The library's one-time set-up, each case in a fresh process: the test binary's other
// tests have run `init()` already, so a forked copy of it would prove nothing.
#include "vclient/init.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "testsupport/tempDir.hpp"
#include "vclient/config/configManager.hpp"
#include "vclient/error.hpp"
#include "vclient/logger/handlers.hpp"
#include "vclient/net/connectionManager.hpp"
#include "vclient/net/responseStream.hpp"

namespace vclient {
namespace {

// Runs `body` in a newly started copy of the test program and expects it to exit 0.
void expect_in_fresh_process(const std::function<bool()>& body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(body() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST(InitTest, MakingATransferHandleAttachesNoProcessLog) {
  const struct {
    const char* name;
    std::function<void()> make;
  } rows[] = {
      {"transfer client",
       [] {
         testing::TempDir tmp;
         ConfigManager config("backup1", (tmp / "velm.conf").string());
         ConnectionManager client(config);
       }},
      {"response stream",
       [] {
         try {
           ResponseStream stream("https://127.0.0.1:1/", ResponseStream::Settings{});
         } catch (const Error&) {
           // Nothing listens there; the handle was made all the same.
         }
       }},
      {"remote log handler",
       [] {
         HTTPSHandler::Options options;
         options.resolver = [](const std::string&) { return std::string("127.0.0.1"); };
         HTTPSHandler handler("backup.example:4443", "/log?uid=1", "GET", options);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    expect_in_fresh_process([&] {
      row.make();
      return logging::root().handlers().empty();
    });
  }
}

}  // namespace
}  // namespace vclient
