#include "vclient/files/velmFileInfo.hpp"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "vclient/error.hpp"
#include "vclient/jsonText.hpp"

namespace vclient {
namespace {

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t extra = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + extra >= s.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

// The backup path form of a native path.
std::string backup_path(const std::string& path) {
  std::string out = path;
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

std::string hex_digest(EVP_MD_CTX* ctx) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

// SHA-1 of everything `in` gives, read in blocks of 1 MiB.
std::string content_sha1(ReadStream& in) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr);
  for (std::string block = in.read(1048576); !block.empty(); block = in.read(1048576))
    EVP_DigestUpdate(ctx.get(), block.data(), block.size());
  return hex_digest(ctx.get());
}

}  // namespace

VelmFileInfo::VelmFileInfo(std::string file_type, std::string utf8_path,
                           std::optional<std::string> native_path)
    : type_(std::move(file_type)), path_(std::move(utf8_path)) {
  if (!valid_utf8(path_)) throw TypeError("Velm File accept only unicode");
  native_path_ = (native_path && !native_path->empty()) ? *native_path : path_;
}

std::string VelmFileInfo::str() const { return "VelmFile(" + type_ + ", \"" + path_ + "\")"; }

std::ostream& operator<<(std::ostream& os, const VelmFileInfo& item) { return os << item.str(); }

const std::string& VelmFileInfo::getbpath() {
  if (!bpath_ || bpath_->empty()) bpath_ = backup_path(path_);
  return *bpath_;
}

std::string VelmFileInfo::get_b64_path() {
  const std::string& b = getbpath();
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
  if (::lstat(native_path_.c_str(), &st) != 0) throw io_error("lstat", native_path_, errno);
  std::string typ = "?";
  if (S_ISDIR(st.st_mode)) typ = "Dir";
  else if (S_ISREG(st.st_mode)) typ = "File";
  else if (S_ISLNK(st.st_mode)) typ = "Link";

  Value m = Value::object();
  m["st_ctime"] = static_cast<std::int64_t>(st.st_ctim.tv_sec);
  if (typ == "File") m["st_mtime"] = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  m["uid"] = static_cast<std::int64_t>(st.st_uid);
  if (typ == "Link") {
    std::vector<char> buf(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
    ssize_t n = 0;
    for (;;) {
      n = ::readlink(path_.c_str(), buf.data(), buf.size());
      if (n < 0) throw io_error("readlink", path_, errno);
      if (static_cast<std::size_t>(n) < buf.size()) break;
      buf.resize(buf.size() * 2);
    }
    std::string target(buf.data(), static_cast<std::size_t>(n));
    if (!valid_utf8(target))
      throw ValueError("readlink: " + path_ + ": link target is not valid UTF-8");
    m["link_dest"] = target;
  }
  m["acl"] = static_cast<std::int64_t>(st.st_mode & 07777);
  m["gid"] = static_cast<std::int64_t>(st.st_gid);
  m["st_size"] = static_cast<std::int64_t>(st.st_size);
  m["mode"] = static_cast<std::int64_t>(st.st_mode);
  m["typ"] = typ;
  meta_ = std::move(m);
  return *meta_;
}

const std::string& VelmFileInfo::get_meta_str() {
  if (!meta_str_ || meta_str_->empty()) meta_str_ = json_dumps(get_meta());
  return *meta_str_;
}

std::int64_t VelmFileInfo::get_size() { return get_meta()["st_size"].get<std::int64_t>(); }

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

bool VelmFileInfo::is_readable() {
  if (readable_) return *readable_;
  if (type_ == "File") {
    try {
      const int fd = open_regular_file(native_path_);
      ::close(fd);
      readable_ = true;
    } catch (const IOError&) {
      readable_ = false;
    }
  } else {
    readable_ = true;
  }
  return *readable_;
}

FileObj VelmFileInfo::get_stream(std::int64_t start, std::int64_t end) const {
  return FileObj(get_backup_stream_filename(), start, end);
}

const std::string& VelmFileInfo::get_sha() {
  if (type_ != "File") {
    sha_ = std::string();
    return *sha_;
  }
  if (!sha_ || sha_->empty()) {
    FileObj in = get_stream();
    sha_ = content_sha1(in);
  }
  return *sha_;
}

const Value& VelmFileInfo::get_fingerprints() {
  if (type_ == "File" && fingerprints_.is_null()) {
    FileObj in = get_stream();
    const std::string sha = content_sha1(in);
    Value records = Value::array();
    records.push_back(Value{{"start", 0}, {"end", in.len()}, {"sha", sha}});
    sha_ = sha;
    fingerprints_ = std::move(records);
  }
  return fingerprints_;
}

}  // namespace vclient
