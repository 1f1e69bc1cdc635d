/*
 * Runs process set-up behind two separate once flags, so code that needs only libcurl's global
 * state can start it without the rest.
 */
#include "vclient/init.hpp"

#include <curl/curl.h>

#include <mutex>

#include "vclient/lib/backupOs.hpp"
#include "vclient/velm.hpp"

namespace vclient {

void init_transfer() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void init() {
  static std::once_flag once;
  std::call_once(once, [] {
    init_transfer();
    (void)bos();
    (void)setup_kernel_module();
  });
}

}  // namespace vclient
