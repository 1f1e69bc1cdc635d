// The process-wide TLS settings shared by every TLS client of the program (the transfer
// client, streamed downloads, the remote log handler).
//
// Peer and host-name verification are always on; only the set of trusted certificate
// authorities can be changed: the system store by default, or a CA bundle file. Safe from
// any thread.
#pragma once

#include <string>

typedef void CURL;

namespace vclient {

// Trust the certificates of the PEM bundle at `path`; an empty path means the system store.
void set_ca_bundle(const std::string& path);
// The configured CA bundle path; empty for the system store.
[[nodiscard]] std::string ca_bundle();

// Sets verification (peer and host), the CA bundle when one is configured, and
// CURLOPT_NOSIGNAL on a libcurl handle.
void apply_tls_settings(CURL* handle);

}  // namespace vclient
