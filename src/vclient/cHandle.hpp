// One owning type for the handles of C libraries (libcurl easy handles and lists, URL
// handles, EVP digest contexts, dlopen handles, libarchive readers and writers):
// `CHandle<T, free_function>` is a std::unique_ptr that calls `free_function` on a
// non-null pointer. Each module names its own aliases next to the C header it includes,
// so this header pulls in no C library:
//
//   using CurlEasy = CHandle<CURL, curl_easy_cleanup>;
//   CurlEasy easy(curl_easy_init());
#pragma once

#include <memory>

namespace vclient {

// The deleter: calls `FreeFunction` on a non-null pointer; its result, if any, is ignored.
template <auto FreeFunction>
struct CFree {
  template <typename T>
  void operator()(T* handle) const noexcept {
    if (handle != nullptr) static_cast<void>(FreeFunction(handle));
  }
};

template <typename T, auto FreeFunction>
using CHandle = std::unique_ptr<T, CFree<FreeFunction>>;

}  // namespace vclient
