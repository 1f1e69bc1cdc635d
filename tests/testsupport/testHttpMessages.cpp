// The messages of the test backup server: recorded requests, scripted replies, and the
// compression and form helpers (see testBackupServer.hpp).
#include <zlib.h>

#include <stdexcept>

#include "testsupport/testBackupServer.hpp"
#include "testsupport/testHttpText.hpp"

namespace vclient::testing {
namespace {

using detail::iequals;

// Compresses `plain` in one go. `window_bits` selects the window size and also the wrapper around
// the data, which is all that differs between the gzip and zlib variants.
std::string compress(std::string_view plain, int window_bits) {
  // The zeroed struct matters: null allocator fields tell zlib to use its default memory
  // functions.
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("test backup server: deflateInit2 failed");
  std::string out;
  // `deflateBound` gives the largest possible output size, so a single `deflate` call with
  // `Z_FINISH` can complete and no loop is needed.
  out.resize(deflateBound(&zs, static_cast<uLong>(plain.size())) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  zs.avail_in = static_cast<uInt>(plain.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  // Shrinks the buffer to the bytes really written. The stream is then released before `rc` is
  // checked, so the throw below leaks nothing.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("test backup server: deflate failed");
  return out;
}

// Splits at "&" first and decodes afterwards, so escaped separators stay inside their field. Empty
// pieces are skipped and a name without "=" gets an empty value: "a=1&&b" gives {"a", "1"} and
// {"b", ""}. Only the first "=" divides, so "k=x=y" has the value "x=y". Repeated names are all
// kept.
HeaderList decode_fields(std::string_view text) {
  HeaderList out;
  size_t pos = 0;
  while (pos <= text.size() && !text.empty()) {
    size_t amp = text.find('&', pos);
    if (amp == std::string_view::npos) amp = text.size();
    std::string_view pair = text.substr(pos, amp - pos);
    if (!pair.empty()) {
      const size_t eq = pair.find('=');
      if (eq == std::string_view::npos) out.emplace_back(form_decode(pair), "");
      else out.emplace_back(form_decode(pair.substr(0, eq)), form_decode(pair.substr(eq + 1)));
    }
    pos = amp + 1;
    // The last piece ends at the end of the text and not at a "&", so there is nothing left to
    // scan.
    if (amp == text.size()) break;
  }
  return out;
}

}  // namespace

// ---- RecordedRequest ------------------------------------------------------------------

std::string RecordedRequest::path() const { return target.substr(0, target.find('?')); }

// A target ending in a bare "?" gives the same empty result as one without a query.
std::string RecordedRequest::query() const {
  const size_t q = target.find('?');
  return q == std::string::npos ? std::string() : target.substr(q + 1);
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

size_t RecordedRequest::header_count(std::string_view name) const {
  return static_cast<size_t>(std::count_if(headers.begin(), headers.end(),
                                           [&](const auto& h) { return iequals(h.first, name); }));
}

HeaderList RecordedRequest::form() const { return decode_fields(body); }
HeaderList RecordedRequest::query_fields() const { return decode_fields(query()); }

// ---- Reply -----------------------------------------------------------------------------

Reply Reply::status_only(int status) {
  Reply r;
  r.status = status;
  return r;
}

Reply Reply::json(std::string body, int status) {
  Reply r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

Reply Reply::text(std::string body, int status) {
  Reply r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain"}};
  r.body = std::move(body);
  return r;
}

// No "Content-Encoding" header is set, so an HTTP client treats the compressed bytes as the
// content itself and does not unpack them. A test that wants transparent decoding has to add that
// header to the reply.
Reply Reply::gzip(std::string_view plain, int status) {
  Reply r;
  r.status = status;
  r.headers = {{"Content-Type", "application/octet-stream"}};
  r.body = gzip_compress(plain);
  return r;
}

Reply Reply::zlib(std::string_view plain, int status) {
  Reply r;
  r.status = status;
  r.headers = {{"Content-Type", "application/octet-stream"}};
  r.body = zlib_compress(plain);
  return r;
}

Reply Reply::redirect(std::string location, int status) {
  Reply r;
  r.status = status;
  r.headers = {{"Location", std::move(location)}};
  return r;
}

Reply Reply::raw_bytes(std::string bytes) {
  Reply r;
  r.raw = std::move(bytes);
  return r;
}

// 15 is zlib's largest window, 32 KB; adding 16 asks for a gzip header and trailer in place of the
// zlib ones.
std::string gzip_compress(std::string_view plain) { return compress(plain, 15 + 16); }
std::string zlib_compress(std::string_view plain) { return compress(plain, 15); }

// Malformed escapes are kept as they are instead of being rejected: "100%" and "%zz" come back
// unchanged, while "a+b%26c" becomes "a b&c".
std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      // Both characters were checked to be hex digits, so `stoi` cannot throw here.
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      // Skips the two digits; together with the loop's own step this passes the whole escape.
      // Decoded text is not scanned again, so "%2541" gives "%41" and not "A".
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace vclient::testing
