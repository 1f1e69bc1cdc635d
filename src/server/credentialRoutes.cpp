/*
 * Checks, replaces and clears the front end's login, and serves two fixed answers. Each credential
 * handler opens the configuration anew and selects the global section before it touches the
 * `security` record. Hashing and comparing are left to `hash_password` and `check_password`. A
 * login can also write: a match against a legacy digest stores the password again in the current
 * format.
 */
#include "server/credentialRoutes.hpp"

#include "server/credentials.hpp"
#include "vclient/logger/logging.hpp"
#include "vclient/version.hpp"

namespace vclient::server {
namespace {

HttpResponse status(const char* text) { return json_response(Value{{"status", text}}); }

std::string text_or_empty(const Value& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}

// Stores a new record for `user` and `password` in the global section and saves.
void store_credentials(ConfigManager& store, const Value& user, const std::string& password,
                       int iterations) {
  // Hashing comes first, so a failure there leaves the store unchanged. The caller must already
  // have selected the global section. The salt is saved under its own key although the digest
  // contains it too, because `authenticate` treats a record without `salt` as no login set.
  const PasswordRecord record = hash_password(password, iterations);
  store.set("security", Value{{"auth_pass", record.digest}, {"auth_user", user}, {"salt", record.salt}});
  store.save();
}

HttpResponse authenticate(const RouteSettings& settings, const Value& body) {
  auto store = get_config(settings);
  store->set_job(kGlobalSection);
  const std::string digest = text_or_empty(store->get("security.auth_pass", ""));
  const std::string salt = text_or_empty(store->get("security.salt", ""));
  const Value stored_user = store->get("security.auth_user", "");
  // Without a digest, a salt and a user name there is no login to check, and the answer is "ok"
  // whatever the body holds.
  if (digest.empty() || salt.empty() || text_or_empty(stored_user).empty()) return status("ok");

  const Value given_user = body_member(body, "auth_user");
  const Value given_pass = body_member(body, "auth_pass");
  // A null password is let through and checked as an empty text; a number or a list throws. Unlike
  // PUT and DELETE, this handler lets the error propagate to its caller.
  if (!given_pass.is_null() && !given_pass.is_string()) {
    throw TypeError("authenticate: the password must be a text");
  }
  const std::string password = text_or_empty(given_pass);
  const PasswordCheck check = check_password({salt, digest}, password);
  const Value user = given_user.is_null() ? Value("") : given_user;
  // The password is hashed before the user name is compared, and both failures give the same
  // answer, so a caller is not told which one was wrong.
  if (check == PasswordCheck::kMismatch || user != stored_user) return status("nok");
  // The plain password is at hand only during a login, so this is the moment to rehash it. The
  // user has proved the password already, so a failed save is only logged and the login stands.
  if (check == PasswordCheck::kMatchLegacy) {
    try {
      store_credentials(*store, stored_user, password, settings.password_iterations);
    } catch (const std::exception& e) {
      logging::getLogger("server").warning(std::string("credentials: upgrade not saved: ") + e.what());
    }
  }
  return status("ok");
}

HttpResponse put_credentials(const RouteSettings& settings, RequestContext& request) {
  // Everything, reading the body included, runs inside the try, so any standard exception becomes
  // "ko".
  try {
    const Value body = request.json();
    const Value password = body_member(body, "auth_pass");
    if (!password.is_string()) throw TypeError("credentials: the password must be a text");
    auto store = get_config(settings);
    store->set_job(kGlobalSection);
    store_credentials(*store, body_member(body, "auth_user"), password.get<std::string>(),
                      settings.password_iterations);
    return status("ok");
  } catch (const std::exception&) {
    return status("ko");
  }
}

HttpResponse delete_credentials(const RouteSettings& settings) {
  try {
    auto store = get_config(settings);
    store->set_job(kGlobalSection);
    store->set("security", Value::object());
    store->save();
    return status("ok");
  } catch (const std::exception&) {
    return status("ko");
  }
}

}  // namespace

void add_credential_routes(Router& router, const RouteSettings& settings) {
  // The handlers copy this pointer, not the settings, so each request reads their current values.
  const RouteSettings* s = &settings;
  router.add({"POST"}, "/authenticate",
             [s](RequestContext& request) { return authenticate(*s, request.json()); });
  router.add({"PUT"}, "/credentials",
             [s](RequestContext& request) { return put_credentials(*s, request); });
  router.add({"DELETE"}, "/credentials",
             [s](RequestContext&) { return delete_credentials(*s); });
  router.add({"GET"}, "/css_info", [](RequestContext&) {
    return json_response(Value{{"color1", "#FF7744"}, {"color2", "#44DD66"}, {"color3", "#12CC44"}});
  });
  router.add({"GET"}, "/version", [](RequestContext&) { return text_response(VERSION); });
}

}  // namespace vclient::server
