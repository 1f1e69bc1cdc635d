// VServerApi: the metadata batches and the content uploads of a backup.
#include <algorithm>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vclient/files/pipeline/sha1.hpp"
#include "vclient/files/velmFileInfo.hpp"
#include "vclient/jsonText.hpp"
#include "vclient/lib/buffer/gzipFileBuffer.hpp"
#include "vclient/lib/buffer/streamBuffer.hpp"
#include "vclient/lib/spreadWork.hpp"
#include "vclient/lib/statCollector.hpp"
#include "vclient/net/urlTools.hpp"
#include "vclient/net/vserverApi.hpp"
#include "vclient/net/vserverApiChecks.hpp"

namespace vclient {

namespace {

// The item's SHA-1; throws ValueError "cannot send empty sha" when it has none.
const std::string& required_sha(VelmFileInfo& vfile, const std::string& endpoint) {
  // An empty SHA-1 is refused here, before a request is built around it. Both callers copy the
  // result into a local string, so the value they checked is the one they send.
  const std::string& sha = vfile.get_sha();
  if (sha.empty())
    throw ValueError("vserverapi: " + endpoint + ": " + vfile.get_path() +
                     ": cannot send empty sha");
  return sha;
}

// The integer member `key` of a segment entry; ServerApiException otherwise.
std::int64_t segment_bound(const Value& seg_info, const char* key) {
  // The contains test comes first because a const object must not be indexed with an absent key. A
  // missing bound becomes a null Value and goes through the same integer check as a present one.
  const auto value = net::integer_of(seg_info.contains(key) ? seg_info[key] : Value());
  // No response exists yet at this point, so 0 is passed where the answer checks pass the
  // response's status code.
  if (!value)
    net::answer_error(0, "PUT", "/bigfull/segment",
                      std::string("segment ") + key + ": not an integer");
  return *value;
}

// One item's share of a metadata batch.
MetaRecords::Item make_record(VelmFileInfo& item) {
  MetaRecords::Item out;
  out.item = &item;
  try {
    (void)item.get_meta();  // a failed lstat is not a read error: it ends the batch
    // The inner handler covers tojson() alone. An IOError there marks just this item, and
    // post_meta_records logs and skips it while the others are still sent.
    try {
      out.text = item.tojson();
    } catch (const IOError&) {
      out.unreadable = true;
    }
  } catch (...) {
    // Stored instead of thrown, because this runs inside spread_work. post_meta_records rethrows
    // it when it reaches the item, so with several failures the first in list order is the one the
    // caller sees.
    out.error = std::current_exception();
  }
  return out;
}

// A body over bytes the caller keeps alive for the request: an archive is sent without a
// copy of it.
class BytesBody : public StreamBuffer {
 public:
  explicit BytesBody(std::string_view bytes) : bytes_(bytes) {}
  std::string read(std::size_t size) override {
    // At the end the view is empty, and an empty string tells the reader that nothing is left.
    // With 10 bytes, reads of 4 give 4, 4, 2 and then 0 bytes.
    const std::string_view piece = bytes_.substr(std::min(pos_, bytes_.size()), size);
    pos_ += piece.size();
    return std::string(piece);
  }
  void rewind() override { pos_ = 0; }
  [[nodiscard]] std::uint64_t len() const override { return bytes_.size(); }

 private:
  const std::string_view bytes_;
  std::size_t pos_ = 0;
};

// Reads a file range forwards and keeps the SHA-1 of every byte it handed out.
class DigestingRead : public ReadStream {
 public:
  explicit DigestingRead(ReadStream& in) : in_(in) {}
  std::string read(std::size_t size) override {
    std::string bytes = in_.read(size);
    // The digest covers what has been handed out so far, so it equals the SHA-1 of the whole range
    // only after the consumer has read to the end.
    sha_.update(bytes);
    return bytes;
  }
  [[nodiscard]] std::string hexdigest() const { return sha_.hexdigest(); }

 private:
  ReadStream& in_;
  Sha1 sha_;
};

// The gzip body of `range`. With BodyCheck::digest it is built only when the bytes
// compressed give `expected_sha`; throws FileChangedError "<method> <endpoint>: <path>: file
// changed while reading" otherwise, before anything is sent.
std::unique_ptr<GzipFileBuffer> gzip_body(FileObj& range, BodyCheck check,
                                          const std::string& expected_sha, const std::string& what,
                                          const std::string& path) {
  // Without the check no digest is computed and expected_sha is not looked at.
  if (check == BodyCheck::none) return std::make_unique<GzipFileBuffer>(range);
  DigestingRead digesting(range);
  // This relies on the constructor reading its source to the end: the digest is taken right after
  // it, and the digesting reader is gone once the body is returned. A buffer that compressed
  // lazily would break both.
  auto body = std::make_unique<GzipFileBuffer>(digesting);
  if (digesting.hexdigest() != expected_sha)
    throw FileChangedError(what + ": " + path + ": file changed while reading");
  return body;
}

}  // namespace

Value VServerApi::post_full(const std::string& bid, VelmFileInfo& vfile) {
  const Identity id = identity();
  net::require_backup_id(bid, "POST", "/full");
  const std::string sha = required_sha(vfile, "/full");
  // The body is a list even for a single item, in the form [{"sha": ..., "meta": ..., "path":
  // ...}].
  const Value record = Value::array(
      {Value{{"sha", sha}, {"meta", vfile.get_meta_str()}, {"path", vfile.get_path()}}});
  StringBuffer body(json_dumps(record));
  Request r;
  r.method = "POST";
  r.path = "/full";
  r.headers = {{"vserver-uid", id.uid}, {"vserver-vkey", id.vkey}, {"vserver-bid", bid}};
  // The request holds a plain pointer to the body, so the body must be a local that lives until
  // request() returns. The other senders here follow the same rule.
  r.body = &body;
  return connection_manager_.request(r).json();
}

Value VServerApi::check_seg_full(const std::string& bid, VelmFileInfo& vfile) {
  const Identity id = identity();
  net::require_backup_id(bid, "POST", "/bigfull");
  // One read pass gives the segment records and the SHA-1 together.
  const Value shas = vfile.get_fingerprints();
  const std::string sha = required_sha(vfile, "/bigfull");
  Request r;
  r.method = "POST";
  r.path = "/bigfull";
  r.headers = {{"vserver-uid", id.uid},
               {"vserver-sha", sha},
               {"vserver-path", vfile.get_b64_path()},
               {"vserver-type", vfile.get_type()},
               {"vserver-meta", vfile.get_meta_str()},
               {"vserver-vkey", id.vkey},
               {"content-type", "application/json"},
               {"vserver-bid", bid}};
  StringBuffer body(json_dumps(Value{{"shas", shas}, {"base_sha", sha}}));
  r.body = &body;
  VResponse response = connection_manager_.request(r);
  Value answer = response.json();
  const long status = response.status_code();
  // The checks go from the outer form inwards, each making the next access valid. The entries of
  // "segments" are not looked into here; put_seg checks each one it is given.
  if (!answer.is_object())
    net::answer_error(status, "POST", "/bigfull", "answer is not a JSON object");
  if (!answer.contains("fid"))
    net::answer_error(status, "POST", "/bigfull", "answer without \"fid\"");
  if (!net::integer_of(answer["fid"]))
    net::answer_error(status, "POST", "/bigfull", "fid: not an integer");
  if (!answer.contains("segments") || !answer["segments"].is_array())
    net::answer_error(status, "POST", "/bigfull", "answer without a list \"segments\"");
  return answer;
}

Value VServerApi::put_seg(const Value& seg_info, const Value& fid, const std::string& bid,
                          VelmFileInfo& vfile, StatCollector* stats, BodyCheck check) {
  // Everything taken from the server's answer (fid, segment SHA-1, bounds) is checked before the
  // file range is opened, so a malformed entry costs no file read and no request.
  const Identity id = identity();
  net::require_backup_id(bid, "PUT", "/bigfull/segment");
  const auto file_id = net::integer_of(fid);
  if (!file_id) net::answer_error(0, "PUT", "/bigfull/segment", "fid: not an integer");
  if (!seg_info.is_object())
    net::answer_error(0, "PUT", "/bigfull/segment", "segment: not an object");
  // The conditional yields a temporary that the reference keeps alive to the end of the function.
  // An absent "sha" becomes null and fails the string test below, which must precede get_ref.
  const Value& seg_sha = seg_info.contains("sha") ? seg_info["sha"] : Value();
  if (!seg_sha.is_string() || !net::is_sha1_hex(seg_sha.get_ref<const std::string&>()))
    net::answer_error(0, "PUT", "/bigfull/segment", "segment sha: not 40 hexadecimal digits");
  const std::int64_t start = segment_bound(seg_info, "start");
  const std::int64_t end = segment_bound(seg_info, "end");
  const std::string& file_sha = vfile.get_sha();
  Request r;
  r.method = "PUT";
  r.path = "/bigfull/segment";
  r.headers = {{"vserver-uid", id.uid},
               {"vserver-seg-sha", seg_sha.get<std::string>()},
               {"vserver-fid", std::to_string(*file_id)},
               {"vserver-gzipped", "1"},
               {"content-type", "application/json"},
               {"vserver-vkey", id.vkey},
               {"vserver-file-sha", file_sha},
               {"vserver-bid", bid}};
  net::api_logger().info("SEND segment " + seg_sha.get<std::string>());
  FileObj range = vfile.get_stream(start, end);
  // The range is compared with the segment's own SHA-1, since the stream covers only start to end.
  // The SHA-1 of the whole file travels separately in vserver-file-sha.
  const auto body = gzip_body(range, check, seg_sha.get<std::string>(), "PUT /bigfull/segment",
                              vfile.get_path());
  r.body = body.get();
  VResponse response = connection_manager_.request(r);
  // Counted before the answer is parsed, so an answer that json() rejects does not drop the upload
  // from the count.
  count_upload(response, stats);
  return response.json();
}

// The records keep the plain item pointers, which must be non-null and outlive both the records
// and the MetaAnswer made from them. An item must not be listed twice, because two helpers could
// then work on it at the same time.
MetaRecords make_meta_records(const std::vector<VelmFileInfo*>& vfile_list,
                              std::size_t helpers) {
  MetaRecords out;
  // Sized up front so that each helper writes only its own slot: no lock is needed, and the
  // records keep the order of the list whichever helper finishes first.
  out.items.resize(vfile_list.size());
  spread_work(
      vfile_list.size(), [&](std::size_t i) { out.items[i] = make_record(*vfile_list[i]); },
      SpreadOptions{helpers, 1});  // one item at a time: a large file does not hold up others
  return out;
}

MetaAnswer VServerApi::post_meta(const std::string& bid,
                                 const std::vector<VelmFileInfo*>& vfile_list) {
  (void)identity();  // nothing read before these checks pass
  net::require_backup_id(bid, "POST", "/meta");
  // A caller can also make the records itself and pass them to post_meta_records, which therefore
  // repeats the two checks.
  return post_meta_records(bid, make_meta_records(vfile_list));
}

MetaAnswer VServerApi::post_meta_records(const std::string& bid, const MetaRecords& records) {
  const Identity id = identity();
  net::require_backup_id(bid, "POST", "/meta");
  MetaAnswer out;
  std::string text = "[";
  for (const MetaRecords::Item& made : records.items) {
    // The text is still being put together here, so a stored error ends the batch before anything
    // is sent.
    if (made.error) std::rethrow_exception(made.error);
    if (made.unreadable) {
      net::api_logger().error(made.item->get_path() + " unreadable");
      continue;
    }
    // The separator depends on what was already taken, not on the index, because items can be
    // skipped. If the first of a, b and c is unreadable, the text is "[b, c]" with no leading
    // comma. If all are, "[]" is still sent.
    if (!out.sent.empty()) text += ", ";
    text += made.text;
    // Added together with the text, so sent[i] is the item behind element i of the array in the
    // body.
    out.sent.push_back(made.item);
  }
  text += "]";
  StringBuffer body(std::move(text));
  Request r;
  r.method = "POST";
  r.path = "/meta";
  r.headers = {{"vserver-uid", id.uid}, {"vserver-vkey", id.vkey}, {"vserver-bid", bid}};
  r.body = &body;
  out.answer = connection_manager_.request(r).json();
  return out;
}

Value VServerApi::put_mfull(const std::string& bid, const std::string& binary_archive,
                            StatCollector* stat_coll) {
  const Identity id = identity();
  net::require_backup_id(bid, "PUT", "/mfull");
  // The archive goes out as it stands, without gzip_body, which is why the headers below carry no
  // vserver-gzipped.
  BytesBody body(binary_archive);
  Request r;
  r.method = "PUT";
  r.path = "/mfull";
  r.headers = {{"vserver-uid", id.uid}, {"vserver-vkey", id.vkey}, {"vserver-bid", bid}};
  r.body = &body;
  VResponse response = connection_manager_.request(r);
  count_upload(response, stat_coll);
  return response.json();
}

Value VServerApi::put_full(const std::string& bid, VelmFileInfo& vfile, StatCollector* stat_coll,
                           BodyCheck check) {
  const Identity id = identity();
  net::require_backup_id(bid, "PUT", "/full");
  Request r;
  r.method = "PUT";
  r.path = "/full";
  r.headers = {{"vserver-uid", id.uid},
               {"vserver-sha", vfile.get_sha()},
               {"vserver-path", vfile.get_b64_path()},
               {"vserver-type", vfile.get_type()},
               {"vserver-gzipped", "1"},
               {"vserver-meta", vfile.get_meta_str()},
               {"vserver-vkey", id.vkey},
               {"vserver-bid", bid}};
  FileObj whole = vfile.get_stream();
  const auto body = gzip_body(whole, check, vfile.get_sha(), "PUT /full", vfile.get_path());
  r.body = body.get();
  VResponse response = connection_manager_.request(r);
  count_upload(response, stat_coll);
  Value answer = response.json();
  const long status = response.status_code();
  // Three is the minimum because element 2 is read below whatever the outcome. Element 5 is needed
  // only for a failure and has its own size test.
  if (!answer.is_array() || answer.size() < 3)
    net::answer_error(status, "PUT", "/full", "answer is not a list of at least 3 elements");
  // A well-formed failure does not throw: its text is logged and the answer is returned, so the
  // caller must look at element 0 itself.
  if (answer[0] != "ok") {
    const bool has_text =
        answer.size() > 5 && answer[5].is_object() && answer[5].contains("string");
    if (!has_text)
      net::answer_error(status, "PUT", "/full", "failed answer without element 5 \"string\"");
    net::api_logger().critical(net::text_form(answer[5]["string"]));
  }
  if (answer[2].is_string() && answer[2].get_ref<const std::string&>().starts_with("sha"))
    net::api_logger().warning(answer[2].get<std::string>());
  return answer;
}

}  // namespace vclient
