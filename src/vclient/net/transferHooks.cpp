/*
 * Runs libcurl transfers and turns their outcome into a status or an exception. perform_transfer
 * hooks a HeaderWatch into the handle, libcurl passes it the header lines one by one, and
 * check_transfer then reads what the watch and the callbacks left behind. One transfer can bring
 * several header blocks, so the watch starts its block state afresh at every status line. It
 * refuses a redirect by returning 0, which libcurl reports as a mere write error; the `refused`
 * flag carries the real cause.
 */
#include "vclient/net/transferHooks.hpp"

#include <cctype>
#include <cstdlib>
#include <string_view>

#include "vclient/net/connectionManager.hpp"
#include "vclient/net/tlsSettings.hpp"
#include "vclient/net/urlTools.hpp"
#include "vclient/strings.hpp"

namespace vclient::net {
namespace {

bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

size_t HeaderWatch::callback(char* data, size_t size, size_t count, void* self) {
  // An exception must not unwind through the C frames of libcurl that called this.
  try {
    return static_cast<HeaderWatch*>(self)->take(data, size * count);
  } catch (...) {
    return 0;  // out of memory: the transfer ends with a write error
  }
}

size_t HeaderWatch::take(char* data, size_t n) {
  HeaderWatch& w = *this;
  const std::string_view line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    const size_t space = line.find(' ');
    // Takes the three characters after the first blank: "HTTP/1.1 302 Found" gives 302. A line
    // without a blank gives 0, which never counts as a final status.
    w.block_status = space == std::string_view::npos ? 0 : std::atol(std::string(line.substr(space + 1, 3)).c_str());
    w.block_has_location = false;
  } else if (line == "\r\n" || line == "\n") {
    // Neither an interim 1xx block nor a redirect about to be followed is the final answer: with
    // 100, then 302 with a Location, then 200, the flag is set at the blank line of the 200 block.
    // A 302 without a Location counts as final.
    if (w.block_status >= 200 && !(is_followed_redirect(w.block_status) && w.block_has_location))
      w.final_headers_done = true;
  } else if (istarts_with(line, "location:") && w.block_status >= 300 && w.block_status < 400) {
    std::string target(line.substr(9));
    while (!target.empty() && std::isspace(static_cast<unsigned char>(target.back()))) target.pop_back();
    while (!target.empty() && std::isspace(static_cast<unsigned char>(target.front()))) target.erase(0, 1);
    const char* current = nullptr;
    // The Location may be relative, so it is resolved against the URL of the current hop, which
    // differs from the first one after a followed redirect.
    curl_easy_getinfo(w.handle, CURLINFO_EFFECTIVE_URL, &current);
    UrlOrigin origin;
    // A target that cannot be resolved leaves `origin` empty; the scheme test below then refuses
    // it as "(unknown host)".
    try {
      origin = url_origin(resolve_url(current ? current : "", target));
    } catch (const std::exception&) {
    }
    w.block_has_location = true;
    if (origin.scheme != "https" || origin.host != w.allowed_host) {
      w.refused = true;
      w.refused_host = origin.host.empty() ? "(unknown host)" : origin.host;
      return 0;  // ends the transfer before the redirect is followed
    }
  }
  if (w.sink) w.sink->append(data, n);
  return n;
}

void throw_if_redirect_refused(const HeaderWatch& watch) {
  if (watch.refused)
    throw RedirectRefused("connectionManager: redirect refused: only https on the server's host is "
                          "followed, not " + watch.refused_host);
}

// libcurl stores these as bare pointers, so a later transfer on the same handle would otherwise
// use storage that is already gone. The handle must outlive the scope.
TransferScope::~TransferScope() {
  curl_easy_setopt(h_, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h_, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(h_, CURLOPT_READDATA, nullptr);
  curl_easy_setopt(h_, CURLOPT_SEEKFUNCTION, nullptr);
  curl_easy_setopt(h_, CURLOPT_SEEKDATA, nullptr);
  curl_easy_setopt(h_, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(h_, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(h_, CURLOPT_HEADERFUNCTION, nullptr);
}

void check_transfer(CURLcode rc, const char* error_buffer, const HeaderWatch& watch,
                    const std::exception_ptr& callback_error, std::string_view method,
                    const std::string& full_url) {
  // The most specific cause comes first: a callback that failed or refused a redirect also makes
  // `rc` a failure, whose general text would hide the reason.
  if (callback_error) std::rethrow_exception(callback_error);
  throw_if_redirect_refused(watch);
  if (rc == CURLE_OK) return;
  const std::string detail = error_buffer && error_buffer[0] ? error_buffer : curl_easy_strerror(rc);
  throw TransferError(rc, mask_secrets(std::string(method) + " " + full_url + ": (" + std::to_string(rc) + ", '" +
                                       detail + "')"));
}

long perform_transfer(CURL* h, char* error_buffer, HeaderWatch& watch, const std::exception_ptr& callback_error,
                      std::string_view method, const std::string& full_url) {
  watch.handle = h;
  watch.allowed_host = url_origin(full_url).host;
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &HeaderWatch::callback);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &watch);
  // Drops text left by an earlier transfer; if the buffer stays empty, check_transfer falls back
  // to curl_easy_strerror.
  error_buffer[0] = 0;
  const CURLcode rc = curl_easy_perform(h);
  check_transfer(rc, error_buffer, watch, callback_error, method, full_url);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

size_t append_to_string(char* data, size_t size, size_t count, void* out) {
  try {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
  } catch (...) {
    return 0;  // out of memory: the transfer ends with a write error
  }
}

void apply_common_options(CURL* handle) {
  apply_tls_settings(handle);
  curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
}

}  // namespace vclient::net
