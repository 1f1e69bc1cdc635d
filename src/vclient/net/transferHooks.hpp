// Internal to the transfer client (included only by its .cpp files): the owning types of
// the libcurl handles, the callbacks shared by its transfers, the guard that keeps
// redirects on https and on the host of the request, and the one check that ends every
// transfer.
#pragma once

#include <curl/curl.h>

#include <exception>
#include <string>
#include <string_view>

#include "vclient/cHandle.hpp"
#include "vclient/net/connectionManager.hpp"

namespace vclient::net {

using CurlEasy = CHandle<CURL, curl_easy_cleanup>;
using CurlMulti = CHandle<CURLM, curl_multi_cleanup>;
using CurlList = CHandle<curl_slist, curl_slist_free_all>;
using CurlUrl = CHandle<CURLU, curl_url_cleanup>;

// Leaves no pointer to per-transfer storage on a reused handle once a transfer is over.
class TransferScope {
 public:
  explicit TransferScope(CURL* handle) : h_(handle) {}
  ~TransferScope();
  TransferScope(const TransferScope&) = delete;
  TransferScope& operator=(const TransferScope&) = delete;

 private:
  CURL* h_;
};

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

// The check that ends every transfer, in this order: rethrows `callback_error` (the first
// error of a read or write callback), throws RedirectRefused when `watch` refused a
// redirect, and TransferError "{method} {url}: ({code}, '{text}')" with credentials masked
// when `rc` is a failure (`error_buffer` gives the text when not empty).
void check_transfer(CURLcode rc, const char* error_buffer, const HeaderWatch& watch,
                    const std::exception_ptr& callback_error, std::string_view method,
                    const std::string& full_url);

// Installs `watch` as the header callback of `h`, performs the transfer set up on `h`,
// runs check_transfer and returns the status of the final answer. `callback_error` is
// read after the transfer (a callback stores its error there).
long perform_transfer(CURL* h, char* error_buffer, HeaderWatch& watch, const std::exception_ptr& callback_error,
                      std::string_view method, const std::string& full_url);

// Appends each received chunk to the std::string at `out`.
size_t append_to_string(char* data, size_t size, size_t count, void* out);

// Sets what every handle of the transfer client carries: verification and CA bundle,
// NOSIGNAL, HTTP/1.1, https only (also for redirects).
void apply_common_options(CURL* handle);

// The response of the transfer that `handle` just completed (snapshot of its transfer
// information), owning `body` and `header_text`; `path` is what the caller requested.
[[nodiscard]] VResponse response_of_transfer(std::string path, CURL* handle, std::string body,
                                             std::string header_text);

}  // namespace vclient::net

namespace vclient {

// The easy handle of a ConnectionManager and its error text.
struct ConnectionManager::Handle {
  net::CurlEasy easy;
  char error_buffer[CURL_ERROR_SIZE] = {};
};

}  // namespace vclient
