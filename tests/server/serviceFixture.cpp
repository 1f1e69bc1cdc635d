/*
 * Runs the web service on a thread of the test process, over temporary folders and fake system
 * services, and talks to it through a real HTTP client. The constructor prepares the environment,
 * start() launches the thread and blocks until the service listens or has ended, and the request
 * helpers then use the port it reported. The service thread writes port_, started_ and status_
 * under mutex_ and signals changed_. The destructor stops a service that is still running before
 * it restores the log level.
 */
#include "server/serviceFixture.hpp"

#include <stdlib.h>

#include "vclient/init.hpp"

namespace vclient::server::testing {

namespace fs = std::filesystem;

ServiceTest::ServiceTest() {
  vclient::init();
  fs::create_directories(data_dir_);
  fs::create_directories(program_dir_);
  os_ = std::make_shared<vclient::testing::FakeOsServices>("linux");
  os_->home = tmp_.str();
  os_->exe_dir = program_dir_.string();
  adapter_ = std::make_unique<BackupOs>(os_);
  adapter_->setDataDir(data_dir_.string());
  adapter_->setConfPath(conf_path_.string());
  use_ = std::make_unique<ScopedBos>(*adapter_);
  ::setenv("VCLIENT_TEST_HOOK_LOG", hook_log_.c_str(), 1);
  // The program's process log puts the root logger at INFO; the service log's threshold.
  saved_root_level_ = logging::root().level();
  logging::root().setLevel(logging::INFO);
}

ServiceTest::~ServiceTest() {
  if (thread_.joinable()) {
    // An empty status_ means that run_service has not returned. The lock must be released before
    // join(), because the service thread takes it to store its status. Destroying a joinable
    // thread would end the process.
    bool running = false;
    {
      std::lock_guard lock(mutex_);
      running = !status_.has_value();
    }
    if (running) (void)client().Get("/shutdown");
    thread_.join();
  }
  ::unsetenv("VCLIENT_TEST_HOOK_LOG");
  logging::root().setLevel(saved_root_level_);
}

ServiceOptions ServiceTest::options() const {
  ServiceOptions options;
  options.port = 0;
  options.attach_process_log = false;
  // A low count keeps the tests quick, and the expected hash prefix contains it.
  options.settings.password_iterations = 1000;
  return options;
}

void ServiceTest::start(ServiceOptions options) {
  // The test's own callback is copied into the lambda before the field is replaced. It runs before
  // started_ is set, so its effects are complete when start() returns.
  options.on_listening = [this, user = options.on_listening](int port) {
    if (user) user(port);
    std::lock_guard lock(mutex_);
    port_ = port;
    started_ = true;
    changed_.notify_all();
  };
  // The options are captured by copy, because the thread outlives this call.
  thread_ = std::thread([this, options] {
    const int status = run_service(options, out_, err_);
    std::lock_guard lock(mutex_);
    status_ = status;
    changed_.notify_all();
  });
  std::unique_lock lock(mutex_);
  // Without the status_ test, a service that fails to start would leave this waiting forever.
  changed_.wait(lock, [this] { return started_ || status_.has_value(); });
}

int ServiceTest::wait() {
  // Joins without holding mutex_. A later call skips the join and returns the same status, or -1
  // if nothing was started.
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mutex_);
  return status_.value_or(-1);
}

int ServiceTest::shutdown() {
  const auto result = client().Get("/shutdown");
  EXPECT_TRUE(result);
  if (result) {
    EXPECT_EQ(result->status, 200);
  }
  return wait();
}

httplib::Client ServiceTest::client() const {
  httplib::Client client("127.0.0.1", port_);
  client.set_connection_timeout(10);
  client.set_read_timeout(60);
  return client;
}

httplib::Result ServiceTest::request(const std::string& method, const std::string& path,
                                     const std::string& body, const httplib::Headers& headers,
                                     const std::string& content_type) const {
  auto c = client();
  if (method == "GET") return c.Get(path, headers);
  if (method == "HEAD") return c.Head(path, headers);
  if (method == "POST") return c.Post(path, headers, body, content_type);
  if (method == "PUT") return c.Put(path, headers, body, content_type);
  if (method == "PATCH") return c.Patch(path, headers, body, content_type);
  if (method == "DELETE") return c.Delete(path, headers, body, content_type);
  if (method == "OPTIONS") return c.Options(path, headers);
  // An unknown method fails the test, but a Result must still be returned, so a GET is sent.
  ADD_FAILURE() << "no such method " << method;
  return c.Get(path, headers);
}

Value ServiceTest::json(const std::string& method, const std::string& path, const std::string& body,
                        int status) const {
  const auto result = request(method, path, body);
  if (!result) {
    ADD_FAILURE() << method << " " << path << ": no answer";
    // A null value lets the test go on to its other checks after the failure is recorded.
    return nullptr;
  }
  EXPECT_EQ(result->status, status) << method << " " << path << ": " << result->body;
  EXPECT_EQ(result->get_header_value("Content-Type"), "application/json") << method << " " << path;
  try {
    return Value::parse(result->body);
  } catch (const std::exception&) {
    ADD_FAILURE() << method << " " << path << ": not JSON: " << result->body;
    return nullptr;
  }
}

std::unique_ptr<ConfigManager> ServiceTest::store() const {
  return std::make_unique<ConfigManager>(kDefaultJob, conf_path_.string(), program_dir_.string());
}

void ServiceTest::install_hook_plugin(const std::string& name, const std::string& variant) const {
  const fs::path folder = data_dir_ / "plugins" / name;
  fs::create_directories(folder);
  // Modes are set explicitly so that they do not depend on the umask.
  fs::permissions(data_dir_ / "plugins", fs::perms(0755));
  fs::permissions(folder, fs::perms(0755));
  const fs::path library = folder / "MainModule.so";
  // copy_file throws if the target exists, so each plug-in name can be installed once per test.
  fs::copy_file(fs::path(VCLIENT_HOOK_PLUGIN_DIR) / ("libhookplugin_" + variant + ".so"), library);
  fs::permissions(library, fs::perms(0755));
}

}  // namespace vclient::server::testing
