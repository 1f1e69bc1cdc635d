/*
 * Answers the job routes by opening a fresh configuration store per request, selecting a job with
 * `set_job` and then reading or changing its values. Bodies are read and checked before the store
 * is opened, so a refused body does not touch the configuration. `add_job` and `rename_job` change
 * the store in memory and persist it with `save`. Of the exceptions that reach the router,
 * `BadRequest` becomes a 400 and the rest a 500.
 */
#include "server/jobRoutes.hpp"

#include <array>

#include "vclient/config/server.hpp"
#include "vclient/db/localdb.hpp"
#include "vclient/jobId.hpp"
#include "vclient/lib/backupOs.hpp"
#include "vclient/lib/fileIo.hpp"

namespace vclient::server {
namespace {

// Used twice in `job_info`, to blank the fields and to fill them, so the record has the same keys
// with or without a catalogue.
constexpr std::array<const char*, 5> kAccountFields = {
    "user_nom_machine", "user_last_backup", "user_historique", "contrat_libelle",
    "contrat_email_alerte"};

// Built once and shared; the handlers return copies, so headers added later to one answer do not
// show up in another.
const HttpResponse& ok() {
  static const HttpResponse answer = json_response(Value{{"status", "ok"}});
  return answer;
}

// The job id of a body that adds or renames a job, checked: not empty, not the global
// section, nothing the job-id check refuses. Throws BadRequest otherwise.
std::string checked_job_id(const Value& jobid) {
  if (!jobid.is_string()) throw BadRequest("job: the job id must be a text");
  const std::string id = jobid.get<std::string>();
  try {
    check_job_id(id);
  } catch (const ValueError& e) {
    // Rethrown as `BadRequest` so that the router answers 400 with the reason.
    throw BadRequest(e.what());
  }
  return id;
}

HttpResponse list_jobs(const RouteSettings& settings) {
  auto store = get_config(settings);
  Value jobs = Value::array();
  for (const auto& id : store->get_job_list()) {
    store->set_job(id);
    jobs.push_back(Value{{"id", id}, {"label", store->get("label", id)}});
  }
  return json_response(jobs);
}

HttpResponse add_job(const RouteSettings& settings, const Value& body) {
  const std::string jobid = checked_job_id(body_member(body, "jobid"));
  const Value label = body_member(body, "label");
  auto store = get_config(settings);
  // A duplicate is refused before anything changes, so the existing job keeps its label.
  if (store->job_exists(jobid)) {
    return error_response(400, "add_job: the job " + jobid + " exists already");
  }
  store->add_job(jobid);
  store->set_job(jobid);
  store->set("label", label);
  store->save();
  return ok();
}

// Changes the job's label only; the id under which the store finds it stays the same.
HttpResponse rename_job(const RouteSettings& settings, const Value& body) {
  const Value given = body_member(body, "jobid");
  const Value label = body_member(body, "label");
  // No job id names the default job, as the store's own rename does.
  const std::string jobid = given.is_null() ? std::string(kDefaultJob) : checked_job_id(given);
  auto store = get_config(settings);
  if (!store->job_exists(jobid)) throw KeyError("rename_job: no job " + jobid);
  store->set_job(jobid);
  store->set("label", label);
  store->save();
  return ok();
}

HttpResponse del_job(const RouteSettings& settings, const Value& body) {
  const Value jobid = body_member(body, "jobid");
  auto store = get_config(settings);
  // A missing or non-text id is handed on as empty text, for the store to judge.
  store->del_job(jobid.is_string() ? jobid.get<std::string>() : "");
  return ok();
}

}  // namespace

Value job_info(const RouteSettings& settings, const std::string& jobid) {
  auto store = get_config(settings);
  store->set_job(jobid);
  Value record = {{"id", jobid},
                  {"client_id", store->get("params.clientid", "")},
                  {"server", get_server(*store)},
                  {"registered", is_registered(*store)}};
  for (const char* field : kAccountFields) record[field] = "";
  const auto db = get_db(jobid);
  if (!db) {
    record["sync_ok"] = false;
    return record;
  }
  const Value infos = db->get_infos();
  for (const char* field : kAccountFields) {
    // A catalogue that lacks one of the fields is an error, not a record with a blank left in it.
    if (!infos.contains(field)) throw Error(std::string("job catalogue: no information ") + field);
    record[field] = infos.at(field);
  }
  record["sync_ok"] = true;
  return record;
}

void add_job_routes(Router& router, const RouteSettings& settings) {
  // The handlers copy this pointer, not the settings, so they read the caller's object at each
  // request.
  const RouteSettings* s = &settings;
  router.add({"GET"}, "/", [](RequestContext&) { return ok(); });
  router.add({"GET"}, "/check_port", [](RequestContext&) {
    return json_response(Value{{"log", true}, {"server", true}});
  });
  router.add({"GET"}, "/config", [](RequestContext&) {
    // Read and parsed at every request, so an edited file counts without a restart.
    const std::string path = bos().joinPath(bos().getCurrentDir(), "config.json");
    return json_response(Value::parse(read_file(path)));
  });
  router.add({"GET"}, "/jobs", [s](RequestContext&) { return list_jobs(*s); });
  router.add({"GET"}, "/jobs/<jobid>", [s](RequestContext& request) {
    try {
      return json_response(job_info(*s, request.param("jobid")));
    } catch (const IOError& e) {
      // An `IOError` is answered with status 200 and an "error" member, so a client has to look at
      // the body, not the status.
      return error_response(200, e.what());
    }
  });
  router.add({"POST", "PUT"}, "/add_job",
             [s](RequestContext& request) { return add_job(*s, request.json()); });
  router.add({"POST", "PUT"}, "/del_job",
             [s](RequestContext& request) { return del_job(*s, request.json()); });
  router.add({"POST", "PUT"}, "/rename_job",
             [s](RequestContext& request) { return rename_job(*s, request.json()); });
}

}  // namespace vclient::server
