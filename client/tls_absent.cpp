// SPDX-License-Identifier: MIT
// TLS for a build without the OpenSSL headers: a tunnel to host:port works,
// one to an https URL ends before any connection with the reason.
#include "client/tunnel.h"

#include "client/check_plugin.h"

void load_tls(const char*, bool) { exit_with_error("TLS: this client was built without TLS (" CLIENT_TLS_ABSENT ")."); }

// Never reached: load_tls ends the process before any exchange.
tls_outcome tls_handshake(int, const tunnel_target&, char*, std::size_t) { return tls_outcome::failed; }

const tls_facts* last_tls_facts() { return nullptr; }

send_outcome tls_send(int, const char*, std::size_t, long long) { return send_outcome::failed; }

const char* tls_send_failure() { return ""; }

long long tls_receive(char*, std::size_t, tls_outcome* outcome, char*, std::size_t)
{
    *outcome = tls_outcome::failed;
    return -1;
}

void tls_release() {}
