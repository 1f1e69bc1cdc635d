/*
 * Builds tar archives in a memory stream, plain or gzip-compressed, and reads them back. When
 * writing, the add methods append members through write_raw(), which counts the tar bytes before
 * compression, and add_velm_file() also collects one JSON record per file. close() appends those
 * records as a last member, then the tar end and the gzip end, so tobuf() gives a complete archive
 * only after it. When reading, the constructor loads all headers and contents at once, and
 * extractfile() answers from memory.
 */
#include "vclient/lib/multiFileArchive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "vclient/cHandle.hpp"
#include "vclient/error.hpp"
#include "vclient/files/fileObj.hpp"
#include "vclient/files/pipeline/sha1.hpp"
#include "vclient/files/velmFileInfo.hpp"
#include "vclient/lib/buffer/gzipWriter.hpp"
#include "vclient/lib/fileIo.hpp"

namespace vclient {
namespace {

// Holds the JSON array written by close(). Entry i of the array describes the member named i.
const char* const kMetaMember = ".vfiles_meta";

std::string user_name(uid_t uid) {
  // The strings of the passwd entry live in this buffer, so the name is copied out on return. An
  // unknown id, or an entry too large for the buffer, gives an empty name.
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* res = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) == 0 && res) return res->pw_name;
  return {};
}

std::string group_name(gid_t gid) {
  std::vector<char> buf(16384);
  struct group gr {};
  struct group* res = nullptr;
  if (::getgrgid_r(gid, &gr, buf.data(), buf.size(), &res) == 0 && res) return res->gr_name;
  return {};
}

// Gives the tar type flag for a libarchive file type. Hard links are absent here because
// libarchive reports them apart from the type; read_archive() gives them '1'.
char tar_type_of(unsigned int filetype) {
  switch (filetype) {
    case AE_IFLNK: return '2';
    case AE_IFCHR: return '3';
    case AE_IFBLK: return '4';
    case AE_IFDIR: return '5';
    case AE_IFIFO: return '6';
    default: return '0';
  }
}

using ArchiveReader = CHandle<archive, archive_read_free>;

// The reader's last error as "MultiFilesArchive: read: <cause>".
Error read_error(archive* a) {
  const char* cause = archive_error_string(a);
  return Error(std::string("MultiFilesArchive: read: ") + (cause ? cause : "damaged archive"));
}

using DirHandle = CHandle<DIR, ::closedir>;

// The entry names of the folder at `path`, which must still be the one lstat recorded
// (a folder swapped for a link is not listed). Throws IOError, FileChangedError.
std::vector<std::string> list_folder(const std::string& path, const FileStamp& recorded) {
  UniqueFd fd = open_fd(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK);
  struct stat st {};
  // Examines the opened descriptor rather than the path, so the folder that is compared is the
  // very one that is listed.
  if (::fstat(fd.get(), &st) != 0) throw io_error("fstat", path, errno);
  if (st.st_dev != recorded.dev || st.st_ino != recorded.ino)
    throw FileChangedError("opendir: " + path + ": folder changed since it was examined");
  // If fdopendir fails, fd still owns the descriptor and closes it. After success the ownership
  // must be given up, or it would be closed twice.
  const DirHandle dir(::fdopendir(fd.get()));
  if (!dir) throw io_error("opendir", path, errno);
  (void)fd.release();  // the DIR stream owns it now
  std::vector<std::string> entries;
  while (const dirent* ent = ::readdir(dir.get())) {
    const std::string child = ent->d_name;
    // Following "." or ".." would make the recursion in add_path() endless.
    if (child != "." && child != "..") entries.push_back(child);
  }
  return entries;
}

}  // namespace

MultiFilesArchive::MultiFilesArchive(std::shared_ptr<MemoryStream> stream, const std::string& mode,
                                     const logging::Clock& clock, GzipWorkspace* workspace)
    : stream_(stream ? std::move(stream) : std::make_shared<MemoryStream>()) {
  stream_->seek(0);
  if (mode == "w:gz") {
    // The time is floored to whole seconds, so 1700000000.9 gives 1700000000. It passes through a
    // signed 64-bit integer because converting a negative floating value straight to an unsigned
    // type is undefined.
    const auto mtime = static_cast<std::uint32_t>(static_cast<std::int64_t>(std::floor(clock())));
    gzip_ = std::make_unique<GzipWriter>(*stream_, std::nullopt, mtime, kUploadGzipLevel,
                                         kUploadGatherLimit, workspace);
  } else if (mode == "w" || mode == "w:") {
  } else if (mode == "r" || mode == "r:" || mode == "r:*" || mode == "r:gz") {
    reading_ = true;
    // Runs inside the constructor, so a damaged archive throws and no half-loaded object exists.
    read_archive();
  } else {
    throw ValueError("MultiFilesArchive: mode: unknown mode '" + mode + "'");
  }
}

MultiFilesArchive::~MultiFilesArchive() = default;

std::unique_ptr<MultiFilesArchive> MultiFilesArchive::open(const std::string& mode,
                                                           std::shared_ptr<MemoryStream> stream,
                                                           const logging::Clock& clock,
                                                           GzipWorkspace* workspace) {
  return std::make_unique<MultiFilesArchive>(std::move(stream), mode, clock, workspace);
}

void MultiFilesArchive::read_archive() {
  const ArchiveReader reader(archive_read_new());
  if (!reader) throw Error("MultiFilesArchive: read: out of memory");
  archive* const a = reader.get();
  // libarchive detects the compression from the bytes, so all the read modes behave alike, "r:gz"
  // included.
  archive_read_support_filter_all(a);
  archive_read_support_format_tar(a);
  // Held by reference: the reader works directly on these bytes, so the stream must not change
  // until the loop is done.
  const std::string& bytes = stream_->getvalue();
  if (archive_read_open_memory(a, bytes.data(), bytes.size()) != ARCHIVE_OK)
    throw read_error(a);
  archive_entry* e = nullptr;
  int rc = ARCHIVE_OK;
  // A warning still delivers a usable header, so reading goes on. Any other code leaves the loop
  // and is judged after it.
  while ((rc = archive_read_next_header(a, &e)) == ARCHIVE_OK || rc == ARCHIVE_WARN) {
    TarMember m;
    m.name = archive_entry_pathname(e) ? archive_entry_pathname(e) : "";
    m.size = static_cast<std::uint64_t>(archive_entry_size(e));
    m.mode = archive_entry_perm(e);
    m.mtime = archive_entry_mtime(e);
    // A hard link is recognised by its target, not by its file type, so it has to be tested first.
    m.type = archive_entry_hardlink(e) ? '1' : tar_type_of(archive_entry_filetype(e));
    const char* link = archive_entry_hardlink(e) ? archive_entry_hardlink(e) : archive_entry_symlink(e);
    m.linkname = link ? link : "";
    m.uid = archive_entry_uid(e);
    m.gid = archive_entry_gid(e);
    m.uname = archive_entry_uname(e) ? archive_entry_uname(e) : "";
    m.gname = archive_entry_gname(e) ? archive_entry_gname(e) : "";
    m.devmajor = static_cast<std::uint32_t>(archive_entry_rdevmajor(e));
    m.devminor = static_cast<std::uint32_t>(archive_entry_rdevminor(e));
    std::string data;
    char buf[65536];
    // Zero marks the end of this member's data and a negative count is an error.
    for (la_ssize_t n; (n = archive_read_data(a, buf, sizeof buf)) != 0;) {
      if (n < 0) throw read_error(a);
      data.append(buf, static_cast<std::size_t>(n));
    }
    // Both vectors grow together: extractfile() uses one index for the member and its content.
    members_.push_back(std::move(m));
    contents_.push_back(std::move(data));
  }
  // Only a proper end of archive is accepted; a fatal header error throws instead of returning a
  // shortened list.
  if (rc != ARCHIVE_EOF)
    throw read_error(a);
}

std::vector<TarMember> MultiFilesArchive::getmembers() const { return members_; }

std::vector<std::string> MultiFilesArchive::getnames() const {
  std::vector<std::string> names;
  for (const auto& m : members_) names.push_back(m.name);
  return names;
}

std::unique_ptr<StringBuffer> MultiFilesArchive::extractfile(const std::string& filename) const {
  if (!reading_) throw Error("MultiFilesArchive: extractfile: archive not opened for reading");
  // Searches from the end, so the last of several members with the same name wins. Testing before
  // the decrement keeps the unsigned index valid: three members are visited as 2, 1, 0, and an
  // empty archive skips the loop.
  for (std::size_t i = members_.size(); i-- > 0;) {
    if (members_[i].name != filename) continue;
    if (!members_[i].isfile()) return nullptr;
    return std::make_unique<StringBuffer>(contents_[i]);
  }
  throw KeyError("MultiFilesArchive: extractfile: filename '" + filename + "' not found");
}

std::unique_ptr<StringBuffer> MultiFilesArchive::extractfile(const TarMember& member) const {
  // Looks up by name alone, so for a duplicated name even an earlier member gives the content of
  // the last one.
  return extractfile(member.name);
}

void MultiFilesArchive::check_writable() const {
  if (closed_) throw Error("MultiFilesArchive: archive is closed");
  if (reading_) throw Error("MultiFilesArchive: archive not opened for writing");
}

void MultiFilesArchive::write_raw(std::string_view bytes) {
  if (gzip_) gzip_->write(bytes);
  else stream_->write(bytes);
  // Counts uncompressed bytes, because the tar end written by close() depends on the tar's length
  // and not on the gzip output's.
  tar_written_ += bytes.size();
}

// The caller must have set member.size to data.size(), as the header is written from it. Tar data
// fills whole 512-byte blocks, so 700 bytes are followed by 324 bytes of padding.
void MultiFilesArchive::write_member(const TarMember& member, std::string_view data) {
  write_raw(tar_header(member));
  write_raw(data);
  write_raw(tar_padding(data.size()));
  members_.push_back(member);
}

// Nothing is written until the content, the record and the hash are all in hand, so a false result
// leaves the archive as it was and the caller can go on with the next file.
bool MultiFilesArchive::add_velm_file(VelmFileInfo& velm_file) {
  check_writable();
  TarMember member;
  // The name is the index its record will get: after two packed files the next is "2". A refused
  // file uses up no number.
  member.name = std::to_string(metas_header_.size());
  const std::int64_t size = velm_file.get_size();
  const auto want = static_cast<std::size_t>(std::max<std::int64_t>(size, 0));
  std::string record;
  try {
    // The stream is checked against the item's record: never the content of a file that
    // took its place. A file grown since contributes its first `size` bytes.
    FileObj in = velm_file.get_stream();
    // The buffer is reused between files and only grows, so it may hold older bytes past `want`;
    // the view below stops before them.
    if (file_data_.size() < want) file_data_.resize(want);
    if (want > 0 && in.read_into(file_data_.data(), want) < want)
      throw ReadError("end of file reached", 0);
    // Hashing reads the file too; its failures are read errors of this item.
    record = velm_file.tojson();
  } catch (const IOError& e) {
    logging::getLogger("vserverapi").critical(std::string("error reading file ") + e.what());
    return false;
  }
  const std::string_view data(file_data_.data(), want);
  // Hashes the bytes that will be packed, which catches a file rewritten in place with its size
  // unchanged.
  if (sha1_hex(data) != velm_file.get_sha()) {
    logging::getLogger("vserverapi").warning("file changed while packing: " + velm_file.get_path());
    return false;
  }
  member.size = data.size();
  write_member(member, data);
  // Added only after the member is written, which keeps names and array positions in step.
  metas_header_.push_back(std::move(record));
  return true;
}

void MultiFilesArchive::_add_filestream(const std::string& filepath, StreamBuffer& filestream) {
  check_writable();
  filestream.rewind();
  // The length goes into the header before any data, so the body must come to exactly this many
  // bytes.
  const std::uint64_t size = filestream.len();
  TarMember member;
  member.name = filepath;
  member.size = size;
  write_raw(tar_header(member));
  std::uint64_t done = 0;
  for (std::string piece = filestream.read(65536); !piece.empty() && done < size;
       piece = filestream.read(65536)) {
    // Cuts off anything beyond the announced length: with a size of 100000, a second full piece of
    // 65536 bytes is cut to 34464.
    if (done + piece.size() > size) piece.resize(static_cast<std::size_t>(size - done));
    write_raw(piece);
    done += piece.size();
  }
  // The header is already written and cannot be corrected, so a stream that ends early is an
  // error.
  if (done < size) throw ReadError("MultiFilesArchive: " + filepath + ": end of file reached", 0);
  write_raw(tar_padding(size));
  members_.push_back(member);
}

void MultiFilesArchive::add_regular_file(const std::string& filepath, StreamBuffer* filestream) {
  if (filestream) {
    _add_filestream(filepath, *filestream);
    return;
  }
  check_writable();
  std::string name = filepath;
  const auto first = name.find_first_not_of('/');
  // Member names are made relative: "/etc/hosts" becomes "etc/hosts", and "/" becomes an empty
  // name. A name given with a stream is kept as it is.
  name = first == std::string::npos ? std::string() : name.substr(first);
  add_path(filepath, name);
}

// Adds one path and, for a folder, everything below it by recursion. lstat does not follow links,
// so a link is stored as a link and cannot lead the walk elsewhere.
void MultiFilesArchive::add_path(const std::string& path, const std::string& name) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) throw io_error("lstat", path, errno);
  const FileStamp stamp = FileStamp::of(st);
  TarMember m;
  m.name = name;
  m.mode = st.st_mode & 07777;
  m.mtime = st.st_mtim.tv_sec;
  m.uid = st.st_uid;
  m.gid = st.st_gid;
  m.uname = user_name(st.st_uid);
  m.gname = group_name(st.st_gid);
  if (S_ISREG(st.st_mode)) {
    FileObj in(path, stamp);
    // At most the size seen by lstat is read, so a file that has grown contributes its first bytes
    // and one that has shrunk throws.
    std::string data = in.read(static_cast<std::size_t>(st.st_size));
    if (static_cast<std::int64_t>(data.size()) < st.st_size)
      throw ReadError("MultiFilesArchive: " + path + ": end of file reached", 0);
    m.size = data.size();
    write_member(m, data);
    return;
  }
  if (S_ISLNK(st.st_mode)) {
    // Some file systems report a link size of 0, hence the spare room. readlink adds no NUL, so
    // its count sets the length of the target.
    std::vector<char> buf(static_cast<std::size_t>(st.st_size) + 4096);
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) throw io_error("readlink", path, errno);
    m.type = '2';
    m.linkname.assign(buf.data(), static_cast<std::size_t>(n));
  } else if (S_ISDIR(st.st_mode)) {
    m.type = '5';
    if (!m.name.empty() && m.name.back() != '/') m.name += '/';
  } else if (S_ISFIFO(st.st_mode)) {
    m.type = '6';
  } else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
    m.type = S_ISCHR(st.st_mode) ? '3' : '4';
    m.devmajor = major(st.st_rdev);
    m.devminor = minor(st.st_rdev);
  } else {
    return;  // sockets have no tar form
  }
  // The folder's own member comes before its children, so an extractor meets the folder first.
  write_member(m, {});
  if (m.type != '5') return;
  const std::vector<std::string> entries = list_folder(path, stamp);
  // For "/srv/a" stored as "srv/a", child "b" is read from "/srv/a/b" and stored as "srv/a/b". For
  // the root the base stays empty, which gives "etc" and not "/etc".
  const std::string base = name.empty() || name.back() == '/' ? name : name + "/";
  const std::string dir_path = path.back() == '/' ? path : path + "/";
  for (const auto& child : entries) add_path(dir_path + child, base + child);
}

std::string MultiFilesArchive::tobuf() {
  // Reads from the start whatever the current position, and so moves the position of a stream the
  // caller may share.
  stream_->seek(0);
  return stream_->read(static_cast<std::size_t>(stream_->size()));
}

void MultiFilesArchive::close() {
  if (closed_) throw Error("MultiFilesArchive: archive is closed");
  if (!reading_) {
    // The records are already JSON text and are only joined. With none, the member holds "[]".
    std::string text = "[";
    for (std::size_t i = 0; i < metas_header_.size(); ++i) {
      if (i) text += ", ";
      text += metas_header_[i];
    }
    text += "]";
    StringBuffer meta(std::move(text));
    // This call refuses a closed archive, so closed_ may be set only at the end.
    _add_filestream(kMetaMember, meta);
    // Must follow the last member, and the gzip stream can be finished only once these bytes are
    // in it.
    write_raw(tar_end(tar_written_));
    if (gzip_) gzip_->finish();
  }
  closed_ = true;
}

void MultiFilesArchive::close_quietly() noexcept {
  try {
    if (!closed_) close();
  } catch (...) {
    // A failed close() leaves closed_ false. Setting it here makes later additions throw, although
    // the archive in the stream may be incomplete.
    closed_ = true;
  }
}

}  // namespace vclient
