// Start-up and shutdown of the local web service, run in-process on a free loopback port.
#include "server/server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "server/serviceFixture.hpp"

namespace vclient::server::testing {
namespace {

namespace fs = std::filesystem;

// A socket listening on `address`:`port` (0: a free port), closed at the end.
class Listener {
 public:
  explicit Listener(const char* address = "127.0.0.1", int port = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address, &addr.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 4) != 0) {
      throw std::runtime_error("listener: cannot bind");
    }
    // With port 0 the kernel picks the number during bind, so it has to be read back, and ntohs
    // turns it into host byte order.
    socklen_t size = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &size);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { close(); }
  void close() {
    // Setting -1 makes a second call do nothing. A test can close early, and the destructor then
    // cannot close a descriptor number that has been reused.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  [[nodiscard]] int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Whether a TCP connection to `address`:`port` is accepted.
bool connects(const char* address, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, address, &addr.sin_addr);
  // The result is kept in a variable so that the socket is closed on success and on failure alike.
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// A port that nothing listens on right now.
int free_port() {
  Listener probe;
  // The number is copied before the probe's destructor releases the port. Nothing reserves it
  // afterwards.
  return probe.port();
}

using ServerStartTest = ServiceTest;

TEST_F(ServerStartTest, StartsWithoutPluginsFolderAndShutdownAnswersThenEndsWithStatusZero) {
  // If the folder existed, the test would not show that start-up copes without it.
  ASSERT_FALSE(fs::exists(data_dir_ / "plugins"));
  start();
  ASSERT_NE(port(), 0) << err_.str();
  EXPECT_TRUE(fs::is_directory(data_dir_ / "static"));

  const auto result = client().Get("/shutdown");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->body, "Server shutting down...");
  EXPECT_EQ(result->get_header_value("Content-Type"), "text/html; charset=utf-8");
  // Joining the service thread first means run_service has returned, so the connection attempt on
  // the next line must fail.
  EXPECT_EQ(wait(), 0);
  EXPECT_FALSE(connects("127.0.0.1", port()));
  EXPECT_EQ(hook_log(), "");
  EXPECT_NE(service_log().find("\"GET /shutdown HTTP/1.1\" 200"), std::string::npos) << "[" << service_log() << "]";
}

TEST_F(ServerStartTest, StartHooksRunOnceEachInFoundOrderBeforeTheFirstAnswer) {
  install_hook_plugin("first", "a");
  install_hook_plugin("second", "b");
  // The order in which the plug-ins folder lists them is the order of the hooks.
  std::string expected;
  // A directory_iterator promises no sorted order, so the expectation is built from a listing of
  // the same folder and not from the names.
  for (const auto& entry : fs::directory_iterator(data_dir_ / "plugins")) {
    expected += entry.path().filename() == "first" ? "a\n" : "b\n";
  }
  std::string at_listening;
  ServiceOptions o = options();
  // This runs on the service thread, and the fixture calls it before it marks the service as
  // started. So start() returns only after at_listening is set, and the string needs no lock of
  // its own.
  o.on_listening = [&](int) { at_listening = hook_log(); };
  start(o);
  ASSERT_NE(port(), 0) << err_.str();
  EXPECT_EQ(at_listening, expected);
  EXPECT_EQ(json("GET", "/"), (Value{{"status", "ok"}}));
  EXPECT_EQ(shutdown(), 0);
  // The log is unchanged after a request and the shutdown, so no hook ran a second time.
  EXPECT_EQ(hook_log(), expected);
}

TEST_F(ServerStartTest, FailingStartHookEndsWithStatusOneAndNothingListens) {
  install_hook_plugin("broken", "fail");
  ServiceOptions o = options();
  // The port is chosen in advance, because with port 0 there would be no number to probe after the
  // failed start.
  o.port = free_port();
  start(o);
  // Port 0 means that the listening callback was not called; start() returned because the service
  // had ended.
  EXPECT_EQ(port(), 0);
  EXPECT_EQ(wait(), 1);
  EXPECT_EQ(hook_log(), "fail\n");
  EXPECT_NE(err_.str().find("the hook refused to start"), std::string::npos) << err_.str();
  EXPECT_FALSE(connects("127.0.0.1", o.port));
}

TEST_F(ServerStartTest, TakenPortEndsWithStatusOneAfterTheStartHooks) {
  install_hook_plugin("first", "a");
  Listener taken;
  ServiceOptions o = options();
  o.port = taken.port();
  start(o);
  EXPECT_EQ(port(), 0);
  EXPECT_EQ(wait(), 1);
  // The hook has run although listening failed, so hooks come before the port is taken and cannot
  // rely on having it.
  EXPECT_EQ(hook_log(), "a\n");
  EXPECT_NE(err_.str().find("cannot listen on 127.0.0.1:" + std::to_string(o.port)), std::string::npos)
      << err_.str();
  // The test's own listener must go first, or the connection below would reach it and say nothing
  // about the service.
  taken.close();
  EXPECT_FALSE(connects("127.0.0.1", o.port));
}

TEST_F(ServerStartTest, AssetStepErrorIsPrintedAndTheServiceStillStarts) {
  ServiceOptions o = options();
  // Unlike a failing start hook, an Error from this step does not end the service. Its message
  // goes to out_, not err_.
  o.asset_step = [] { throw Error("assets: custom.zip: cannot be read"); };
  start(o);
  ASSERT_NE(port(), 0) << err_.str();
  EXPECT_EQ(out_.str(), "assets: custom.zip: cannot be read\n");
  EXPECT_EQ(shutdown(), 0);
}

TEST_F(ServerStartTest, ListensOnLoopbackAddressOnly) {
  start();
  ASSERT_NE(port(), 0);
  EXPECT_TRUE(connects("127.0.0.1", port()));
  EXPECT_FALSE(connects("127.0.0.2", port()));
}

TEST_F(ServerStartTest, EveryAnswerCarriesTheNoCacheHeaders) {
  fs::create_directories(data_dir_ / "static");
  tmp_.write("data/static/app.js", "console.log(1);\n");
  start();
  // The paths cover JSON, text, a static file and names that do not exist, since errors must carry
  // the headers too.
  for (const std::string path : {"/jobs", "/version", "/static/app.js", "/nowhere", "/static/none.js"}) {
    SCOPED_TRACE(path);
    const auto result = client().Get(path);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->get_header_value("Cache-Control"), "no-cache, no-store, must-revalidate");
    EXPECT_EQ(result->get_header_value("Pragma"), "no-cache");
    EXPECT_EQ(result->get_header_value("Expires"), "0");
    // get_header_value returns the first value, so a header sent twice would pass the checks
    // above. The count catches that.
    EXPECT_EQ(result->get_header_value_count("Cache-Control"), 1u);
  }
  const auto file = client().Get("/static/app.js");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->status, 200);
  EXPECT_EQ(file->body, "console.log(1);\n");
  EXPECT_EQ(client().Get("/nowhere")->status, 404);
}

TEST_F(ServerStartTest, PreflightFromAllowedOriginIsAnsweredForEveryMethod) {
  start();
  // The preflight answer does not depend on the route's own methods: DELETE is granted here,
  // although DELETE /jobs itself gives 405.
  for (const std::string method : {"GET", "HEAD", "POST", "OPTIONS", "PUT", "PATCH", "DELETE"}) {
    SCOPED_TRACE(method);
    const auto result = request("OPTIONS", "/jobs", "",
                                {{"Origin", "http://localhost:3000"},
                                 {"Access-Control-Request-Method", method},
                                 {"Access-Control-Request-Headers", "content-type"}});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->get_header_value("Access-Control-Allow-Origin"), "http://localhost:3000");
    EXPECT_NE(result->get_header_value("Access-Control-Allow-Methods").find(method), std::string::npos);
    // The requested header names are returned as they were asked for.
    EXPECT_EQ(result->get_header_value("Access-Control-Allow-Headers"), "content-type");
  }
}

TEST_F(ServerStartTest, UnhandledErrorIsLoggedWithItsTraceAndTheServiceGoesOn) {
  start();
  // No such job exists, so ConfigNotFound escapes the route. The service must turn it into a 500,
  // log it with the request, and keep answering.
  const auto result = client().Get("/jobs/nojob");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 500);
  const std::string log = service_log();
  EXPECT_NE(log.find("Exception on /jobs/nojob [GET]"), std::string::npos) << log;
  EXPECT_NE(log.find("ConfigNotFound"), std::string::npos) << log;
  EXPECT_EQ(json("GET", "/"), (Value{{"status", "ok"}}));
}

}  // namespace
}  // namespace vclient::server::testing
