/*
 * Keeps one CA bundle path for the process behind a mutex and copies it onto each handle when that
 * handle is set up, so a later change does not reach handles already configured.
 */
#include "vclient/net/tlsSettings.hpp"

#include <curl/curl.h>

#include <mutex>

namespace vclient {
namespace {

struct CaSetting {
  std::mutex mutex;
  std::string path;  // guarded by mutex
};

CaSetting& setting() {
  static CaSetting s;
  return s;
}

}  // namespace

void set_ca_bundle(const std::string& path) {
  auto& s = setting();
  std::lock_guard g(s.mutex);
  s.path = path;
}

std::string ca_bundle() {
  auto& s = setting();
  std::lock_guard g(s.mutex);
  return s.path;
}

void apply_tls_settings(CURL* handle) {
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  // A copy made under the lock; libcurl duplicates the string in turn, so it may end with this
  // function.
  const std::string path = ca_bundle();
  if (!path.empty()) curl_easy_setopt(handle, CURLOPT_CAINFO, path.c_str());
}

}  // namespace vclient
