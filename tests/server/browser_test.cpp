// The service in a real browser: a page of another site cannot drive it, a page that the
// service serves itself can. Runs headless Chromium (installed by scripts/install-deps).
#include <gtest/gtest.h>
#include <httplib.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/serviceFixture.hpp"

// Runs headless Chromium against the running service and judges it by what page scripts report
// back. The fixture starts the service, a test then starts an OtherSite and points a Browser at a
// page, and the page's script posts its findings to the site. The site's server threads store
// those reports under a mutex, and the test thread blocks in report() until the one it wants
// arrives or the limit passes. After that the test compares the findings with the service's own
// state and log.
extern char** environ;

namespace vclient::server::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kChromium = "/usr/bin/chromium";

// A web site on a loopback port of its own: serves one page and collects what pages report.
class OtherSite {
 public:
  // Routes are registered before the thread starts, and the port is bound here, so port() is valid
  // as soon as the constructor returns.
  explicit OtherSite(std::string page) : page_(std::move(page)) {
    server_.Get("/", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(page_, "text/html");
    });
    // The last path segment names the report: a POST to /report/own stores its body under "own",
    // and a second one would replace it.
    server_.Post(R"(/report/(\w+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      reports_[req.matches[1]] = req.body;
      changed_.notify_all();
      res.set_content("", "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] {
      server_.listen_after_bind();
      // Lets the constructor's wait end when listening returns at once, since is_running() might
      // then never be seen as true.
      listen_ended_ = true;
    });
    // A stop before the accept loop runs is lost; wait for the loop so that ending the site
    // (a test that fails early) never hangs.
    while (!server_.is_running() && !listen_ended_) std::this_thread::yield();
  }
  ~OtherSite() {
    // Stopping makes listen_after_bind return, without which the join would block. The join comes
    // before the members go, because the handlers use them through this.
    server_.stop();
    thread_.join();
  }
  [[nodiscard]] int port() const { return port_; }

  // The report `name`, waiting for it at most `limit`; "" when none came.
  std::string report(const std::string& name, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    // The predicate is tested before sleeping, so a report that came earlier is found at once, and
    // a wake-up for another name goes back to waiting.
    changed_.wait_for(lock, limit, [&] { return reports_.count(name) > 0; });
    return reports_.count(name) ? reports_[name] : "";
  }

 private:
  const std::string page_;
  httplib::Server server_;
  int port_ = 0;
  std::atomic<bool> listen_ended_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::string> reports_;  // guarded by mutex_
};

// Headless Chromium showing `url` until the object ends.
class Browser {
 public:
  Browser(const fs::path& profile, const std::string& url) {
    std::vector<std::string> args = {kChromium, "--headless", "--no-sandbox", "--disable-gpu",
                                     "--disable-quic", "--no-first-run",
                                     "--disable-background-networking", "--disable-component-update",
                                     "--disable-sync", "--no-proxy-server",
                                     "--host-resolver-rules=MAP other.test 127.0.0.1",
                                     "--user-data-dir=" + profile.string(), url};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A group of 0 makes the child lead a new process group whose id is its own pid. The
    // destructor's kill on -pid_ then also reaches the helper processes in that group.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    // posix_spawn returns an error number and may leave the pid unspecified on failure, so pid_ is
    // put back to -1 for started() and the destructor.
    if (posix_spawn(&pid_, kChromium, &actions, &attr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  ~Browser() {
    // With pid_ at -1 the kill below would go to process 1 and waitpid would wait for any child of
    // the test.
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  [[nodiscard]] bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// A test that fails at once ends the site right after starting it; that must not hang.
TEST(OtherSiteTest, EndsEvenWhenStoppedRightAfterStarting) {
  // Whether the stop comes before the accept loop depends on thread timing, so one round would
  // prove little.
  for (int i = 0; i < 20; ++i) {
    OtherSite site("<!doctype html>");
    EXPECT_NE(site.port(), 0);
  }
}

class BrowserTest : public ServiceTest {
 protected:
  void SetUp() override {
    // Skipping returns from SetUp, so the service is not started and the test body does not run.
    if (!fs::exists(kChromium)) GTEST_SKIP() << "chromium is not installed (scripts/install-deps installs it)";
    start();
    ASSERT_NE(port(), 0) << err_.str();
  }
  std::string service() const { return "http://127.0.0.1:" + std::to_string(port()); }
};

TEST_F(BrowserTest, PageOfAnotherSiteCannotAddJobsReadJobsOrStopTheService) {
  (void)json("GET", "/jobs");
  const std::string before = config_text();
  // Each attempt catches its own failure, so the final report is sent whatever happens. A no-cors
  // POST of text/plain needs no preflight and yields an opaque answer, so "sent" says nothing
  // about the status; the log check below settles that.
  OtherSite site(R"(<!doctype html><html><body><script>
const service = ")" + service() + R"(";
const results = {};
async function run() {
  try {
    await fetch(service + "/add_job", {method: "POST", mode: "no-cors",
      headers: {"Content-Type": "text/plain"}, body: JSON.stringify({jobid: "stolen", label: "x"})});
    results.add = "sent";
  } catch (e) { results.add = "failed"; }
  try {
    const answer = await fetch(service + "/jobs");
    results.jobs = await answer.text();
  } catch (e) { results.jobs = "unreadable"; }
  await new Promise(done => {
    const img = new Image();
    img.onload = () => { results.shutdown = "loaded"; done(); };
    img.onerror = () => { results.shutdown = "error"; done(); };
    img.src = service + "/shutdown";
  });
  await fetch("/report/other", {method: "POST", body: JSON.stringify(results)});
}
run();
</script></body></html>)");
  Browser browser(tmp_ / "profile-other", "http://other.test:" + std::to_string(site.port()) + "/");
  ASSERT_TRUE(browser.started());
  const std::string report = site.report("other", std::chrono::seconds(90));
  ASSERT_NE(report, "") << "the page reported nothing";
  const Value results = Value::parse(report);
  EXPECT_EQ(results["jobs"], "unreadable") << report;
  EXPECT_EQ(results["shutdown"], "error") << report;
  EXPECT_EQ(config_text(), before);
  // An answer here shows that the image request to /shutdown did not end the service.
  EXPECT_EQ(json("GET", "/"), (Value{{"status", "ok"}}));
  const std::string log = service_log();
  EXPECT_NE(log.find("\"POST /add_job HTTP/1.1\" 403"), std::string::npos) << log;
  EXPECT_NE(log.find("\"GET /shutdown HTTP/1.1\" 403"), std::string::npos) << log;
}

TEST_F(BrowserTest, PageServedByTheServiceCanReadJobs) {
  // The collector has another port and so another origin than the service's page, which is why the
  // page reports in no-cors mode with a plain text type.
  OtherSite collector("<!doctype html>");
  // A failed read is reported as "unreadable", so the test fails on the comparison instead of
  // waiting out the limit.
  tmp_.write("data/static/own.html", R"(<!doctype html><html><body><script>
fetch("/jobs").then(a => a.text()).catch(() => "unreadable").then(text =>
  fetch("http://127.0.0.1:)" + std::to_string(collector.port()) + R"(/report/own",
        {method: "POST", mode: "no-cors", headers: {"Content-Type": "text/plain"}, body: text}));
</script></body></html>)");
  Browser browser(tmp_ / "profile-own", service() + "/static/own.html");
  ASSERT_TRUE(browser.started());
  const std::string report = collector.report("own", std::chrono::seconds(90));
  EXPECT_EQ(report, R"([{"id":"backup1","label":"backup1"}])");
}

}  // namespace
}  // namespace vclient::server::testing
