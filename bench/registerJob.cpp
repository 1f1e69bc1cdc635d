// vclient_registerjob: registers a job of the command-line program with a backup server, for the
// backup and restore benchmark (bench/backup_restore_bench). Not part of the client.
//
//   vclient_registerjob CONFDIR JOB HOST:PORT CA_BUNDLE FOLDER
//
// Registers JOB in CONFDIR (its "velm.conf" and job data) against the server at HOST:PORT,
// trusting CA_BUNDLE, and selects FOLDER (files.include) for its backups.
#include <exception>
#include <filesystem>
#include <iostream>

#include "vclient/config/configManager.hpp"
#include "vclient/init.hpp"
#include "vclient/lib/backupOs.hpp"
#include "vclient/net/tlsSettings.hpp"
#include "vclient/value.hpp"
#include "vclient/velm.hpp"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::cerr << "usage: vclient_registerjob CONFDIR JOB HOST:PORT CA_BUNDLE FOLDER\n";
    return 2;
  }
  const std::string confdir = argv[1], job = argv[2], server = argv[3], ca = argv[4], folder = argv[5];
  try {
    vclient::init();
    vclient::set_ca_bundle(ca);
    vclient::bos().setDataDir(confdir);
    const std::string conf = (std::filesystem::path(confdir) / "velm.conf").string();
    vclient::bos().setConfPath(conf);
    {
      vclient::Velm kernel(job);
      const vclient::Value reply = kernel.register_(server, "bench", "account", "fr", false);
      if (reply[0] != true) {
        std::cerr << "vclient_registerjob: " << job << ": registration refused\n";
        return 1;
      }
    }
    vclient::ConfigManager cm(job, conf);
    cm.set("files.include", vclient::Value::array({folder}));
    cm.save();
  } catch (const std::exception& e) {
    std::cerr << "vclient_registerjob: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
