/*
 * Answers a backup client's HTTPS requests in tests, keeping what it receives in a store on disk
 * and giving it back as gzip streams. The web server passes each request to one handler, which
 * first applies the faults a test has armed, then checks the client's key and picks an endpoint by
 * method and path. Uploads are hashed while they arrive and enter the store only when their SHA-1
 * matches; restores run the other way, from the store through a tar writer and a gzip writer into
 * chunks of the answer. Requests may run at the same time, so fault switches, counters and cached
 * catalogues share one mutex, which is let go before slow work such as waiting, network traffic or
 * compression.
 */
#include "testsupport/standin/backupServerStandin.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "vclient/lib/fileIo.hpp"
#include "vclient/lib/spreadWork.hpp"

namespace vclient::testing {
namespace {

// The answer body of endpoints that have nothing to report beyond success.
const std::string kOk = R"(["ok"])";

// The first field with this name wins. A missing field and an empty one both give an empty string,
// which callers rely on to fall back to another source.
std::string get(const FormFields& fields, const std::string& name) {
  for (const auto& [k, v] : fields) {
    if (k == name) return v;
  }
  return {};
}

// The number must fill the whole text: for "12x" stoll stops after 2 of 3 characters, so the
// function falls through to the 400. Empty text and numbers beyond 64 bits make stoll throw and
// end at the same 400.
std::int64_t to_int(const std::string& text, const char* what) {
  try {
    size_t used = 0;
    const long long v = std::stoll(text, &used);
    if (used == text.size()) return v;
  } catch (const std::exception&) {
  }
  throw HttpError(400, std::string("bad ") + what);
}

Value parse_json(const std::string& text) {
  // The last argument turns parse exceptions off, so broken JSON comes back as a discarded value
  // and can be answered with a 400.
  Value v = Value::parse(text, nullptr, false);
  if (v.is_discarded()) throw HttpError(400, "the body is not JSON");
  return v;
}

// Writes lower-case digits. Digests are compared as text, so a client must send its SHA-1 in lower
// case too.
std::string hex(const unsigned char* digest, unsigned n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += digits[digest[i] >> 4];
    out += digits[digest[i] & 15];
  }
  return out;
}

std::string base64_decode(std::string text) {
  // Encoders may wrap long base64 into lines. The breaks must go before the length check, since
  // the decoder works on whole groups of four characters.
  std::erase_if(text, [](char c) { return c == '\n' || c == '\r'; });
  if (text.size() % 4 != 0) throw HttpError(400, "bad base64 path");
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) throw HttpError(400, "bad base64 path");
  // EVP_DecodeBlock gives three bytes for each group of four characters and decodes padding as
  // zero bytes, so these are cut off by hand. For "YQ==" it returns 3, two '=' are counted, and
  // one byte, "a", remains.
  size_t pad = 0;
  while (pad < text.size() && pad < 2 && text[text.size() - 1 - pad] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// SHA-1 of bytes handed in pieces.
class Sha1 {
 public:
  Sha1() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha1(), nullptr); }
  ~Sha1() { EVP_MD_CTX_free(ctx_); }
  Sha1(const Sha1&) = delete;
  Sha1& operator=(const Sha1&) = delete;
  void update(const void* data, size_t n) { EVP_DigestUpdate(ctx_, data, n); }
  // Ends the computation: call it once, after the last update().
  std::string hex_digest() {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_DigestFinal_ex(ctx_, d, &n);
    return hex(d, n);
  }

 private:
  EVP_MD_CTX* ctx_;
};

std::string sha1_of(std::string_view data) {
  Sha1 s;
  s.update(data.data(), data.size());
  return s.hex_digest();
}

// One gzip member of `data`, compressed at once at the fastest level.
std::string gzip_whole(std::string_view data) {
  // The unique_ptr carries libdeflate's own free function, so the compressor is released on the
  // throwing paths too.
  std::unique_ptr<libdeflate_compressor, void (*)(libdeflate_compressor*)> c(libdeflate_alloc_compressor(1),
                                                                            libdeflate_free_compressor);
  if (!c) throw std::runtime_error("standin: no memory for the compressor");
  std::string packed(libdeflate_gzip_compress_bound(c.get(), data.size()), '\0');
  // The compressor returns 0 when the output does not fit, which leaves an empty string. A real
  // gzip member has at least a header and a trailer, so empty can only mean failure.
  packed.resize(libdeflate_gzip_compress(c.get(), data.data(), data.size(), packed.data(), packed.size()));
  if (packed.empty()) throw std::runtime_error("standin: gzip: the output bound was too small");
  return packed;
}

// Writes one gzip member of the bytes handed to it as chunks of the answer. Up to
// kWholeLimit bytes are gathered and compressed at once (the fastest way); past it, what
// was gathered and the rest go through a streaming deflater at its fastest level, so that
// memory stays bounded.
class GzipAnswer {
 public:
  static constexpr size_t kWholeLimit = 64 << 20;

  explicit GzipAnswer(HttpResponder& out) : out_(out) {}
  // z_ holds zlib memory only after start_streaming() has succeeded, hence the test.
  ~GzipAnswer() {
    if (streaming_) deflateEnd(&z_);
  }
  GzipAnswer(const GzipAnswer&) = delete;
  GzipAnswer& operator=(const GzipAnswer&) = delete;

  // Data that brings the total to exactly kWholeLimit is still gathered; one byte more switches to
  // streaming for the rest of the answer. Until that switch or finish(), nothing is sent.
  void write(std::string_view data) {
    if (streaming_) return pump(data, Z_NO_FLUSH);
    if (gathered_.size() + data.size() <= kWholeLimit) {
      gathered_.append(data);
      return;
    }
    start_streaming();
    // The gathered bytes go first to keep their order. The exchange moves them into a temporary
    // that lives until pump() returns, so their memory is freed before the new data is deflated.
    pump(std::exchange(gathered_, std::string()), Z_NO_FLUSH);
    pump(data, Z_NO_FLUSH);
  }

  // Call once, after the last write(). Without it the gathered bytes are not sent, or the stream
  // lacks its end and trailer. With no data at all it still sends a valid gzip member of zero
  // bytes.
  void finish() {
    if (streaming_) return pump({}, Z_FINISH);
    out_.write(gzip_whole(gathered_));
  }

 private:
  void start_streaming() {
    // Adding 16 to the window bits makes zlib write a gzip header and trailer itself. streaming_
    // is set only after this succeeds, so that the destructor does not end a stream that was not
    // started.
    if (deflateInit2(&z_, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      throw std::runtime_error("standin: deflateInit2");
    }
    streaming_ = true;
    buf_ = std::make_unique_for_overwrite<char[]>(kBuf);
  }

  // A completely filled buffer means that deflate may hold more output, so the loop runs again.
  // With Z_FINISH it must go on until Z_STREAM_END, because only then has the trailer been
  // written.
  void pump(std::string_view data, int flush) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z_.avail_in = static_cast<uInt>(data.size());
    int rc = Z_OK;
    do {
      z_.next_out = reinterpret_cast<Bytef*>(buf_.get());
      z_.avail_out = static_cast<uInt>(kBuf);
      rc = deflate(&z_, flush);
      out_.write(std::string_view(buf_.get(), kBuf - z_.avail_out));
    } while (z_.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
  }

  static constexpr size_t kBuf = 1 << 20;
  HttpResponder& out_;
  std::string gathered_;
  bool streaming_ = false;
  z_stream z_{};
  std::unique_ptr<char[]> buf_;
};

// Writes one gzip member of stored deflate blocks, sending each piece of kPiece bytes as
// soon as it is full: the reader starts on the first piece while the rest is still read
// from the store, and neither side spends time on compression.
class StoredGzipAnswer {
 public:
  explicit StoredGzipAnswer(HttpResponder& out) : out_(out) {
    // A gzip header: the two magic bytes, method 8 (deflate), no flags, no time, no extra flags,
    // and 255 for an unknown system. It holds zero bytes, so its length is passed on explicitly.
    static constexpr char kHeader[10] = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, 0, '\xff'};
    packed_.assign(kHeader, sizeof kHeader);
    plain_.reserve(kPiece);
  }
  StoredGzipAnswer(const StoredGzipAnswer&) = delete;
  StoredGzipAnswer& operator=(const StoredGzipAnswer&) = delete;

  // Tops plain_ up to exactly kPiece before sending, however the input is cut. One write of 300
  // KiB sends two pieces of 128 KiB and leaves 44 KiB for the next write or finish().
  void write(std::string_view data) {
    while (!data.empty()) {
      const size_t n = std::min(data.size(), kPiece - plain_.size());
      plain_.append(data.substr(0, n));
      data.remove_prefix(n);
      if (plain_.size() == kPiece) send_piece();
    }
  }

  // The remainder is packed first, because pack() also updates the CRC and size that the trailer
  // needs. The trailer is the CRC-32 and then the plain size, both with the low byte first. Call
  // it once, last.
  void finish() {
    if (!plain_.empty()) pack();
    packed_.append("\x01\x00\x00\xff\xff", 5);  // the last block: stored and empty
    append_le32(static_cast<uint32_t>(crc_));
    append_le32(static_cast<uint32_t>(size_));
    out_.write(packed_);
  }

 private:
  static constexpr size_t kPiece = 128 * 1024;
  static constexpr size_t kBlock = 65535;  // the most a stored block holds

  // Moves plain_ into packed_ as stored blocks and counts it in the CRC and size. A full piece of
  // 131072 bytes becomes blocks of 65535, 65535 and 2 bytes.
  void pack() {
    crc_ = libdeflate_crc32(static_cast<uint32_t>(crc_), plain_.data(), plain_.size());
    size_ += plain_.size();
    for (size_t at = 0; at < plain_.size(); at += kBlock) {
      const auto n = static_cast<uint16_t>(std::min(kBlock, plain_.size() - at));
      const auto inverse = static_cast<uint16_t>(~n);
      // The first byte marks a stored block that is not the last; then come the length and its
      // bitwise complement, low byte first. Stored blocks end on a byte boundary, so the next
      // header can start with a whole byte.
      const char head[5] = {0, static_cast<char>(n & 0xff), static_cast<char>(n >> 8),
                            static_cast<char>(inverse & 0xff), static_cast<char>(inverse >> 8)};
      packed_.append(head, sizeof head);
      packed_.append(plain_, at, n);
    }
    plain_.clear();
  }

  // The flush hands the piece on now instead of letting it wait for more output. The first piece
  // also carries the gzip header, which the constructor put into packed_.
  void send_piece() {
    pack();
    out_.write(packed_);
    out_.flush();
    packed_.clear();
  }

  void append_le32(uint32_t v) {
    for (int i = 0; i < 4; ++i) packed_ += static_cast<char>((v >> (8 * i)) & 0xff);
  }

  HttpResponder& out_;
  std::string plain_;   // taken in, not yet packed
  std::string packed_;  // packed, not yet sent
  uint64_t crc_ = 0;
  // Counted in 64 bits, but the trailer takes only the low 32, since gzip records the plain size
  // modulo 2^32.
  uint64_t size_ = 0;
};

// Receives one content body into a file of the store, checking its SHA-1; returns the
// plain size. Throws HttpError 400 (the file removed) when the digest is not `sha`.
uint64_t receive_content(StandinStore& store, BodyReader& body, bool gzipped, const std::string& sha,
                         std::filesystem::path& file) {
  // The path goes back to the caller through `file`. The body is stored just as it arrives,
  // gzipped or not, while the digest and the returned size are those of the plain bytes.
  file = store.temp_path_for(sha, gzipped);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("standin: " + file.string() + ": " + std::strerror(errno));
  // Closes the descriptor on each way out and removes the file unless `keep` was set. That happens
  // only after the digest has matched, so a failed upload leaves no file behind.
  struct Cleanup {
    int fd;
    const std::filesystem::path& file;
    bool keep = false;
    ~Cleanup() {
      ::close(fd);
      if (!keep) ::unlink(file.c_str());
    }
  } cleanup{fd, file};
  Sha1 digest;
  z_stream z{};
  if (gzipped && inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) throw std::runtime_error("standin: inflateInit2");
  // The SHA-1 of the plain bytes checks the body; the gzip CRC would check it twice.
  if (gzipped) inflateValidate(&z, 0);
  // Created after inflateInit2 has succeeded, so that inflateEnd is called only for a stream that
  // was set up.
  struct ZEnd {
    z_stream* z;
    bool on;
    ~ZEnd() {
      if (on) inflateEnd(z);
    }
  } zend{&z, gzipped};
  // Large pieces: one write and one inflate call per MiB, and zlib's copy of the last 32 KiB
  // of output into its window stays small beside them.
  constexpr size_t kPiece = 1 << 20;
  const auto in = std::make_unique_for_overwrite<char[]>(kPiece);
  const auto out = std::make_unique_for_overwrite<char[]>(kPiece);
  uint64_t plain = 0;
  // After a gzip error the loop goes on reading the body but stops inflating it. The 400 is thrown
  // once the body has been taken in completely.
  bool bad_gzip = false;
  for (size_t n; (n = body.read(in.get(), kPiece)) > 0;) {
    // write() may take fewer bytes than offered, so the loop continues from where it stopped.
    for (size_t done = 0; done < n;) {
      const ssize_t w = ::write(fd, in.get() + done, n - done);
      if (w <= 0) throw std::runtime_error("standin: " + file.string() + ": " + std::strerror(errno));
      done += static_cast<size_t>(w);
    }
    if (!gzipped) {
      digest.update(in.get(), n);
      plain += n;
      continue;
    }
    z.next_in = reinterpret_cast<Bytef*>(in.get());
    z.avail_in = static_cast<uInt>(n);
    while (z.avail_in > 0 && !bad_gzip) {
      z.next_out = reinterpret_cast<Bytef*>(out.get());
      z.avail_out = static_cast<uInt>(kPiece);
      const int rc = inflate(&z, Z_NO_FLUSH);
      const size_t got = kPiece - z.avail_out;
      digest.update(out.get(), got);
      plain += got;
      // A finished member does not end the content: the reset lets the next member in the same
      // input continue the same digest and size. The unread input stays in place, as inflateReset
      // leaves next_in and avail_in alone.
      if (rc == Z_STREAM_END) inflateReset(&z);
      else if (rc != Z_OK && rc != Z_BUF_ERROR) bad_gzip = true;
    }
  }
  if (bad_gzip) throw HttpError(400, "the body is not gzip data");
  const std::string got = digest.hex_digest();
  if (got != sha) throw HttpError(400, "SHA-1 mismatch: the body gives " + got);
  cleanup.keep = true;
  return plain;
}

// The plain bytes of `body` when it is one gzip member of at most `limit` plain bytes,
// inflated at once; nothing otherwise (several members, a bad trailer), for the streaming
// reader to judge.
std::optional<std::string> gunzip_whole(const std::string& body, size_t limit) {
  // 18 bytes is the least a gzip member can have besides its data: 10 of header and 8 of trailer.
  if (body.size() < 18 || static_cast<unsigned char>(body[0]) != 0x1f ||
      static_cast<unsigned char>(body[1]) != 0x8b) {
    return std::nullopt;
  }
  const auto* tail = reinterpret_cast<const unsigned char*>(body.data() + body.size() - 4);
  // The last four bytes give the plain size, low byte first: 00 00 10 00 in hex means 0x100000, or
  // 1 MiB. It is only a claim until the decompression below confirms it, and it is checked against
  // `limit` before memory is taken for it.
  const size_t size = tail[0] | size_t{tail[1]} << 8 | size_t{tail[2]} << 16 | size_t{tail[3]} << 24;
  if (size > limit) return std::nullopt;
  std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)> d(libdeflate_alloc_decompressor(),
                                                                                libdeflate_free_decompressor);
  if (!d) throw std::runtime_error("standin: no memory for the decompressor");
  std::string plain(size, '\0');
  size_t in = 0, out = 0;
  // Success alone is not enough. With several members the trailer describes only the last one, so
  // the call must also use up the whole input and fill exactly `size` bytes.
  if (libdeflate_gzip_decompress_ex(d.get(), body.data(), body.size(), plain.data(), size, &in, &out) !=
          LIBDEFLATE_SUCCESS ||
      in != body.size() || out != size) {
    return std::nullopt;
  }
  return plain;
}

// The members of a tar (gzip or not) held in memory, in archive order, the data of each
// read whole.
class TarMembers {
 public:
  explicit TarMembers(const std::string& body) {
    // A gzip body is inflated in one call when it allows it: much faster than the reader's
    // streaming inflate.
    const std::optional<std::string> plain = gunzip_whole(body, uint64_t{1} << 30);
    // libarchive reads straight from these bytes without copying them. They are declared before
    // the archive handle and so outlive it.
    const std::string& bytes = plain ? *plain : body;
    std::unique_ptr<archive, int (*)(archive*)> a(archive_read_new(), archive_read_free);
    // Only needed when the body was not inflated above. libarchive then finds out for itself
    // whether it holds a plain tar or a compressed one.
    if (!plain) archive_read_support_filter_all(a.get());
    archive_read_support_format_tar(a.get());
    if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
      throw HttpError(400, std::string("not a tar archive: ") + archive_error_string(a.get()));
    }
    archive_entry* entry = nullptr;
    int rc;
    while ((rc = archive_read_next_header(a.get(), &entry)) == ARCHIVE_OK) {
      std::string data;
      // Returns 0 at the end of the member's data and turns a read error into a 400, so the loops
      // below only have to look for 0.
      const auto read = [&](char* to, size_t n) {
        const la_ssize_t got = archive_read_data(a.get(), to, n);
        if (got < 0) throw HttpError(400, std::string("broken tar archive: ") + archive_error_string(a.get()));
        return static_cast<size_t>(got);
      };
      if (archive_entry_size_is_set(entry)) {
        // Read in place: the member's size is known from its header.
        data.resize(static_cast<size_t>(std::clamp<la_int64_t>(archive_entry_size(entry), 0, la_int64_t{1} << 30)));
        size_t used = 0;
        for (size_t n; used < data.size() && (n = read(data.data() + used, data.size() - used)) > 0;) used += n;
        data.resize(used);
      } else {
        char buf[65536];
        for (size_t n; (n = read(buf, sizeof buf)) > 0;) data.append(buf, n);
      }
      // Taken before the push_back, so the size is the index that the new member gets. A repeated
      // name overwrites the earlier index, which makes the last member win.
      by_name_[archive_entry_pathname(entry)] = members_.size();
      members_.push_back(std::move(data));
    }
    // The loop stops at the first result other than ARCHIVE_OK, and only the regular end of the
    // archive is accepted. A mere warning about a header is refused as well.
    if (rc != ARCHIVE_EOF) throw HttpError(400, std::string("broken tar archive: ") + archive_error_string(a.get()));
  }

  // The data of the last member named `name`, or null.
  [[nodiscard]] const std::string* find(const std::string& name) const {
    const auto it = by_name_.find(name);
    return it == by_name_.end() ? nullptr : &members_[it->second];
  }

 private:
  std::vector<std::string> members_;
  std::unordered_map<std::string, size_t> by_name_;
};

// The restore stream: a gzip tar written as chunks of the answer, compressed or of stored
// blocks sent as it grows.
class TarAnswer {
 public:
  TarAnswer(HttpResponder& out, bool stored) : a_(archive_write_new()) {
    // Exactly one of the two writers exists for the life of the object, and on_write() and
    // finish() pick it by testing stored_.
    if (stored) {
      stored_.emplace(out);
    } else {
      gz_.emplace(out);
    }
    archive_write_set_format_gnutar(a_);
    archive_write_set_bytes_per_block(a_, 64 * 1024);
    // A last block size of 1 keeps libarchive from padding the end of the archive to a full 64 KiB
    // block.
    archive_write_set_bytes_in_last_block(a_, 1);
    if (archive_write_open(a_, this, nullptr, &TarAnswer::on_write, nullptr) != ARCHIVE_OK) check(-1);
  }
  // Freeing an archive that was not closed can still make libarchive call on_write(). The gzip
  // writers are members and live until this body has ended, so they can still take those bytes.
  ~TarAnswer() { archive_write_free(a_); }
  TarAnswer(const TarAnswer&) = delete;
  TarAnswer& operator=(const TarAnswer&) = delete;

  void add(StandinStore& store, const StandinStore::RestoreEntry& e) {
    std::string name = e.path;
    while (!name.empty() && name.front() == '/') name.erase(0, 1);
    // Names lose their leading slashes, so "/home/a" is written as "home/a". The root "/" is left
    // with no name and gets no entry.
    if (name.empty()) return;
    const Value& m = e.meta;
    // Gives the fallback when the metadata is no object, lacks the key or holds something other
    // than an integer there, so incomplete metadata does not stop a restore.
    const auto num = [&](const char* key, std::int64_t fallback) {
      return m.is_object() && m.contains(key) && m[key].is_number_integer() ? m[key].get<std::int64_t>() : fallback;
    };
    uint64_t size = 0;
    if (e.type == "File") {
      if (!e.content) return;  // its content never arrived
      size = e.content->size;
    }
    std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname_utf8(entry.get(), name.c_str());
    // "acl" is preferred to "mode", and 0644 stands in for both. The mask drops the file type
    // bits: 0100644 becomes 0644.
    archive_entry_set_perm(entry.get(), static_cast<mode_t>(num("acl", num("mode", 0644)) & 07777));
    archive_entry_set_mtime(entry.get(), num("st_mtime", num("st_ctime", 0)), 0);
    archive_entry_set_uid(entry.get(), num("uid", 0));
    archive_entry_set_gid(entry.get(), num("gid", 0));
    if (e.type == "Dir") {
      archive_entry_set_filetype(entry.get(), AE_IFDIR);
    } else if (e.type == "Link") {
      archive_entry_set_filetype(entry.get(), AE_IFLNK);
      const std::string dest = m.is_object() ? m.value("link_dest", std::string()) : std::string();
      archive_entry_set_symlink_utf8(entry.get(), dest.c_str());
    } else {
      // Types other than Dir and Link become regular files. Only "File" entries have a size and
      // data; the others are written empty.
      archive_entry_set_filetype(entry.get(), AE_IFREG);
      archive_entry_set_size(entry.get(), static_cast<la_int64_t>(size));
    }
    check(archive_write_header(a_, entry.get()));
    if (e.type == "File") {
      // The header has already announced the size, so the parts must add up to content->size. They
      // pass through piece by piece, without the whole file being held here.
      store.read_parts(e.content->parts, [&](std::string_view piece) {
        if (archive_write_data(a_, piece.data(), piece.size()) < 0) check(-1);
      });
    }
  }

  void finish() {
    // Closing the tar pushes its last blocks through on_write(), so it has to come before the gzip
    // writer adds its trailer.
    check(archive_write_close(a_));
    if (stored_) return stored_->finish();
    gz_->finish();
  }

 private:
  // libarchive is C code and must not have an exception thrown through it. The exception is kept
  // in error_, the write reported as failed, and check() throws it again on the C++ side.
  static la_ssize_t on_write(archive*, void* self, const void* data, size_t n) {
    auto* me = static_cast<TarAnswer*>(self);
    try {
      const std::string_view bytes(static_cast<const char*>(data), n);
      if (me->stored_) {
        me->stored_->write(bytes);
      } else {
        me->gz_->write(bytes);
      }
      return static_cast<la_ssize_t>(n);
    } catch (...) {
      me->error_ = std::current_exception();
      return -1;
    }
  }
  // The kept exception comes first because it names the real cause, such as a lost connection,
  // where libarchive only knows that a write failed. Results down to ARCHIVE_WARN pass.
  void check(int rc) {
    if (error_) std::rethrow_exception(error_);
    if (rc < ARCHIVE_WARN) throw std::runtime_error(std::string("standin: tar: ") + archive_error_string(a_));
  }

  std::optional<GzipAnswer> gz_;
  std::optional<StoredGzipAnswer> stored_;
  archive* a_;
  std::exception_ptr error_;
};

}  // namespace

BackupServerStandin::BackupServerStandin(const TestCa& ca, const std::filesystem::path& state_dir)
    : BackupServerStandin(ca, state_dir, Options{}) {}

BackupServerStandin::BackupServerStandin(const TestCa& ca, const std::filesystem::path& state_dir, Options options)
    : options_(options), store_(state_dir) {
  // Created in the body, when the options and the store are already set up, because the handler
  // uses both as soon as a request comes in.
  http_ = std::make_unique<TlsHttpServer>(
      ca.issue_loopback(), [this](const HttpRequest& r, BodyReader& b, HttpResponder& o) { handle(r, b, o); },
      options_.port);
}

BackupServerStandin::~BackupServerStandin() { stop(); }

void BackupServerStandin::stop() {
  {
    // The lock covers only this block: a stalled handler has to take mutex_ again before it can
    // leave its wait. Waking the handlers before the server is stopped spares them the rest of
    // stall_limit.
    std::lock_guard g(mutex_);
    stopping_ = true;
    stall_changed_.notify_all();
  }
  http_->stop();
}

int BackupServerStandin::port() const { return http_->port(); }
std::string BackupServerStandin::host_port() const { return "127.0.0.1:" + std::to_string(port()); }
std::string BackupServerStandin::url(const std::string& path) const { return "https://" + host_port() + path; }

// Sets the count anew instead of adding to it, so a later call replaces what was left of an
// earlier one, and a count of 0 switches the fault off.
void BackupServerStandin::fail_next(const std::string& path, int count, int status) {
  std::lock_guard g(mutex_);
  faults_[path].fail_count = count;
  faults_[path].fail_status = status;
}

// Applies to a single request. Stalls and failures armed for the same path are used up first.
void BackupServerStandin::cut_next(const std::string& path, uint64_t bytes) {
  std::lock_guard g(mutex_);
  faults_[path].cut_at = bytes;
}

void BackupServerStandin::stall_next(const std::string& path, int count) {
  std::lock_guard g(mutex_);
  faults_[path].stall_count = count;
}

// Raising the generation frees the requests that are waiting now. A request that stalls later
// notes the new number and waits for another release.
void BackupServerStandin::release_stalls() {
  std::lock_guard g(mutex_);
  ++stall_generation_;
  stall_changed_.notify_all();
}

// Counts requests as they arrive, including those that are stalled, failed or refused for a wrong
// key.
uint64_t BackupServerStandin::request_count() const {
  std::lock_guard g(mutex_);
  return requests_;
}

std::vector<std::string> BackupServerStandin::request_paths() const {
  std::lock_guard g(mutex_);
  return paths_;
}

// Takes mutex_ itself, so callers must not hold it. The wait ends on stop(), on a release after
// the generation was noted, or after stall_limit, so a forgotten release cannot hang a test for
// good.
void BackupServerStandin::stall() {
  std::unique_lock lock(mutex_);
  const uint64_t generation = stall_generation_;
  stall_changed_.wait_for(lock, options_.stall_limit,
                          [&] { return stopping_ || stall_generation_ != generation; });
}

// Returns true when the request has been answered here. Faults on one path are used in the order
// stall, fail, cut: with one stall and two failures armed, the first request loses its connection,
// the next two get the error status, and the fourth is handled normally.
bool BackupServerStandin::apply_faults(const HttpRequest& req, BodyReader& body, HttpResponder& out) {
  std::unique_lock lock(mutex_);
  ++requests_;
  paths_.push_back(req.path());
  const auto it = faults_.find(req.path());
  if (it == faults_.end()) return false;
  Faults& f = it->second;
  if (f.stall_count > 0) {
    --f.stall_count;
    // stall() locks the same mutex, so holding it here would block this thread on itself.
    lock.unlock();
    stall();
    throw ConnectionClosed{};
  }
  if (f.fail_count > 0) {
    --f.fail_count;
    // Copied while the lock is held, since a test may change the switches as soon as it is
    // released.
    const int status = f.fail_status;
    lock.unlock();
    body.drain();
    out.send(status, "application/json", R"({"error": "fault switch"})");
    return true;
  }
  if (f.cut_at) {
    // Only sets the limit on the answer. The function then returns false, so the endpoint does its
    // normal work and the cut strikes while its answer is sent.
    out.cut_after(*f.cut_at);
    f.cut_at.reset();
  }
  return false;
}

// A catalogue answer as pieces of kCataloguePiece plain bytes, each deflated on its own and
// ended by a sync flush (an empty stored block, not final), so that the pieces joined make
// one deflate stream, closed by an empty final block. A piece whose bytes did not change
// since the last answer is shared with it, deflated form and CRC included.
struct BackupServerStandin::CataloguePieces {
  // The three vectors run in parallel: index i is the same piece in each. The shared pointers let
  // an old and a new answer own one piece together.
  std::vector<std::shared_ptr<const std::string>> plain;
  std::vector<std::shared_ptr<const std::string>> deflated;
  std::vector<std::uint32_t> crc;
};

namespace {

// Pieces are cut by position, so a change in place touches only its own piece: byte 5000000 lies
// in piece 4. Bytes that shift position make the pieces after them differ too.
constexpr size_t kCataloguePiece = 1 << 20;

// `piece` deflated at the fastest level, ending with a sync flush.
std::string deflate_piece(std::string_view piece) {
  z_stream z{};
  // Negative window bits give raw deflate data without header or trailer, so that pieces can be
  // joined inside one gzip member. Each piece starts with an empty window and refers to no earlier
  // one, which is what allows it to be reused or compressed in parallel.
  if (deflateInit2(&z, 1, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("standin: deflate: cannot start");
  // deflateBound does not count the marker that a sync flush adds, so some room is added for it.
  std::string out(deflateBound(&z, piece.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
  z.avail_in = static_cast<uInt>(piece.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_SYNC_FLUSH);
  const size_t n = out.size() - z.avail_out;
  deflateEnd(&z);
  // With room to spare, the flush ends with Z_OK and no input left. Anything else would mean an
  // incomplete piece.
  if (rc != Z_OK || z.avail_in != 0) throw std::runtime_error("standin: deflate: the output bound was too small");
  out.resize(n);
  return out;
}

// Low byte first, as gzip wants it: 0x01020304 is written as 04 03 02 01.
void put_le32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

std::shared_ptr<const std::string> BackupServerStandin::catalogue_answer(const std::string& uid, bool light) {
  // Read first: a change made while the catalogue is written makes the next request write
  // it again.
  const std::uint64_t generation = store_.catalogue_generation();
  // The light and the full catalogue of one client are different files, so they are cached apart.
  const auto key = std::make_pair(uid, light);
  std::shared_ptr<const CataloguePieces> before;
  {
    std::lock_guard g(mutex_);
    const auto it = catalogues_.find(key);
    // An unchanged generation means the finished answer can be shared as it is. Otherwise the old
    // pieces are kept for comparison; the shared pointer holds them even if another request
    // replaces the cache entry after the lock is released.
    if (it != catalogues_.end() && it->second.generation == generation) return it->second.gz;
    if (it != catalogues_.end()) before = it->second.pieces;
  }
  // The file is read piece by piece into one block; only the pieces that changed are kept
  // anew, so that a catalogue whose backups table alone changed costs few fresh pages.
  auto now = std::make_shared<CataloguePieces>();
  std::vector<size_t> changed;
  std::uint64_t size = 0;
  store_.catalogue(uid, light, [&](const std::filesystem::path& file) {
    const UniqueFd fd = open_fd(file.string(), O_RDONLY);
    std::string block(kCataloguePiece, '\0');
    for (size_t i = 0;; ++i) {
      // A short read is taken as the end of the file. A file that is an exact multiple of the
      // block size needs one more read, which gives 0.
      const size_t n = read_full(fd.get(), block.data(), block.size(), file.string());
      if (n == 0) break;
      const std::string_view piece(block.data(), n);
      size += n;
      // Compares the bytes themselves, length included, so a last piece that has grown or shrunk
      // counts as changed.
      if (before && i < before->plain.size() && *before->plain[i] == piece) {
        now->plain.push_back(before->plain[i]);
        now->deflated.push_back(before->deflated[i]);
        now->crc.push_back(before->crc[i]);
      } else {
        now->plain.push_back(std::make_shared<const std::string>(piece));
        // Empty places keep the three vectors in step until the compression below fills them in.
        now->deflated.emplace_back();
        now->crc.push_back(0);
        changed.push_back(i);
      }
      if (n < block.size()) break;
    }
  });
  // Each call writes only to the places of its own piece, and the vectors no longer change size,
  // so the workers need no lock.
  spread_work(changed.size(), [&](size_t k) {
    const size_t i = changed[k];
    const std::string& piece = *now->plain[i];
    now->deflated[i] = std::make_shared<const std::string>(deflate_piece(piece));
    now->crc[i] = static_cast<std::uint32_t>(libdeflate_crc32(0, piece.data(), piece.size()));
  }, SpreadOptions{7, 1});
  // One gzip member: header (no name, no time, OS unknown), the pieces, an empty final block
  // with fixed codes, CRC-32 and size.
  auto gz = std::make_shared<std::string>("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  // The extra 10 bytes are the final block (2), the CRC (4) and the size (4).
  size_t total = gz->size() + 10;
  for (const auto& d : now->deflated) total += d->size();
  gz->reserve(total);
  uLong crc = crc32(0, nullptr, 0);
  for (size_t i = 0; i < now->plain.size(); ++i) {
    gz->append(*now->deflated[i]);
    // Joins the CRCs of the pieces without reading their bytes again. It needs the length of the
    // piece being added, and the pieces must come in file order.
    crc = crc32_combine(crc, now->crc[i], static_cast<z_off_t>(now->plain[i]->size()));
  }
  gz->append("\x03\x00", 2);
  put_le32(*gz, static_cast<std::uint32_t>(crc));
  put_le32(*gz, static_cast<std::uint32_t>(size));
  // The mutex was free during the build, so two requests may build the same catalogue at once.
  // Each returns its own complete answer, and the one stored last stays in the cache.
  std::lock_guard g(mutex_);
  catalogues_[key] = {generation, gz, std::move(now)};
  return gz;
}

// The order of the steps matters: faults come before everything else, /register and /log are
// served before the key check, and the endpoints after it can rely on a known client. Refusals
// leave as HttpError.
void BackupServerStandin::handle(const HttpRequest& req, BodyReader& body, HttpResponder& out) {
  if (apply_faults(req, body, out)) return;
  const std::string path = req.path();
  const std::string& method = req.method;
  const auto header = [&](const char* name) { return req.header(name).value_or(""); };
  const auto json = [&](const Value& v) { out.send(200, "application/json", v.dump()); };

  // Has to come before the key check, as a new client gets its uid only from this answer. A
  // missing account key is reported inside a 200 answer, not by an error status.
  if (method == "PUT" && path == "/register") {
    const std::string key = header("vserver-key");
    if (key.empty()) return json(Value::array({"error", {{"msg", "no account key"}}}));
    const auto [uid, crt] = store_.register_client(header("vserver-name"), header("vserver-locale"));
    return json(Value::array({"ok", {{"uid", uid}, {"crt", crt}}}));
  }
  const FormFields query = decode_form(req.query());
  if (method == "POST" && path == "/log") {
    store_.record_log(get(query, "uid"), get(query, "bid"), decode_form(body.read_all()));
    return out.send(200, "application/json", kOk);
  }

  // Everything else identifies the client: header lines, else form fields, else query.
  const bool form_post = method == "POST" && path != "/meta" && path != "/deleted" && path != "/bigfull" &&
                         path != "/full";
  // The body can be read only once. Endpoints that expect JSON are therefore left out here and
  // read it themselves further down.
  const FormFields form = form_post ? decode_form(body.read_all()) : FormFields{};
  std::string uid = header("vserver-uid"), vkey = header("vserver-vkey"), bid = header("vserver-bid");
  // Each value is filled separately and only while it is still empty, so uid may come from a
  // header while bid comes from the query.
  for (const FormFields* fields : {&form, &query}) {
    if (uid.empty()) uid = get(*fields, "uid");
    if (vkey.empty()) vkey = get(*fields, "vkey");
    if (bid.empty()) bid = get(*fields, "bid");
  }
  if (!store_.key_matches(uid, vkey)) throw HttpError(403, "unknown client or wrong key");

  if (method == "POST" && path == "/start") {
    const std::string id = store_.start_backup(uid, get(form, "tz_dec"), get(form, "conf"));
    return json(Value::array({"ok", 0, {{"bid", id}}}));
  }
  if (method == "POST" && path == "/stop") {
    store_.stop_backup(uid, bid);
    return out.send(200, "application/json", kOk);
  }
  if (method == "POST" && path == "/update_backup") {
    store_.update_backup(uid, bid, get(form, "data"));
    return out.send(200, "application/json", kOk);
  }
  if (method == "POST" && path == "/stat") {
    store_.record_stats(uid, bid, form);
    return out.send(200, "application/json", kOk);
  }
  if (method == "POST" && path == "/meta") return json(store_.record_items(uid, bid, parse_json(body.read_all())));
  if (method == "POST" && path == "/deleted") {
    store_.record_deleted(uid, bid, parse_json(body.read_all()));
    return out.send(200, "application/json", kOk);
  }
  if (method == "POST" && path == "/full") {  // defined by the client, sent by nothing
    parse_json(body.read_all());
    return out.send(200, "application/json", kOk);
  }
  // A whole file and a segment of a big file take the same way in. They differ in the header that
  // names the SHA-1, the step after storing and the answer.
  if (method == "PUT" && (path == "/full" || path == "/bigfull/segment")) {
    const bool segment = path == "/bigfull/segment";
    const std::string sha = header(segment ? "vserver-seg-sha" : "vserver-sha");
    std::filesystem::path file;
    const bool gzipped = header("vserver-gzipped") == "1";
    const uint64_t size = receive_content(store_, body, gzipped, sha, file);
    // Reached only when receive_content() has verified the digest, for it throws otherwise.
    store_.add_object(sha, file, size, gzipped);
    if (segment) {
      // Comes after add_object(), so that the store already has the segment when the big files
      // that use it are checked.
      store_.check_big_files_of(sha);
      return out.send(200, "application/json", kOk);
    }
    return json(Value::array({"ok", 0, "stored", nullptr, nullptr, {{"string", ""}}}));
  }
  if (method == "PUT" && path == "/mfull") {
    const TarMembers members(body.read_all(uint64_t{1} << 30));
    const std::string* meta = members.find(".vfiles_meta");
    if (!meta) throw HttpError(400, "the archive has no .vfiles_meta");
    const Value records = parse_json(*meta);
    if (!records.is_array()) throw HttpError(400, ".vfiles_meta is not a list");
    std::vector<StandinStore::NewContent> contents;
    contents.reserve(records.size());
    Value statuses = Value::array();
    // Record i of .vfiles_meta belongs to the archive member named i in decimal, so record 0 goes
    // with member "0". A missing member refuses the whole archive.
    for (size_t i = 0; i < records.size(); ++i) {
      const std::string* member = members.find(std::to_string(i));
      if (!member) throw HttpError(400, "the archive lacks member " + std::to_string(i));
      // A record without a digest gets an empty one, which equals no SHA-1 and so ends in the
      // mismatch error below.
      std::string sha = records[i].is_object() ? records[i].value("sha", std::string()) : std::string();
      contents.push_back({std::move(sha), *member});
      statuses.push_back("ok");
    }
    // Every digest is checked before anything is stored; the first member that differs is named.
    std::vector<char> matches(contents.size());
    // The results are chars, not a vector<bool>, whose packed bits would make workers for
    // neighbouring members write to the same byte.
    spread_work(contents.size(), [&](size_t i) { matches[i] = sha1_of(contents[i].data) == contents[i].sha; });
    const auto mismatch = std::find(matches.begin(), matches.end(), 0);
    if (mismatch != matches.end()) {
      throw HttpError(400, "SHA-1 mismatch in member " + std::to_string(mismatch - matches.begin()));
    }
    store_.add_contents(contents);
    return json(Value::array({statuses, "ok"}));
  }
  if (method == "POST" && path == "/bigfull") {
    const Value request = parse_json(body.read_all());
    if (!request.is_object()) throw HttpError(400, "the segment list is not an object");
    // The digest in the body takes precedence over the header. The path comes base64-encoded,
    // which lets a header carry arbitrary bytes.
    const std::string sha = request.value("base_sha", header("vserver-sha"));
    const std::int64_t fid = store_.entry_fid(uid, base64_decode(header("vserver-path")), header("vserver-type"),
                                              header("vserver-meta"));
    Value segments = store_.record_big(sha, request.contains("shas") ? request["shas"] : Value::array());
    return json(Value{{"fid", fid}, {"segments", std::move(segments)}});
  }
  if (method == "GET" && path == "/dbm") {
    // Built before the answer is begun, so a failure here can still be reported with an error
    // status.
    const auto gz = catalogue_answer(uid, get(query, "light") == "1");
    out.begin_chunked(200, "application/octet-stream");
    out.write(*gz);
    return out.end();
  }
  if (method == "GET" && path == "/dbm-part") {
    return json(store_.partial_catalogue(uid, to_int(get(query, "pfid"), "pfid"),
                                         static_cast<int>(to_int(get(query, "level"), "level"))));
  }
  if (method == "POST" && path == "/start_restoration") {
    return json(Value::array({"ok", 0, {{"restoration_id", store_.start_restoration(uid, get(form, "b64path"))}}}));
  }
  if (method == "POST" && path == "/stop_restoration") {
    store_.stop_restoration(uid, form);
    return out.send(200, "application/json", kOk);
  }
  if (method == "GET" && path == "/tarmrestore") {
    const std::string depth_text = get(query, "depth");
    // Without a depth the restore goes one level deep; a depth that is given must be a whole
    // number or the request gets a 400.
    const int depth = depth_text.empty() ? 1 : static_cast<int>(to_int(depth_text, "depth"));
    const auto entries = store_.restore_entries(uid, to_int(get(query, "fid"), "fid"), bid, depth);
    out.begin_chunked(200, "application/x-gzip");
    TarAnswer tar(out, options_.restore_stored);
    for (const auto& e : entries) tar.add(store_, e);
    // An exception while the tar is written skips out.end(), so the chunked answer is not closed
    // as if it were complete.
    tar.finish();
    return out.end();
  }
  if (method == "GET" && path == "/restore") {
    const auto entries = store_.restore_entries(uid, to_int(get(query, "fid"), "fid"), bid, 0);
    // The test for an empty list must stay first, as the others look at entries[0]. All of them
    // run before the answer begins, while a 404 can still be sent.
    if (entries.empty() || entries[0].type != "File" || !store_.has_content(entries[0].sha)) {
      throw HttpError(404, "no content for this entry at this backup");
    }
    out.begin_chunked(200, "application/x-gzip");
    GzipAnswer gz(out);
    store_.read_content(entries[0].sha, [&](std::string_view piece) { gz.write(piece); });
    gz.finish();
    return out.end();
  }
  // Also reached by a known path with the wrong method, since each branch above tests both.
  throw HttpError(404, "no such endpoint: " + method + " " + path);
}

}  // namespace vclient::testing
