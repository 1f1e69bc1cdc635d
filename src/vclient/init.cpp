#include "vclient/init.hpp"

#include <curl/curl.h>

#include <mutex>

namespace vclient {

void init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace vclient
