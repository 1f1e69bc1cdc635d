// The updater of the program's library files: keeps "library.zip" and the native
// rolling-hash module of the program directory current from the update server that the
// descriptor "resources/app-update.yml" names (its key `url`).
//
// Each update file NAME lives at "{url}/win-unpacked/NAME" with its MD5 digest in
// "NAME.md5" beside it. `need_update` asks the server, by a conditional HEAD carrying the
// installed file's date, whether a file is newer; `install` downloads every file into a
// private temporary file of the data directory (0600, created exclusively), keeps it as
// NAME there once it arrived whole, and moves it over the installed file by an atomic
// rename only when its digest matches the checksum file. The installed file takes the
// server's Last-Modified date, which the next check sends back.
//
// Only HTTPS is spoken, with the certificate and host name verified through the
// process-wide TLS settings; a descriptor naming another scheme is refused (an ERROR log
// record, no request). Progress lines go to the given output stream (standard output by
// default), log records to the logger "updater".
//
// Threads: one object, built for one check and one installation, used by one thread.
#pragma once

#include <ctime>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace vclient {

// The file name of the native rolling-hash module among the update files.
inline constexpr const char* kNativeHashModuleFile = "rabinkarprh.dll";

// The MD5 digest of the file at `path` in lower-case hexadecimal; nullopt when there is
// no such file. Throws IOError when it cannot be read.
[[nodiscard]] std::optional<std::string> file_md5(const std::string& path);

// `when` (seconds since the epoch) as an HTTP date, "Tue, 01 Jan 2019 10:00:00 GMT"
// (English names, UTC).
[[nodiscard]] std::string http_date(std::time_t when);
// The instant of an HTTP date "Tue, 01 Jan 2019 10:00:00 GMT" (zone "GMT" or "UTC");
// nullopt when `text` is not one.
[[nodiscard]] std::optional<std::time_t> parse_http_date(const std::string& text);

class Updater {
 public:
  struct Options {
    std::ostream* out = nullptr;  // progress lines; null: standard output
    long connect_timeout = 30;    // seconds
    long low_speed_limit = 1;     // bytes per second ...
    long low_speed_time = 300;    // ... below that for this many seconds fails a transfer
  };

  // Reads the descriptor below the program directory of `bos()`. Throws IOError when it
  // cannot be read, YamlError when it is not YAML, ValueError when it is no map with a
  // text `url`.
  Updater();
  explicit Updater(Options options);

  // The descriptor's url followed by "/win-unpacked/".
  [[nodiscard]] const std::string& url() const { return url_; }
  // "library.zip", then the native rolling-hash module.
  [[nodiscard]] const std::vector<std::string>& filelist() const { return filelist_; }
  // `url` without its trailing "/", then "/" and `name`.
  [[nodiscard]] std::string file_url(const std::string& name) const;

  // True when an update file is missing from the program directory (printed "local file
  // not found", no request) or the server answers 200 to the HEAD carrying the installed
  // file's date as "if-modified-since" (printed "remote more recent {address}"); false
  // when every HEAD gave another status, or when the descriptor is not https (ERROR
  // record, no request). Throws TransferError when a request fails.
  [[nodiscard]] bool need_update();

  // `install_file` for each update file in order. Nothing (an ERROR record) when the
  // descriptor is not https.
  void install();

  // Downloads the file, compares its MD5 digest with the checksum file, and on a match
  // moves it over the installed file (WARNING "{name} : Update applied ..."); otherwise
  // logs CRITICAL "{name} Wrong MD5. no update" and leaves the installed file as it was.
  // Throws TransferError when a transfer fails (nothing kept), Error when a 200 answer
  // carries no valid Last-Modified date (the download is kept in the data directory,
  // nothing installed), IOError for the files.
  void install_file(const std::string& name);

 private:
  [[nodiscard]] bool refused_scheme() const;
  void print(const std::string& line);
  // GETs `address` into the download path `path` and returns the MD5 digest of what it
  // received. See install_file.
  [[nodiscard]] std::optional<std::string> download_update(const std::string& address,
                                                           const std::string& path);
  // The first 32 characters of the checksum file of `address`, whatever the status.
  [[nodiscard]] std::string get_remote_md5(const std::string& address);

  const Options options_;
  std::string url_;
  std::vector<std::string> filelist_;
  std::string program_dir_;
  std::string data_dir_;
};

}  // namespace vclient
