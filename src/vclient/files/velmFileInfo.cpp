/*
 * Describes one backup item on demand: its metadata, backup path, content hash and segment list
 * are made when first asked for and then kept. `get_meta` is the base: from one lstat result it
 * builds the record, its JSON text, the size and the stamp. Content is read through `get_stream`,
 * which opens the file against that stamp, and `hash_content`, which runs the jobs over the stream
 * and then checks that the file did not change. Hashes and segments are stored only after that
 * check has passed.
 */
#include "vclient/files/velmFileInfo.hpp"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <charconv>
#include <vector>

#include "vclient/error.hpp"
#include "vclient/files/pipeline/pipeline.hpp"
#include "vclient/files/pipeline/rabin_split_job.hpp"
#include "vclient/files/pipeline/sha_job.hpp"
#include "vclient/jsonText.hpp"
#include "vclient/lib/backupOs.hpp"
#include "vclient/utf8.hpp"

namespace vclient {
namespace {


// The pipeline's view of a byte range.
class FileObjInput : public InStream {
 public:
  explicit FileObjInput(FileObj& in) : in_(in) {}
  std::size_t read(char* dst, std::size_t size) override { return in_.read_into(dst, size); }

 private:
  FileObj& in_;
};

// Whole seconds of a time stamp, the fraction dropped (towards zero, also before 1970).
std::int64_t whole_seconds(const struct timespec& t) {
  auto sec = static_cast<std::int64_t>(t.tv_sec);
  // `tv_nsec` counts forward from `tv_sec`, so -1.5 s is held as -2 and 500000000; adding 1 gives
  // -1.
  if (sec < 0 && t.tv_nsec > 0) sec += 1;
  return sec;
}

}  // namespace

VelmFileInfo::VelmFileInfo(std::string file_type, std::string utf8_path,
                           std::optional<std::string> native_path)
    : type_(std::move(file_type)), path_(std::move(utf8_path)) {
  if (!is_valid_utf8(path_)) throw TypeError("Velm File accept only unicode");
  // An empty native path counts as none given.
  native_path_ = (native_path && !native_path->empty()) ? *native_path : path_;
}

std::string VelmFileInfo::str() const { return "VelmFile(" + type_ + ", \"" + path_ + "\")"; }

std::ostream& operator<<(std::ostream& os, const VelmFileInfo& item) { return os << item.str(); }

const std::string& VelmFileInfo::getbpath() {
  if (!bpath_ || bpath_->empty()) bpath_ = bos().toBackupFilename(path_);
  return *bpath_;
}

std::string VelmFileInfo::get_b64_path() {
  const std::string& b = getbpath();
  // Base64 gives 4 characters for each 3 bytes begun, and EVP_EncodeBlock also writes a closing
  // NUL: 4 bytes need 8 + 1. The resize below drops the NUL.
  std::string out(4 * ((b.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(b.data()),
                                static_cast<int>(b.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

const Value& VelmFileInfo::get_meta() {
  if (meta_) return *meta_;
  struct stat st {};
  // The walk's lstat is kept until the record is made: a record that failed (a link gone or
  // swapped since) fails the same way when asked again, rather than from a fresh lstat.
  if (lstat_) {
    st = *lstat_;
  } else if (::lstat(native_path_.c_str(), &st) != 0) {
    throw io_error("lstat", native_path_, errno);
  }
  const char* typ = "?";
  if (S_ISDIR(st.st_mode)) typ = "Dir";
  else if (S_ISREG(st.st_mode)) typ = "File";
  else if (S_ISLNK(st.st_mode)) typ = "Link";
  const bool file = S_ISREG(st.st_mode);
  const bool link = S_ISLNK(st.st_mode);

  std::optional<std::string> target;
  if (link) {
    // Some file systems report size 0 for a link, hence the 255. The extra byte lets the loop tell
    // a complete target from a cut one, since readlink truncates silently: a 10-byte target in 11
    // bytes is complete, while a full buffer is doubled and read again.
    std::vector<char> buf(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
    ssize_t n = 0;
    for (;;) {
      n = ::readlink(path_.c_str(), buf.data(), buf.size());
      if (n < 0) throw io_error("readlink", path_, errno);
      if (static_cast<std::size_t>(n) < buf.size()) break;
      buf.resize(buf.size() * 2);
    }
    target.emplace(buf.data(), static_cast<std::size_t>(n));
    if (!is_valid_utf8(*target))
      throw ValueError("readlink: " + path_ + ": link target is not valid UTF-8");
  }
  // The record and its text are made together: the text is what `json_dumps` writes for
  // the record, written here directly (most items are asked for it, every one in a backup).
  // Each key is added once: appended, without looking for it first.
  Value m = Value::object();
  auto& fields = m.get_ref<Value::object_t&>();
  fields.reserve(9);
  std::string text;
  text.reserve(160 + (target ? target->size() * 6 : 0));
  const auto add = [&](const char* key, std::int64_t value) {
    fields.emplace_back(key, value);
    // The first field opens the object. `st_ctime` is added for every item, so the fields written
    // by hand below can begin with a comma.
    text += text.empty() ? "{\"" : ", \"";
    text += key;
    text += "\": ";
    // The longest value, -9223372036854775808, takes 20 characters.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    text.append(digits, end);
  };
  add("st_ctime", whole_seconds(st.st_ctim));
  if (file) add("st_mtime", whole_seconds(st.st_mtim));
  add("uid", static_cast<std::int64_t>(st.st_uid));
  if (target) {
    text += ", \"link_dest\": ";
    // The text must be made before the next line moves the target away.
    text += json_quote(*target);
    fields.emplace_back("link_dest", std::move(*target));
  }
  // Keeps the permission, setuid, setgid and sticky bits; `mode` below also holds the file type.
  // For 0100644 they are 420 and 33188.
  add("acl", static_cast<std::int64_t>(st.st_mode & 07777));
  add("gid", static_cast<std::int64_t>(st.st_gid));
  add("st_size", static_cast<std::int64_t>(st.st_size));
  add("mode", static_cast<std::int64_t>(st.st_mode));
  fields.emplace_back("typ", typ);
  text += ", \"typ\": \"";
  text += typ;
  text += "\"}";
  // Members change only from here on, so a failure above leaves no half-made record and the next
  // call tries again.
  meta_ = std::move(m);
  lstat_.reset();
  meta_str_ = std::move(text);
  size_ = static_cast<std::int64_t>(st.st_size);
  stamp_ = FileStamp::of(st);
  return *meta_;
}

const std::string& VelmFileInfo::get_meta_str() {
  const Value& meta = get_meta();  // makes the text with the record
  if (!meta_str_ || meta_str_->empty()) meta_str_ = json_dumps(meta);
  return *meta_str_;
}

std::int64_t VelmFileInfo::get_size() {
  (void)get_meta();
  return size_;
}

Value VelmFileInfo::todict() {
  Value d = Value::object();
  const std::string type = get_type();
  d["path"] = getbpath();
  d["meta"] = get_meta_str();
  d["type"] = type;
  d["sha"] = get_sha();
  return d;
}

std::string VelmFileInfo::tojson() { return json_dumps(todict()); }

// Tries a real open and keeps the answer, so a later change of the file is not noticed. While
// `stamp_` is unset, the open has no recorded identity to compare.
bool VelmFileInfo::is_readable() {
  if (readable_) return *readable_;
  if (type_ == "File") {
    try {
      (void)open_content(native_path_, stamp_);
      readable_ = true;
    } catch (const IOError&) {
      readable_ = false;
    }
  } else {
    readable_ = true;
  }
  return *readable_;
}

// `get_meta` comes first because it fills the stamp dereferenced here.
FileObj VelmFileInfo::get_stream(std::int64_t start, std::int64_t end) {
  (void)get_meta();
  return FileObj(get_backup_stream_filename(), *stamp_, start, end);
}

void VelmFileInfo::hash_content(std::vector<Job*> jobs) {
  FileObj in = get_stream();
  FileObjInput input(in);
  Pipeline(std::move(jobs), false).run(input);
  // Throws if the file changed during the read, before the callers store any result.
  in.check_unchanged();
}

const std::string& VelmFileInfo::get_sha() {
  if (type_ != "File") {
    sha_ = std::string();
    return *sha_;
  }
  // Even an empty file has a 40-digit hash, so an empty `sha_` means not yet computed.
  if (!sha_ || sha_->empty()) {
    ShaJob sha;
    hash_content({&sha});
    sha_ = sha.get_sha();
  }
  return *sha_;
}

// One read feeds both jobs and also fills `sha_`, so a later `get_sha` reads nothing. Calling
// `get_sha` first costs a second read of the content.
const Value& VelmFileInfo::get_fingerprints() {
  if (type_ == "File" && fingerprints_.is_null()) {
    ShaJob sha;
    RabinSplitJob split;
    hash_content({&sha, &split});
    Value records = to_value(split.get_fingerprints());
    sha_ = sha.get_sha();
    fingerprints_ = std::move(records);
  }
  return fingerprints_;
}

}  // namespace vclient
