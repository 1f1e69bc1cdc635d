// Shared fixture of the transfer client's tests: a test CA trusted process-wide, a test
// backup server, a job configuration pointing at it, and a client whose waits are recorded
// instead of slept.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <vector>

#include "testsupport/logCapture.hpp"
#include "testsupport/tempDir.hpp"
#include "testsupport/testBackupServer.hpp"
#include "vclient/config/configManager.hpp"
#include "vclient/net/connectionManager.hpp"
#include "vclient/net/tlsSettings.hpp"

namespace vclient::testing {

class NetTest : public ::testing::Test {
 protected:
  NetTest() {
    set_ca_bundle(ca.bundle_path());
    config = std::make_unique<ConfigManager>("backup1", (dir / "velm.conf").string(), dir.str());
    config->set("params.server", server.host_port());
    client = make_client();
  }
  ~NetTest() override {
    ConnectionManager::set_failures_list({});
    set_ca_bundle("");
  }

  std::unique_ptr<ConnectionManager> make_client() {
    ConnectionManager::Options options;
    options.retry.sleep = [this](int seconds) { waits.push_back(seconds); };
    options.retry.trace = &traces;
    return std::make_unique<ConnectionManager>(*config, options);
  }

  // Count of trace entries written by the retry policy.
  [[nodiscard]] size_t trace_count() const {
    const std::string t = traces.str();
    size_t n = 0;
    for (size_t p = t.find("Failed attempt"); p != std::string::npos; p = t.find("Failed attempt", p + 1)) ++n;
    return n;
  }

  TempDir dir;
  TestCa ca;
  TestBackupServer server{ca};
  std::unique_ptr<ConfigManager> config;
  std::vector<int> waits;
  std::ostringstream traces;
  std::unique_ptr<ConnectionManager> client;
};

}  // namespace vclient::testing
