// VServerApi: construction, the client's identity, registration, the life of a backup and
// the restorations. The catalogue operations are in vserverApiCatalogue.cpp, the uploads
// in vserverApiUploads.cpp.
#include "vclient/net/vserverApi.hpp"

#include <filesystem>
#include <system_error>

#include "vclient/config/configManager.hpp"
#include "vclient/config/yaml.hpp"
#include "vclient/jsonText.hpp"
#include "vclient/lib/backupOs.hpp"
#include "vclient/lib/buffer/streamBuffer.hpp"
#include "vclient/lib/statCollector.hpp"
#include "vclient/net/urlTools.hpp"
#include "vclient/net/vserverApiChecks.hpp"
#include "vclient/version.hpp"

namespace vclient {

namespace {

// The fields of the statistics record in the order "/stat" expects them; any other key of
// the record follows.
constexpr const char* kStatFieldOrder[] = {"SendTarFileSize",
                                           "uid",
                                           "ChangedFileSize",
                                           "tz_dec",
                                           "bid",
                                           "vkey",
                                           "ChangedFiles",
                                           "TimeSend",
                                           "TimeBackup",
                                           "VersionClient",
                                           "SourceFileSize",
                                           "NewFileSize",
                                           "SourceFiles",
                                           "NewFiles"};

std::string tz_dec_text() { return std::to_string(bos().getTzDec()); }

}  // namespace

VServerApi::VServerApi(const ConfigManager& config, ConnectionManager& connection_manager,
                       Options options)
    : BaseClass("VServerApi"),
      config_(config),
      connection_manager_(connection_manager),
      options_(std::move(options)) {}

// Read from the configuration at each call, not cached, so a changed id or key counts from the
// next request on. text_form() lets either be a number in the configuration: 42 is sent as "42".
VServerApi::Identity VServerApi::identity() const {
  Identity id;
  id.uid = net::text_form(config_.get("params.clientid"));
  id.vkey = net::text_form(config_.get("params.clientkey"));
  return id;
}

// Adds the bytes sent by one upload to the running total. Without a collector nothing is counted,
// and a response without an upload size adds 0. The size is a double in the snapshot and is cut to
// a whole number here.
void VServerApi::count_upload(VResponse& response, StatCollector* stats) {
  if (!stats) return;
  stats->incremente("SendTarFileSize",
                    static_cast<std::int64_t>(response.size_upload().value_or(0.0)));
}

// Takes name and key from the caller instead of identity(), and sends them as headers of a PUT
// whose body is declared empty. The response is returned unparsed, so judging its status is left
// to the caller.
VResponse VServerApi::register_(const std::string& name, const std::string& key,
                                const std::string& locale) {
  Request r;
  r.method = "PUT";
  r.path = "/register";
  r.headers = {{"vserver-name", name},
               {"vserver-key", key},
               {"Content-Length", "0"},
               {"vserver-locale", locale}};
  return connection_manager_.request(r);
}

// Opens a backup and returns the server's whole answer, after checking that the id in it is
// usable. The other calls for this backup take that id as `bid`. The configuration passes through
// net::redacted_configuration() before it is dumped into the form.
Value VServerApi::start_backup() {
  const Identity id = identity();
  Request r;
  r.method = "POST";
  r.path = "/start";
  r.form = {{"tz_dec", tz_dec_text()},
            {"vkey", id.vkey},
            {"uid", id.uid},
            {"conf", yaml_dump(net::redacted_configuration(config_.get_root_section()))}};
  VResponse response = connection_manager_.request(r);
  Value answer = response.json();
  const long status = response.status_code();
  // A body that is not JSON reads as null and ends here too. The checks build on one another:
  // list, then element 2 as an object, then its "bid", then the form of the id. Their order
  // matters, since each makes the next access valid. An answer like [0, "x", {"bid": "a_1"}]
  // passes; a list of two elements fails at the size test.
  if (!answer.is_array()) net::answer_error(status, "POST", "/start", "answer is not a JSON list");
  if (answer.size() < 3 || !answer[2].is_object())
    net::answer_error(status, "POST", "/start", "answer list without element 2");
  const auto bid = answer[2].find("bid");
  if (bid == answer[2].end())
    net::answer_error(status, "POST", "/start", "element 2 without \"bid\"");
  // is_string() must come first, because get_ref() on another type throws the JSON library's own
  // exception instead of the error reported here.
  if (!bid->is_string() || !net::is_backup_id(bid->get_ref<const std::string&>()))
    net::answer_error(status, "POST", "/start",
                      "bid: not a backup id (letters, digits, \"_\" and \"-\")");
  return answer;
}

Value VServerApi::stop_backup(const std::string& bid) {
  const Identity id = identity();
  // Checked before the request is built, so a malformed id fails here and nothing is sent.
  net::require_backup_id(bid, "POST", "/stop");
  Request r;
  r.method = "POST";
  r.path = "/stop";
  r.form = {{"bid", bid}, {"vkey", id.vkey}, {"uid", id.uid}};
  return connection_manager_.request(r).json();
}

// The whole of `data` travels as JSON text inside one form field, next to the id and the client's
// identity. The result is null when the answer is not JSON.
Value VServerApi::update_backup(const std::string& bid, const Value& data) {
  const Identity id = identity();
  net::require_backup_id(bid, "POST", "/update_backup");
  Request r;
  r.method = "POST";
  r.path = "/update_backup";
  r.form = {{"data", json_dumps(data)}, {"bid", bid}, {"vkey", id.vkey}, {"uid", id.uid}};
  return connection_manager_.request(r).json();
}

// The body is the JSON text itself, not a form, so identity and backup id move into headers.
Value VServerApi::deleted(const std::string& bid, const Value& deleted) {
  const Identity id = identity();
  net::require_backup_id(bid, "POST", "/deleted");
  net::api_logger().info("sending " + std::to_string(deleted.size()) + " deleted");
  StringBuffer body(json_dumps(deleted));
  Request r;
  r.method = "POST";
  r.path = "/deleted";
  r.headers = {{"vserver-uid", id.uid}, {"vserver-vkey", id.vkey}, {"vserver-bid", bid}};
  // The request holds only a pointer, so `body` has to live until request() has returned.
  r.body = &body;
  return connection_manager_.request(r).json();
}

// Sends the collector's record together with the client's identity. The five fields set here
// replace entries of the same name in the local record; the collector itself is const and stays as
// it was.
Value VServerApi::send_stats(const std::string& bid, const StatCollector& stat_coll) {
  const Identity id = identity();
  net::require_backup_id(bid, "POST", "/stat");
  Value record = stat_coll.getDict();
  record["VersionClient"] = options_.version_banner ? options_.version_banner() : get_full_version();
  record["uid"] = id.uid;
  record["vkey"] = id.vkey;
  record["bid"] = bid;
  record["tz_dec"] = bos().getTzDec();
  Request r;
  r.method = "POST";
  r.path = "/stat";
  // Known names go first, in the fixed order, and a name the record lacks is skipped. A record
  // holding only "uid", "Extra" and "bid" would be sent as uid, bid, Extra.
  for (const char* name : kStatFieldOrder) {
    if (const auto it = record.find(name); it != record.end())
      r.form.emplace_back(name, net::text_form(*it));
  }
  // The second pass adds what the first left out. Without the search in kStatFieldOrder the known
  // fields would be sent twice.
  for (const auto& [name, value] : record.items()) {
    if (std::find(std::begin(kStatFieldOrder), std::end(kStatFieldOrder), name) ==
        std::end(kStatFieldOrder))
      r.form.emplace_back(name, net::text_form(value));
  }
  return connection_manager_.request(r).json();
}

Value VServerApi::start_restoration(const std::string& filepath) {
  const Identity id = identity();
  Request r;
  r.method = "POST";
  r.path = "/start_restoration";
  r.form = {{"vkey", id.vkey}, {"uid", id.uid}, {"b64path", net::b64_lines(filepath)}};
  return connection_manager_.request(r).json();
}

Value VServerApi::stop_restoration(const Value& restoration_id, const Value& log_info) {
  const Identity id = identity();
  // Fetches one required member as text. It runs while the form is being built, so a missing
  // member throws before anything is sent. {"total": 3, "total_size": 1024} gives "3" and "1024";
  // a member that is present but null is sent as "None".
  const auto member = [&](const char* key) -> std::string {
    if (!log_info.is_object() || !log_info.contains(key))
      throw KeyError(std::string("vserverapi: stop_restoration: log_info without \"") + key + "\"");
    return net::text_form(log_info.at(key));
  };
  Request r;
  r.method = "POST";
  r.path = "/stop_restoration";
  r.form = {{"total_size", member("total_size")},
            {"total", member("total")},
            {"vkey", id.vkey},
            {"uid", id.uid},
            {"restoration_id", net::text_form(restoration_id)}};
  return connection_manager_.request(r).json();
}

// Identity comes from the arguments, not from the configuration as in the calls above. The content
// goes to `outfile` through get_file(), so there is no answer to return.
void VServerApi::restore(const Value& uid, const Value& vkey, std::int64_t fid,
                         const std::string& bid, const std::string& outfile) {
  const Value query = {
      {"bid", bid}, {"vkey", net::text_form(vkey)}, {"uid", net::text_form(uid)}, {"fid", fid}};
  connection_manager_.get_file("/restore", outfile, query);
}

std::unique_ptr<ResponseStream> VServerApi::tar_m_restore(const Value& uid, const Value& vkey,
                                                          std::int64_t fid, const std::string& bid,
                                                          bool recursive, int depth,
                                                          const std::string& outdir) {
  std::error_code ec;
  // This overload reports failure through `ec` instead of throwing; an existing directory is no
  // error. Creating it before the request means an unusable target fails before the server is
  // asked for anything.
  std::filesystem::create_directories(outdir, ec);
  if (ec) throw IOError("vserverapi: tar_m_restore: " + outdir + ": " + ec.message(), ec.value());
  const Value query = {{"uid", net::text_form(uid)},
                       {"bid", bid},
                       {"vkey", net::text_form(vkey)},
                       {"depth", depth},
                       {"fid", fid},
                       {"recursive", recursive ? "True" : "False"}};
  // Nothing is unpacked here: the caller owns the returned stream and has to read the archive from
  // it.
  return connection_manager_.get_stream_file("/tarmrestore", query);
}

}  // namespace vclient
