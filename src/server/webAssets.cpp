/*
 * Fills the static folder in two phases per archive: all members are first read into memory and
 * checked, and only then written, so a corrupt archive changes no asset. The default archive goes
 * first and the branding archive second, which lets branding files replace defaults of the same
 * name. A download happens beforehand, only while no branding archive is present. Member names are
 * cut into plain components, and the writer walks those one folder at a time from an open
 * descriptor instead of handing a joined path to the system.
 */
#include "server/webAssets.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "vclient/cHandle.hpp"
#include "vclient/config/configManager.hpp"
#include "vclient/lib/backupOs.hpp"
#include "vclient/lib/fileIo.hpp"
#include "vclient/logger/logging.hpp"
#include "vclient/net/connectionManager.hpp"
#include "vclient/net/responseStream.hpp"
#include "vclient/strings.hpp"

namespace vclient::server {
namespace {

using ArchiveReader = CHandle<archive, archive_read_free>;

logging::Logger& service_logger() { return logging::getLogger("server"); }

std::string static_folder() { return bos().getDataDir() + "/static"; }

// Uses lstat, so a symbolic link counts as present even when its target is missing; a failure of
// any kind counts as absent.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// One member of an archive, read and checked, ready to be written.
struct Member {
  std::vector<std::string> components;  // below the static folder, never empty
  bool folder = false;
  std::string data;
};

// Builds the path shown in error texts, not one that is opened: {"css", "app.css"} gives
// "static/css" for a count of 1 and "static/css/app.css" for 2.
std::string joined(const std::vector<std::string>& components, std::size_t count) {
  std::string out = "static";
  for (std::size_t i = 0; i < count; ++i) out += "/" + components[i];
  return out;
}

std::string archive_cause(archive* a, const char* fallback) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : fallback;
}

// Reads every member of the zip archive held in `bytes`, checking each against its CRC-32.
// Members without a name inside the folder, links and special files are read (so their CRC
// is checked) and left out. Throws BadZipFile.
std::vector<Member> read_members(const std::string& filename, const std::string& bytes) {
  if (bytes.empty()) throw BadZipFile("server: " + filename + ": empty file");
  ArchiveReader reader(archive_read_new());
  archive* a = reader.get();
  if (a == nullptr) throw std::bad_alloc();
  // Read through the central directory only: an archive without its end record (cut off)
  // is corrupt, not a stream of whatever members came in whole.
  archive_read_support_format_zip_seekable(a);
  // libarchive reads from this buffer in place, so `bytes` must stay alive and unchanged for as
  // long as the reader is used.
  if (archive_read_open_memory(a, bytes.data(), bytes.size()) != ARCHIVE_OK) {
    throw BadZipFile("server: " + filename + ": " + archive_cause(a, "not a zip archive"));
  }
  std::vector<Member> members;
  // Runs across all members, those left out later included, so many small members meet the same
  // limit as one large one.
  std::uint64_t total = 0;
  archive_entry* entry = nullptr;
  while (true) {
    const int rc = archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) break;
    // A warning on a header still leaves a usable entry, so only worse results reject the archive.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      throw BadZipFile("server: " + filename + ": " + archive_cause(a, "unreadable member"));
    }
    const char* name = archive_entry_pathname_utf8(entry);
    // The UTF-8 form is null when the stored name cannot be converted; the raw bytes then serve as
    // the name.
    if (name == nullptr) name = archive_entry_pathname(entry);
    const std::string member_name = name != nullptr ? name : "";

    Member member;
    char buffer[64 * 1024];
    while (true) {
      const la_ssize_t n = archive_read_data(a, buffer, sizeof buffer);
      if (n == 0) break;
      // Stricter than for headers: ARCHIVE_WARN is negative too, so even a warning while reading
      // data rejects the whole archive.
      if (n < 0) {
        throw BadZipFile("server: " + filename + ": " + member_name + ": " +
                         archive_cause(a, "unreadable member"));
      }
      total += static_cast<std::uint64_t>(n);
      // Tested before the append, so the collected data never grows past the limit, whatever sizes
      // the headers claim.
      if (total > kMaxUnpackedAssetBytes) {
        throw BadZipFile("server: " + filename + ": more than " +
                         std::to_string(kMaxUnpackedAssetBytes) + " bytes once unpacked");
      }
      member.data.append(buffer, static_cast<std::size_t>(n));
    }

    const auto type = archive_entry_filetype(entry);
    const bool is_link =
        archive_entry_hardlink(entry) != nullptr || archive_entry_symlink(entry) != nullptr;
    // Hard links are tested apart from the type because such an entry can carry the type of a
    // regular file.
    if (is_link || (type != AE_IFREG && type != AE_IFDIR)) continue;
    member.components = member_components(member_name);
    // Keeps the rule that components are never empty, which write_members needs for `depth - 1`
    // and `back()`.
    if (member.components.empty()) continue;
    member.folder = type == AE_IFDIR;
    if (member.folder) member.data.clear();
    members.push_back(std::move(member));
  }
  return members;
}

// Opens (making it when missing) the folder `components[0..count)` below `root`, following
// no link. Throws AssetFolderError.
UniqueFd open_folder(int root, const std::vector<std::string>& components, std::size_t count) {
  // Works on a duplicate, so the caller's root stays open and the result has its own owner even
  // when `count` is 0, as for a file directly in the static folder.
  UniqueFd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!current)
    throw AssetFolderError("server: static: cannot open folder: " + std::string(strerror(errno)));
  for (std::size_t i = 0; i < count; ++i) {
    const char* name = components[i].c_str();
    // EEXIST is not trusted to mean a folder: the openat below refuses a plain file or a link of
    // that name.
    if (::mkdirat(current.get(), name, 0755) != 0 && errno != EEXIST) {
      throw AssetFolderError("server: " + joined(components, i + 1) +
                             ": cannot create folder: " + strerror(errno));
    }
    UniqueFd next(::openat(current.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      throw AssetFolderError("server: " + joined(components, i + 1) +
                             ": cannot open folder: " + strerror(errno));
    }
    current = std::move(next);
  }
  return current;
}

// Writes `data` as the file `name` of the folder `dir`: a temporary file beside it, renamed
// over the old entry (a link in its place is replaced, never followed). No fsync: the assets
// are written again at every start. Throws IOError.
void write_file_at(int dir, const std::string& name, const std::string& data,
                   const std::string& shown) {
  // "app.js" is written as ".app.js.part" in the same folder, so the rename stays within one file
  // system. A leftover of that name is removed first, since O_EXCL would fail on it.
  const std::string temp = "." + name + ".part";
  (void)::unlinkat(dir, temp.c_str(), 0);
  UniqueFd fd(
      ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) throw io_error("open", shown, errno);
  try {
    write_all(fd.get(), data, shown);
    // Closed before the rename because close can still report a write error; the old file then
    // stays in place.
    if (const int err = fd.close(); err != 0) throw io_error("close", shown, err);
    if (::renameat(dir, temp.c_str(), dir, name.c_str()) != 0)
      throw io_error("rename", shown, errno);
  } catch (...) {
    (void)::unlinkat(dir, temp.c_str(), 0);
    throw;
  }
}

void write_members(const std::vector<Member>& members) {
  const std::string folder = static_folder();
  UniqueFd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root)
    throw AssetFolderError("server: " + folder + ": cannot open folder: " + strerror(errno));
  // Members are written in archive order, so of two files with the same components the later one
  // remains. A failure midway leaves the earlier members written.
  for (const Member& m : members) {
    const std::size_t depth = m.components.size();
    if (m.folder) {
      (void)open_folder(root.get(), m.components, depth);
      continue;
    }
    // For "css/app.css" the depth is 2: one folder, "css", is opened or made, and "app.css" is
    // written inside it. Parent folders therefore need no entries of their own in the archive.
    const UniqueFd dir = open_folder(root.get(), m.components, depth - 1);
    write_file_at(dir.get(), m.components.back(), m.data, joined(m.components, depth));
  }
}

// The archive `filename` read whole and checked. Throws IOError, BadZipFile.
std::vector<Member> read_archive(const std::string& filename) {
  return read_members(filename, read_file(filename));
}

// The body of `url`, or nothing with the reason of the failure in `reason`. Throws
// TransferError for a malformed address and for a body broken off.
std::optional<std::string> fetch(const std::string& url, std::string& reason) {
  if (!istarts_with(url, "https://")) {
    reason = url + ": only https addresses are fetched";
    return std::nullopt;
  }
  std::unique_ptr<ResponseStream> stream;
  try {
    stream = std::make_unique<ResponseStream>(url, ResponseStream::Settings{});
  } catch (const TransferError& e) {
    // A malformed address goes on to the caller as an exception; other transfer failures at this
    // point only become a reason to log.
    if (e.curl_code == CURLE_URL_MALFORMAT) throw;
    reason = e.what();
    return std::nullopt;
  } catch (const RedirectRefused& e) {
    reason = e.what();
    return std::nullopt;
  }
  if (stream->status() < 200 || stream->status() > 299) {
    reason = "HTTP status " + std::to_string(stream->status());
    return std::nullopt;
  }
  std::string body;
  // An empty chunk marks the end of the body. The size is tested after each append, so an endless
  // body is given up soon after it crosses the limit.
  for (std::string chunk; !(chunk = stream->read(256 * 1024)).empty();) {
    body += chunk;
    if (body.size() > kMaxCustomArchiveBytes) {
      reason = "more than " + std::to_string(kMaxCustomArchiveBytes) + " bytes";
      return std::nullopt;
    }
  }
  return body;
}

void extract_default_assets() {
  const std::string program_dir = bos().getCurrentDir();
  std::string archive = program_dir + "/static.zip";
  if (!exists(archive)) archive = program_dir + "/Resources/static.zip";
  // With neither archive present the static folder is left as it is, without an error.
  if (!exists(archive)) return;
  try {
    unzip(archive);
  } catch (const IOError& e) {
    service_logger().error(e.what());
    throw ExitRequest{1};
  }
}

void extract_custom_assets() {
  const std::string path = get_custom_path();
  if (!exists(path)) return;
  logging::Logger& logger = service_logger();
  logger.warning(strprintf("opening custom zipfile at %s", path.c_str()));
  try {
    // Reading comes before the second message and before any write, so a corrupt archive reaches
    // the handler below with the static folder untouched.
    const std::vector<Member> members = read_archive(path);
    logger.warning("extracting custom zipfile");
    write_members(members);
  } catch (const BadZipFile&) {
    logger.error(strprintf("%s is not a zipfile or is corrupted", path.c_str()));
    // The file may have gone since it was read. Deleting it also lets the next run_asset_step find
    // it absent and download it afresh when `custom_url` is set.
    if (exists(path)) {
      logger.warning(strprintf("removing %s", path.c_str()));
      if (::unlink(path.c_str()) != 0) throw io_error("unlink", path, errno);
    }
  } catch (const IOError&) {
    // An archive that cannot be read or a file that cannot be written ends the step quietly.
  }
}

}  // namespace

// "C:\..\css//app.css" gives "css", "app.css". Empty parts leave `first` set, so the drive in
// "/C:/x" is dropped as well, while "a/C:/x" keeps "C:" as an ordinary name.
std::vector<std::string> member_components(std::string_view name) {
  std::vector<std::string> out;
  std::size_t start = 0;
  bool first = true;
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    const bool drive = first && part.size() == 2 && part[1] == ':' &&
                       ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= 'a' && part[0] <= 'z'));
    if (!part.empty()) first = false;
    if (!drive && !part.empty() && part != "." && part != "..") out.emplace_back(part);
    // At the last part `end` equals the size, so this steps past it and ends the loop; an empty
    // name takes one pass and yields nothing.
    start = end + 1;
  }
  return out;
}

std::string get_custom_path() {
  const std::string program_dir = bos().getCurrentDir();
  return program_dir + (bos().isOsX() ? "/Resources/custom.zip" : "/custom.zip");
}

void get_custom_zipfile_from_url(const std::string& path) {
  // Constructing the store has side effects: a missing configuration file is created, and a
  // missing global section is added and saved.
  const ConfigManager config(kGlobalSection);
  // The default must not be null, since `get` throws ConfigNotFound for a missing key in that
  // case. A key stored as null still comes back as null, hence the test below.
  const Value url = config.get("custom_url", "");
  if (url.is_null() || (url.is_string() && url.get<std::string>().empty())) return;
  if (!url.is_string()) throw TypeError("server: custom_url: not a text");
  const std::string address = url.get<std::string>();
  logging::Logger& logger = service_logger();
  logger.warning(strprintf("downloading custom zipfile from %s", address.c_str()));
  std::string reason;
  const std::optional<std::string> body = fetch(address, reason);
  if (!body) {
    logger.error(strprintf("Unable to get custom zipfile: %s", reason.c_str()));
    return;
  }
  write_file_atomic(path, *body, 0644);
}

void extract_compressed_data() {
  extract_default_assets();
  extract_custom_assets();
}

// The argument is complete before write_members starts, which is what keeps a bad archive from
// being partly written.
void unzip(const std::string& filename) { write_members(read_archive(filename)); }

void run_asset_step() {
  const std::string path = get_custom_path();
  // An archive already present is kept, whatever `custom_url` now says. A download that only logs
  // its failure still lets the default assets be unpacked.
  if (!exists(path)) get_custom_zipfile_from_url(path);
  extract_compressed_data();
}

}  // namespace vclient::server
