// The backup-server API: one operation per endpoint of the backup server's protocol.
//
// A `VServerApi` turns each need of the kernel and of the backup engine into one request
// over a transfer client (`ConnectionManager`): registration, the life of a backup on the
// server, restorations, the job catalogue download and its lazy loading, and the metadata
// and content uploads. It borrows the job's configuration store and the transfer client
// (both must outlive it) and keeps no state between calls: the client id and key are read
// from the store at every call (`params.clientid`, `params.clientkey`, no default), so a
// job without them fails with ConfigNotFound before anything is sent.
// Values the server sends back and that later requests carry (the backup id of "/start",
// file ids, segment digests) are checked before they go into a URL, a form or a header
// line. Every record is logged on the logger "vserverapi".
// Threads: an object is used by the thread that owns its transfer client; each worker of a
// backup builds its own pair.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vclient/baseClass.hpp"
#include "vclient/db/localdb.hpp"
#include "vclient/net/connectionManager.hpp"
#include "vclient/net/responseStream.hpp"
#include "vclient/net/vResponse.hpp"
#include "vclient/value.hpp"

namespace vclient {

class ConfigManager;
class StatCollector;
class VelmFileInfo;

// What `post_meta` gives back: the server's answer (null when the body is not JSON) and the
// items whose records were sent, in batch order; answer entry i belongs to `sent[i]`.
struct MetaAnswer {
  Value answer;
  std::vector<VelmFileInfo*> sent;
};

// The item records of a metadata batch, made ahead of its request: per item in batch order,
// its record's text, or that its content could not be read, or the error that ends the
// batch (a failed lstat). Made without a log line; `post_meta_records` logs and throws in
// batch order.
struct MetaRecords {
  struct Item {
    VelmFileInfo* item = nullptr;
    std::string text;
    bool unreadable = false;
    std::exception_ptr error;
  };
  std::vector<Item> items;
};

// Threads beside the calling one that `make_meta_records` uses by default.
inline constexpr std::size_t kMetaRecordHelpers = 3;

// Makes the records of `vfile_list` (reading each file whole for its SHA-1) on the calling
// thread and at most `helpers` threads of its own, joined before it returns; each item is
// handled by one thread. Throws only when out of resources; an item's own failure is kept
// in its entry.
[[nodiscard]] MetaRecords make_meta_records(const std::vector<VelmFileInfo*>& vfile_list,
                                            std::size_t helpers = kMetaRecordHelpers);

// Whether an upload body is checked against the digest that names it before it is sent.
enum class BodyCheck { none, digest };

class VServerApi : public BaseClass {
 public:
  struct Options {
    // The version banner sent as "VersionClient" by `send_stats`. Empty: `get_full_version`.
    std::function<std::string()> version_banner;
  };

  // Keeps both references; sends nothing.
  VServerApi(const ConfigManager& config, ConnectionManager& connection_manager,
             Options options = {});
  VServerApi(const VServerApi&) = delete;
  VServerApi& operator=(const VServerApi&) = delete;

  // ---- catalogue (lazy loading)

  // Loads every directory of `dbm` still unloaded: passes over `get_unloaded_directories`,
  // each directory fetched at depth 1 and merged (a directory that was checked is checked
  // again afterwards), a commit after each pass. Ends when none is left, or with an ERROR
  // record naming them when a pass left the same directories unloaded. Throws like
  // `synchro_part` and `Localdb::merge`.
  void complete_unloaded(Localdb& dbm);

  // The lazy-loading callback of the catalogue, bound to this object.
  // Requires: this object outlives every catalogue given the callback.
  [[nodiscard]] LazyLoadCallback fetch_dir();

  // The callback itself: with a `filepath` that has no entry, the parent directory of its
  // backup path; else with a non-zero `pfid`, that entry. When that entry exists and is not
  // loaded, logs "loading %s" and merges its partial answer at the depth
  // `params.lazy_loading_level` (default 1). Otherwise does nothing. Throws like
  // `synchro_part` and `Localdb::merge`, TypeError for a depth that is not an integer.
  void inner_fetch_dir(Localdb& dbm, const std::string& filepath = "", std::int64_t pfid = 0);

  // ---- registration, backups, restorations

  // PUT "/register" with the header lines vserver-name, vserver-key, Content-Length 0 and
  // vserver-locale; sends no identity. Returns the response (201 accepted, `is_ok` false).
  // ("register" is a reserved word.)
  VResponse register_(const std::string& name, const std::string& key, const std::string& locale);

  // POST "/start" (tz_dec, vkey, uid, conf). `conf` is the YAML text of the whole tree with
  // every member of the global `security` map and every job's `params.clientkey` replaced
  // by "********". Returns the answer list, whose element 2 holds a checked "bid" (letters,
  // digits, "_" and "-"). Throws ServerApiException for any other answer.
  Value start_backup();

  // POST "/stop" (bid, vkey, uid); the answer's JSON.
  Value stop_backup(const std::string& bid);

  // POST "/update_backup" (data as JSON text, bid, vkey, uid); the answer's JSON.
  Value update_backup(const std::string& bid, const Value& data);

  // POST "/start_restoration" (vkey, uid, b64path: Base64 of `filepath` in lines of 76
  // characters, each ended by a line feed). Returns the answer's JSON.
  Value start_restoration(const std::string& filepath);

  // POST "/stop_restoration" (total_size, total, vkey, uid, restoration_id) with the members
  // of `log_info`. Throws KeyError, before the request, when one is missing.
  Value stop_restoration(const Value& restoration_id, const Value& log_info);

  // GET "/restore" (bid, vkey, uid, fid) downloaded, inflated, into `outfile`.
  void restore(const Value& uid, const Value& vkey, std::int64_t fid, const std::string& bid,
               const std::string& outfile);

  // Creates `outdir` with its missing parents, then opens the restore stream GET
  // "/tarmrestore" (uid, bid, vkey, depth, fid, recursive "True"/"False") and returns it
  // unread. Throws IOError when `outdir` cannot be made (nothing sent).
  std::unique_ptr<ResponseStream> tar_m_restore(const Value& uid, const Value& vkey,
                                                std::int64_t fid, const std::string& bid,
                                                bool recursive, int depth,
                                                const std::string& outdir);

  // ---- job catalogue

  // Downloads the job catalogue GET "/dbm" (light 0/1, vkey, uid) to "<job>.db" of the data
  // directory. The new file replaces the old one only when it opens as SQLite and holds the
  // catalogue's tables f and v; otherwise the old file stays and ServerApiException (or the
  // transfer client's error) is thrown.
  void synchro(bool light = false);

  // GET "/dbm-part?vkey=&uid=&pfid=&level=": the partial answer below `pfid`, parsed.
  // Throws ServerApiException when the body is not JSON.
  Value synchro_part(std::int64_t pfid, std::int64_t level);

  // ---- uploads

  // POST "/full" with [{"sha", "meta", "path"}]; the answer's JSON. Throws ValueError
  // "cannot send empty sha" for an item without SHA-1 (nothing sent).
  Value post_full(const std::string& bid, VelmFileInfo& vfile);

  // POST "/bigfull" with the item's segment records and SHA-1. Returns the answer, checked:
  // an object with an integer "fid" and a list "segments" (ServerApiException otherwise).
  // Throws ValueError "cannot send empty sha" for a directory or a link (nothing sent), the
  // item's read errors before the request.
  Value check_seg_full(const std::string& bid, VelmFileInfo& vfile);

  // PUT "/bigfull/segment": the gzip body of the bytes [start, end) of `seg_info` (an end of
  // 0 or less: the end of the file). Adds the uploaded bytes to "SendTarFileSize" of `stats`
  // when given. Throws ServerApiException when `fid` is not an integer or the entry's "sha"
  // is not 40 hexadecimal digits or its "start"/"end" not integers (nothing sent);
  // with BodyCheck::digest, FileChangedError when the bytes read do not give the entry's
  // "sha" (nothing sent).
  Value put_seg(const Value& seg_info, const Value& fid, const std::string& bid,
                VelmFileInfo& vfile, StatCollector* stats = nullptr,
                BodyCheck check = BodyCheck::none);

  // POST "/meta" with the item records of `vfile_list`. An item whose content cannot be read
  // is logged ("%s unreadable") and left out; other errors (a failed lstat) end the call.
  MetaAnswer post_meta(const std::string& bid, const std::vector<VelmFileInfo*>& vfile_list);
  // `post_meta` with the records made beforehand (`make_meta_records`), met in batch order.
  MetaAnswer post_meta_records(const std::string& bid, const MetaRecords& records);

  // POST "/deleted" with the JSON list of the batch's rows; the answer's JSON.
  Value deleted(const std::string& bid, const Value& deleted);

  // PUT "/mfull" with the archive's bytes; counts "SendTarFileSize" when `stat_coll` is given.
  Value put_mfull(const std::string& bid, const std::string& binary_archive,
                  StatCollector* stat_coll = nullptr);

  // PUT "/full" with the gzip body of the whole file; counts "SendTarFileSize". Logs the
  // server's error text (element 5 "string") at CRITICAL when element 0 is not "ok" and
  // element 2 at WARNING when it begins with "sha". Throws ServerApiException for an answer
  // that is not a list of at least 3 elements, or lacks that error text; with
  // BodyCheck::digest, FileChangedError when the bytes read do not give the item's SHA-1
  // (nothing sent).
  Value put_full(const std::string& bid, VelmFileInfo& vfile, StatCollector* stat_coll = nullptr,
                 BodyCheck check = BodyCheck::none);

  // POST "/stat" with the statistics record of `stat_coll` completed with VersionClient,
  // uid, vkey, bid and tz_dec; the answer's JSON.
  Value send_stats(const std::string& bid, const StatCollector& stat_coll);

 private:
  struct Identity {
    std::string uid;
    std::string vkey;
  };
  // The client id and key of the job. Throws ConfigNotFound.
  [[nodiscard]] Identity identity() const;
  // Adds the uploaded byte count of `response` to "SendTarFileSize" of `stats` when given.
  static void count_upload(VResponse& response, StatCollector* stats);

  const ConfigManager& config_;
  ConnectionManager& connection_manager_;
  const Options options_;
};

}  // namespace vclient
