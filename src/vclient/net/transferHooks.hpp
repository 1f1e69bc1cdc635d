// Internal to the transfer client: the libcurl callbacks shared by its transfers, and the
// guard that keeps redirects on https and on the host of the request.
#pragma once

#include <curl/curl.h>

#include <exception>
#include <string>

namespace vclient::net {

// Watches the header lines of a transfer: appends them to `sink` when one is given,
// refuses a redirect whose target is not https on `allowed_host` (the transfer then
// ends with a write error and `refused_host` names the target), and notes when the final
// answer's headers are complete.
struct HeaderWatch {
  CURL* handle = nullptr;
  std::string* sink = nullptr;
  std::string allowed_host;
  std::string refused_host;
  bool refused = false;
  long block_status = 0;
  bool block_has_location = false;
  bool final_headers_done = false;

  static size_t callback(char* data, size_t size, size_t count, void* self);

 private:
  size_t take(char* data, size_t n);
};

// Throws RedirectRefused when `watch` refused a redirect.
void throw_if_redirect_refused(const HeaderWatch& watch);

// Appends each received chunk to the std::string at `out`.
size_t append_to_string(char* data, size_t size, size_t count, void* out);

// Sets what every handle of the transfer client carries: verification and CA bundle,
// NOSIGNAL, HTTP/1.1, https only (also for redirects).
void apply_common_options(CURL* handle);

}  // namespace vclient::net
