/*
 * Keeps a fixed list of installed program files in step with copies on an https server.
 * `need_update` compares dates: it sends the local modification time in a HEAD and takes status
 * 200 as newer. `install` fetches each listed file into the data directory, compares its MD5 with
 * the server's `.md5` text and then replaces the installed one. The two meet in the file date:
 * `download_update` stamps the download with the server's Last-Modified, and the installation
 * keeps that stamp, so the next HEAD carries it. Requests go through `transfer`, whose callbacks
 * park exceptions until libcurl has returned.
 */
#include "vclient/lib/updater.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <functional>
#include <iostream>
#include <new>
#include <string_view>
#include <utility>

#include "vclient/cHandle.hpp"
#include "vclient/config/yaml.hpp"
#include "vclient/error.hpp"
#include "vclient/lib/backupOs.hpp"
#include "vclient/lib/fileIo.hpp"
#include "vclient/logger/logging.hpp"
#include "vclient/net/connectionManager.hpp"
#include "vclient/net/tlsSettings.hpp"
#include "vclient/strings.hpp"

namespace vclient {
namespace {

using CurlEasy = CHandle<CURL, curl_easy_cleanup>;
using CurlList = CHandle<curl_slist, curl_slist_free_all>;
using DigestContext = CHandle<EVP_MD_CTX, EVP_MD_CTX_free>;

constexpr const char* kDescriptor = "resources/app-update.yml";
constexpr std::size_t kDigestLength = 32;
// More than any checksum file holds; the rest of a longer body is not kept.
constexpr std::size_t kMaxChecksumBody = 4096;

// Indexed by `tm_wday` (0 is Sunday) and `tm_mon` (0 is January), so the order is fixed.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

logging::Logger& updater_log() { return logging::getLogger("updater"); }

// What a transfer reports besides its body.
struct Answer {
  long status = 0;
  std::optional<std::string> last_modified;  // of the final answer
};

// Per-transfer state reached from libcurl's callbacks; no exception crosses them.
struct TransferState {
  std::function<void(std::string_view)> body;
  std::optional<std::string> last_modified;
  std::exception_ptr error;

  // Called by libcurl once per header line. Returning a count other than the one given makes
  // libcurl stop the transfer, so 0 after a caught exception ends it and `transfer` rethrows
  // `error`.
  static size_t on_header(char* data, size_t size, size_t count, void* self) {
    auto& state = *static_cast<TransferState*>(self);
    const size_t n = size * count;
    try {
      std::string_view line(data, n);
      if (line.starts_with("HTTP/")) {
        state.last_modified.reset();  // a new answer (after a redirect)
      } else if (istarts_with(line, "last-modified:")) {
        // 14 is the length of "last-modified:". The blanks and the line end must go, because
        // `parse_http_date` accepts exactly 29 characters.
        line.remove_prefix(14);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
          line.remove_prefix(1);
        while (!line.empty() &&
               (line.back() == '\r' || line.back() == '\n' || line.back() == ' ')) {
          line.remove_suffix(1);
        }
        state.last_modified = std::string(line);
      }
      return n;
    } catch (...) {
      state.error = std::current_exception();
      return 0;
    }
  }

  static size_t on_body(char* data, size_t size, size_t count, void* self) {
    auto& state = *static_cast<TransferState*>(self);
    try {
      if (state.body) state.body(std::string_view(data, size * count));
      return size * count;
    } catch (...) {
      state.error = std::current_exception();
      return 0;
    }
  }
};

enum class Method { kHead, kGet };

// One request to the update server over verified HTTPS. A HEAD carries
// "if-modified-since" and follows no redirect; a GET follows https redirects and hands
// the decoded body to `body`. Throws TransferError, or the error of `body`.
Answer transfer(const Updater::Options& options, Method method, const std::string& url,
                const std::string& if_modified_since, std::function<void(std::string_view)> body) {
  CurlEasy easy(curl_easy_init());
  if (!easy) throw TransferError(CURLE_FAILED_INIT, "updater: " + url + ": no transfer handle");
  CURL* h = easy.get();
  char error_buffer[CURL_ERROR_SIZE] = {};
  TransferState state;
  state.body = std::move(body);
  apply_tls_settings(h);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, options.connect_timeout);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, options.low_speed_limit);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, options.low_speed_time);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &TransferState::on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &state);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &TransferState::on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &state);
  CurlList headers;
  if (method == Method::kHead) {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    const std::string line = "if-modified-since: " + if_modified_since;
    // The append copies `line`, but libcurl does not copy the list: `headers` has to live until
    // `curl_easy_perform` is done, so it is declared outside this block.
    headers.reset(curl_slist_append(nullptr, line.c_str()));
    if (!headers) throw std::bad_alloc();
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  } else {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");  // decoded as it arrives
  }
  const CURLcode rc = curl_easy_perform(h);
  // Comes before the test of `rc`: a callback that returned 0 also makes `rc` a write error, which
  // would hide the real cause, such as a failed write in `body`.
  if (state.error) std::rethrow_exception(state.error);
  const char* name = method == Method::kHead ? "HEAD" : "GET";
  if (rc != CURLE_OK) {
    throw TransferError(rc, std::string("updater: ") + name + " " + url + ": " +
                                (error_buffer[0] ? error_buffer : curl_easy_strerror(rc)));
  }
  Answer answer;
  // No option set here turns an HTTP error status into a failure, so a 404 can get this far with
  // its page already handed to `body`; the status is for the caller to judge.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
  answer.last_modified = std::move(state.last_modified);
  return answer;
}

// Two decimal digits at `text[at]`; -1 when they are not.
int two_digits(const std::string& text, std::size_t at) {
  const char a = text[at], b = text[at + 1];
  if (a < '0' || a > '9' || b < '0' || b > '9') return -1;
  return (a - '0') * 10 + (b - '0');
}

int index_of(const char* const* names, int count, std::string_view name) {
  for (int i = 0; i < count; ++i) {
    if (name == names[i]) return i;
  }
  return -1;
}

// The permission bits an update of the installed file at `path` gets: those it has, or
// 0644 for a first installation.
mode_t installed_mode(const std::string& path) {
  // Any failure of `stat`, not just a missing file, gives 0644. The mask drops the set-user-ID,
  // set-group-ID and sticky bits.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0644;
}

}  // namespace

// Hex MD5 of the file's content, or nothing when the file does not exist; other open errors go on
// to the caller. The digits are lower case, which matters because `install_file` compares them as
// text.
std::optional<std::string> file_md5(const std::string& path) {
  UniqueFd fd;
  try {
    fd = open_fd(path, O_RDONLY);
  } catch (const IOError& e) {
    if (e.error_number() == ENOENT) return std::nullopt;
    throw;
  }
  DigestContext context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1) {
    throw Error("updater: " + path + ": MD5 digest not available");
  }
  std::string block(64 * 1024, '\0');
  for (;;) {
    const std::size_t n = read_full(fd.get(), block.data(), block.size(), path);
    if (n == 0) break;
    EVP_DigestUpdate(context.get(), block.data(), n);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest, &length);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xf];
  }
  return hex;
}

// Writes the time in UTC, in the form `parse_http_date` reads back: 1546336800 becomes "Tue, 01
// Jan 2019 10:00:00 GMT".
std::string http_date(std::time_t when) {
  std::tm tm{};
  ::gmtime_r(&when, &tm);
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return text;
}

// Accepts this one date form and returns nothing for other text. The length is tested first, which
// makes the fixed positions valid to read. The day name has to be a known one but is not compared
// with the date.
std::optional<std::time_t> parse_http_date(const std::string& text) {
  // "Tue, 01 Jan 2019 10:00:00 GMT": fixed positions.
  if (text.size() != 29 || text.compare(3, 2, ", ") != 0 || text[7] != ' ' || text[11] != ' ' ||
      text[16] != ' ' || text[19] != ':' || text[22] != ':' || text[25] != ' ') {
    return std::nullopt;
  }
  const std::string zone = text.substr(26);
  if (index_of(kDays, 7, std::string_view(text).substr(0, 3)) < 0 ||
      (zone != "GMT" && zone != "UTC")) {
    return std::nullopt;
  }
  const int month = index_of(kMonths, 12, std::string_view(text).substr(8, 3));
  const int day = two_digits(text, 5), hour = two_digits(text, 17), minute = two_digits(text, 20),
            second = two_digits(text, 23), century = two_digits(text, 12),
            year2 = two_digits(text, 14);
  // Has to come before the month table is read, since an unknown month is -1. Second 60 is let
  // through for leap seconds, and `timegm` carries it into the next minute.
  if (month < 0 || day < 1 || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 ||
      second > 60 || century < 0 || year2 < 0) {
    return std::nullopt;
  }
  const int year = century * 100 + year2;
  static constexpr int kDaysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // `month` counts from 0, so 1 is February: day 29 passes for 2020 and 2000 but not for 2019 or
  // 1900.
  if (day > kDaysIn[month] + (month == 1 && leap ? 1 : 0)) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // `timegm` takes the fields as UTC; `mktime` would shift the result by the local zone.
  return ::timegm(&tm);
}

Updater::Updater() : Updater(Options{}) {}

Updater::Updater(Options options)
    : options_(options),
      filelist_{"library.zip", kNativeHashModuleFile},
      program_dir_(bos().getCurrentDir()),
      data_dir_(bos().getDataDir()) {
  const std::string descriptor = program_dir_ + "/" + kDescriptor;
  const Value map = yaml_load(read_file(descriptor));
  if (!map.is_object() || !map.contains("url") || !map["url"].is_string()) {
    throw ValueError("updater: " + descriptor + ": no text \"url\" in the descriptor");
  }
  url_ = map["url"].get<std::string>() + "/win-unpacked/";
}

std::string Updater::file_url(const std::string& name) const {
  std::string base = url_;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/" + name;
}

// True means stop: `need_update` then answers false and the install methods return, after a logged
// error and without a request.
bool Updater::refused_scheme() const {
  if (istarts_with(url_, "https://")) return false;
  updater_log().error("updater: " + url_ + ": refused: updates are fetched over https only");
  return true;
}

void Updater::print(const std::string& line) {
  std::ostream& out = options_.out ? *options_.out : std::cout;
  out << line << '\n' << std::flush;
}

// Stops at the first file that is missing here or newer on the server; a missing one needs no
// request.
bool Updater::need_update() {
  if (refused_scheme()) return false;
  for (const auto& name : filelist_) {
    const std::string address = file_url(name);
    struct stat st {};
    if (::stat((program_dir_ + "/" + name).c_str(), &st) != 0) {
      print("local file not found");
      return true;
    }
    // A server that honours the date answers 304 when its copy is not newer. Any status other than
    // 200 counts as no update, a redirect included, since a HEAD follows none.
    const Answer answer =
        transfer(options_, Method::kHead, address, http_date(st.st_mtime), nullptr);
    if (answer.status == 200) {
      print("remote more recent " + address);
      return true;
    }
  }
  return false;
}

void Updater::install() {
  if (refused_scheme()) return;
  // A wrong digest is logged and the next file still gets its turn, whereas an exception ends the
  // loop, with earlier files possibly replaced already.
  for (const auto& name : filelist_) install_file(name);
}

void Updater::install_file(const std::string& name) {
  if (refused_scheme()) return;
  const std::string installed = program_dir_ + "/" + name;
  const std::string download = data_dir_ + "/" + name;
  const std::string address = file_url(name);
  // The installed file is not touched until both requests are done and the digests agree. On a
  // mismatch the download stays in the data directory and the method returns normally.
  const std::optional<std::string> local = download_update(address, download);
  const std::string remote = get_remote_md5(address);
  if (!local || *local != remote) {
    updater_log().critical(name + " Wrong MD5. no update");
    return;
  }
  // The verified download replaces the installed file whole, keeping its date and the
  // installed file's permissions (the download itself is private).
  const UniqueFd in = open_fd(download, O_RDONLY | O_NOFOLLOW);
  // Read while the path still names the old file, and applied before the rename, so the new file
  // never stands at the installed path with the download's 0600.
  const mode_t mode = installed_mode(installed);
  if (::fchmod(in.get(), mode) != 0) throw io_error("chmod", download, errno);
  if (::rename(download.c_str(), installed.c_str()) == 0) {
    fsync_dir(program_dir_);
  } else if (errno == EXDEV) {
    // Another file system: copy beside the installed file, then rename there.
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) throw io_error("stat", download, errno);
    AtomicFileWriter out(installed, mode, ".update");
    std::string block(64 * 1024, '\0');
    while (const std::size_t n = read_full(in.get(), block.data(), block.size(), download)) {
      out.write(std::string_view(block.data(), n));
    }
    // Set after the last write, which would move the modification time again. Without it the copy
    // would carry the time of installation, and `need_update` would send that instead of the
    // server's date.
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(out.fd(), times) != 0) throw io_error("utime", out.temp_path(), errno);
    out.commit();
    ::unlink(download.c_str());
  } else {
    throw io_error("rename", download, errno);
  }
  updater_log().warning(name + " : Update applied ...");
}

std::optional<std::string> Updater::download_update(const std::string& address,
                                                    const std::string& path) {
  print("get  " + address);
  // A private file of our own until the body is complete; a broken transfer leaves
  // nothing behind.
  AtomicFileWriter writer(path, 0600, ".download");
  const Answer answer = transfer(options_, Method::kGet, address, {},
                                 [&writer](std::string_view data) { writer.write(data); });
  // The digest of the bytes received, taken before the dates are set (a read would move
  // the access time).
  const std::optional<std::string> digest = file_md5(writer.temp_path());
  // Only a 200 has its date applied. The body of another status is committed as well, undated, and
  // left to the digest comparison in `install_file`.
  if (answer.status == 200) {
    const std::optional<std::time_t> when =
        answer.last_modified ? parse_http_date(*answer.last_modified) : std::nullopt;
    // The body is kept under its final name even so, but the exception leaves `install_file`
    // before the checksum is fetched, and the installed file stays as it is.
    if (!when) {
      writer.commit();
      throw Error("updater: " + address + ": no valid Last-Modified date in the answer");
    }
    const struct timespec times[2] = {{*when, 0}, {*when, 0}};
    if (::futimens(writer.fd(), times) != 0) throw io_error("utime", writer.temp_path(), errno);
  }
  writer.commit();
  return digest;
}

// The checksum text for `address`, cut to 32 characters so that a line end or file name after the
// digest does not count. A shorter body gives a shorter text, which cannot equal a full digest.
std::string Updater::get_remote_md5(const std::string& address) {
  std::string body;
  (void)transfer(options_, Method::kGet, address + ".md5", {}, [&body](std::string_view data) {
    // Once 4096 bytes are kept, the rest is dropped without stopping the transfer: with 4000 held,
    // the next piece adds at most 96, and after that 0.
    body.append(data.substr(0, kMaxChecksumBody - std::min(body.size(), kMaxChecksumBody)));
  });
  return body.substr(0, kDigestLength);
}

}  // namespace vclient
