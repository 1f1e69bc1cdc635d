// backup-server-standin: runs the backup server stand-in on 127.0.0.1 until SIGTERM.
//
//   backup-server-standin --state DIR [--port N] [--restore-stored 0|1]
//
// Prints "port <n>" and "ca <file>" (the CA bundle that clients must trust) on standard
// output, one per line, once it listens. The state folder keeps everything between runs.
// --restore-stored 1 sends restore streams uncompressed (stored blocks), as they are made.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "testsupport/standin/backupServerStandin.hpp"

int main(int argc, char** argv) {
  std::string state;
  int port = 0;
  bool restore_stored = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--state") == 0) state = argv[i + 1];
    else if (std::strcmp(argv[i], "--port") == 0) port = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--restore-stored") == 0) restore_stored = std::strcmp(argv[i + 1], "1") == 0;
  }
  if (state.empty() || port < 0 || port > 65535) {
    std::fprintf(stderr, "usage: backup-server-standin --state DIR [--port N] [--restore-stored 0|1]\n");
    return 2;
  }
  // The signals are taken by sigwait below, in this thread only.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  try {
    vclient::testing::TestCa ca;
    vclient::testing::BackupServerStandin::Options options;
    options.port = static_cast<uint16_t>(port);
    options.restore_stored = restore_stored;
    vclient::testing::BackupServerStandin server(ca, state, options);
    std::printf("port %d\nca %s\n", server.port(), ca.bundle_path().c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stop_signals, &sig);
    server.stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "backup-server-standin: %s\n", e.what());
    return 1;
  }
  return 0;
}
