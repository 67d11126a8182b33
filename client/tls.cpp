// SPDX-License-Identifier: MIT
// TLS to the origin through the tunnel, with OpenSSL 3 loaded at run time.
//
// A run without a TLS tunnel must not pay for the library: the binary does
// not name libssl or libcrypto, and both are opened with dlopen(3) only when
// an https URL goes through --tunnel. The headers give every function its
// type; each is looked up by name into one table.
//
// OpenSSL reads and writes the socket through a BIO of this file: recv(2)
// and send(2) with MSG_NOSIGNAL, so that a peer that went away during the
// handshake or an alert is a failure with its message, not a SIGPIPE; and
// the errno of a call that did not complete is kept, so that an interrupt,
// another signal and --timeout's EAGAIN each get their answer, as on the
// plain path. The socket's own time-outs bound every wait, the handshake's
// steps included.
#include "client/tunnel.h"

#include <dlfcn.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "client/check_plugin.h"

namespace {

// The functions used, by library. Every one is a function in OpenSSL 3's
// ABI, never a macro: the macros (SSL_set_tlsext_host_name and the like) are
// spelled out below through the functions they stand for.
// clang-format off
#define CLIENT_SSL_FUNCTIONS(X)                                                                                     \
    X(TLS_client_method) X(SSL_CTX_new) X(SSL_CTX_set_default_verify_paths) X(SSL_CTX_load_verify_file)          \
    X(SSL_CTX_set_verify) X(SSL_CTX_ctrl) X(SSL_CTX_set_default_read_buffer_len) X(SSL_new) X(SSL_free)           \
    X(SSL_set_bio) X(SSL_ctrl) X(SSL_set1_host) X(SSL_set_hostflags) X(SSL_get0_param) X(SSL_connect)            \
    X(SSL_read_ex) X(SSL_write_ex) X(SSL_get_error) X(SSL_get_version) X(SSL_get1_peer_certificate)              \
    X(SSL_has_pending)
#define CLIENT_CRYPTO_FUNCTIONS(X)                                                                                  \
    X(X509_VERIFY_PARAM_set1_ip_asc) X(X509_STORE_CTX_get_error) X(X509_STORE_CTX_get_current_cert)              \
    X(X509_STORE_CTX_get0_cert) X(X509_get_subject_name) X(X509_get_issuer_name) X(X509_get0_notAfter)           \
    X(X509_NAME_print_ex) X(X509_free) X(ASN1_TIME_diff) X(X509_verify_cert_error_string) X(ERR_get_error)       \
    X(ERR_reason_error_string) X(ERR_clear_error) X(BIO_s_mem) X(BIO_new) X(BIO_free) X(BIO_read)                 \
    X(BIO_meth_new) X(BIO_meth_set_read) X(BIO_meth_set_write) X(BIO_meth_set_ctrl) X(BIO_get_new_index)        \
    X(BIO_set_data) X(BIO_get_data) X(BIO_set_init) X(BIO_set_flags) X(BIO_clear_flags)
// clang-format on

struct openssl_functions {
#define CLIENT_DECLARE(name) decltype(&::name) name = nullptr;
    CLIENT_SSL_FUNCTIONS(CLIENT_DECLARE)
    CLIENT_CRYPTO_FUNCTIONS(CLIENT_DECLARE)
#undef CLIENT_DECLARE
};

constexpr char ssl_library[] = "libssl.so.3";
constexpr char crypto_library[] = "libcrypto.so.3";

openssl_functions ossl;
SSL_CTX* context = nullptr;
BIO_METHOD* socket_method = nullptr;
bool verifying = false;

// OpenSSL's largest record: room for at least one more is what a read wants.
constexpr std::size_t record_size = 16384;
// With read-ahead, each recv(2) may bring this much of the answer at once.
constexpr std::size_t read_ahead_size = 256 * 1024;

// The socket under the connection in progress, and how its last call went.
struct socket_io {
    int fd = -1;
    int error = 0;                 // errno of the last call that did not complete
    bool without_waiting = false;  // reads take only what is there already
    bool ended = false;            // a read found the end: the peer closed
};

socket_io io;
SSL* connection = nullptr;
tls_facts facts;
bool facts_set = false;

// The first thing the certificate check refused, for the message.
struct verify_failure {
    bool set = false;
    int error = 0;
    char subject[certificate_name_size] = {};
    char issuer[certificate_name_size] = {};
};
verify_failure refusal;

// A failure of tls_receive that comes after bytes it still returned.
bool receive_failure_pending = false;
tls_outcome pending_outcome = tls_outcome::done;
char pending_failure[message_size];
char send_failure[message_size];

void* open_library(const char* name)
{
    void* handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        exit_with_error("TLS: cannot load %s: %s", name, why ? why : "not found");
    }
    return handle;
}

void bind_function(void* library, const char* library_name, const char* name, void** slot)
{
    *slot = dlsym(library, name);
    if (!*slot)
        exit_with_error("TLS: %s lacks %s", library_name, name);
}

// The reason of the oldest error OpenSSL queued that has one, or fallback;
// the queue is left empty. The oldest is where it went wrong; those behind
// it are the callers that passed it on ("system lib"). A system error's
// reason is its errno, which OpenSSL does not name (ERR_GET_LIB and
// ERR_GET_REASON are the headers' inline code, nothing to look up).
const char* queued_reason(const char* fallback)
{
    const char* reason = nullptr;
    unsigned long code = 0;
    while ((code = ossl.ERR_get_error()) != 0)
        if (!reason)
            reason =
                ERR_GET_LIB(code) == ERR_LIB_SYS ? strerror(ERR_GET_REASON(code)) : ossl.ERR_reason_error_string(code);
    return reason ? reason : fallback;
}

// name as RFC 2253 text into text (size bytes), cut when longer.
void name_text(const X509_NAME* name, char* text, std::size_t size)
{
    text[0] = '\0';
    BIO* memory = ossl.BIO_new(ossl.BIO_s_mem());
    if (!memory)
        return;
    if (ossl.X509_NAME_print_ex(memory, name, 0, XN_FLAG_RFC2253) >= 0) {
        int length = ossl.BIO_read(memory, text, static_cast<int>(size - 1));
        text[length > 0 ? length : 0] = '\0';
    }
    ossl.BIO_free(memory);
}

void note_certificate(X509* certificate)
{
    name_text(ossl.X509_get_subject_name(certificate), facts.subject, sizeof facts.subject);
    name_text(ossl.X509_get_issuer_name(certificate), facts.issuer, sizeof facts.issuer);
    int days = 0, seconds = 0;
    if (ossl.ASN1_TIME_diff(&days, &seconds, nullptr, ossl.X509_get0_notAfter(certificate)))
        facts.days_left = days;
    facts.certificate = true;
    facts_set = true;
}

// Called for each certificate of the chain as OpenSSL checks it: keeps the
// origin's certificate for the report and the first refusal for the message.
// With --insecure OpenSSL still calls it, refusals included, and goes on:
// those are no reason for a handshake that fails later.
int on_verify(int accepted, X509_STORE_CTX* store)
{
    X509* leaf = ossl.X509_STORE_CTX_get0_cert(store);
    if (leaf && !facts.certificate) {
        note_certificate(leaf);
        // The certificate comes after the server's hello: the version is settled.
        snprintf(facts.version, sizeof facts.version, "%s", ossl.SSL_get_version(connection));
    }
    if (verifying && !accepted && !refusal.set) {
        refusal.set = true;
        refusal.error = ossl.X509_STORE_CTX_get_error(store);
        X509* refused = ossl.X509_STORE_CTX_get_current_cert(store);
        if (refused) {
            name_text(ossl.X509_get_subject_name(refused), refusal.subject, sizeof refusal.subject);
            name_text(ossl.X509_get_issuer_name(refused), refusal.issuer, sizeof refusal.issuer);
        }
    }
    return accepted;
}

int socket_read(BIO* bio, char* data, int length)
{
    auto* state = static_cast<socket_io*>(ossl.BIO_get_data(bio));
    ossl.BIO_clear_flags(bio, BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY);
    ssize_t count = recv(state->fd, data, static_cast<std::size_t>(length), state->without_waiting ? MSG_DONTWAIT : 0);
    state->ended = count == 0;
    if (count >= 0)
        return static_cast<int>(count);
    state->error = errno;
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
        ossl.BIO_set_flags(bio, BIO_FLAGS_READ | BIO_FLAGS_SHOULD_RETRY);
    return -1;
}

int socket_write(BIO* bio, const char* data, int length)
{
    auto* state = static_cast<socket_io*>(ossl.BIO_get_data(bio));
    ossl.BIO_clear_flags(bio, BIO_FLAGS_RWS | BIO_FLAGS_SHOULD_RETRY);
    ssize_t count = send(state->fd, data, static_cast<std::size_t>(length), MSG_NOSIGNAL);
    if (count >= 0)
        return static_cast<int>(count);
    state->error = errno;
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
        ossl.BIO_set_flags(bio, BIO_FLAGS_WRITE | BIO_FLAGS_SHOULD_RETRY);
    return -1;
}

// Every write goes straight to the socket: nothing to flush. The end of the
// stream is told, so that OpenSSL can say that it came without close_notify.
long socket_control(BIO* bio, int command, long, void*)
{
    if (command == BIO_CTRL_EOF)
        return static_cast<socket_io*>(ossl.BIO_get_data(bio))->ended ? 1 : 0;
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

void make_socket_method()
{
    socket_method = ossl.BIO_meth_new(ossl.BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "client socket");
    if (!socket_method || !ossl.BIO_meth_set_read(socket_method, socket_read) ||
        !ossl.BIO_meth_set_write(socket_method, socket_write) || !ossl.BIO_meth_set_ctrl(socket_method, socket_control))
        exit_with_error("TLS: cannot set up the socket's BIO: %s", queued_reason("no reason given"));
}

// What a call that wants to read or write again means here: a signal that is
// not an interrupt cut it short (call again), an interrupt, or the socket's
// time-out ran out.
enum class again { call_again, interrupted, timed_out };

again after_retry()
{
    if (exchange_interrupted)
        return again::interrupted;
    return io.error == EINTR ? again::call_again : again::timed_out;
}

// The reason of a failed call whose SSL_get_error was error.
const char* failure_reason(int error, char* text, std::size_t size)
{
    if (error == SSL_ERROR_ZERO_RETURN)
        return "the origin closed the TLS connection";
    if (error == SSL_ERROR_SYSCALL && io.error != 0) {
        snprintf(text, size, "%s", strerror(io.error));
        return text;
    }
    return queued_reason(error == SSL_ERROR_SYSCALL ? "the connection was closed" : "no reason given");
}

}  // namespace

void load_tls(const char* ca_file, bool insecure)
{
    void* ssl = open_library(ssl_library);
    void* crypto = open_library(crypto_library);
#define CLIENT_BIND_SSL(name) bind_function(ssl, ssl_library, #name, reinterpret_cast<void**>(&ossl.name));
#define CLIENT_BIND_CRYPTO(name) bind_function(crypto, crypto_library, #name, reinterpret_cast<void**>(&ossl.name));
    CLIENT_SSL_FUNCTIONS(CLIENT_BIND_SSL)
    CLIENT_CRYPTO_FUNCTIONS(CLIENT_BIND_CRYPTO)
#undef CLIENT_BIND_SSL
#undef CLIENT_BIND_CRYPTO

    context = ossl.SSL_CTX_new(ossl.TLS_client_method());
    if (!context)
        exit_with_error("TLS: cannot set up TLS: %s", queued_reason("no reason given"));
    verifying = !insecure;
    if (verifying && ca_file && !ossl.SSL_CTX_load_verify_file(context, ca_file))
        exit_with_error("TLS: cannot load the CAs of %s: %s", ca_file, queued_reason("no reason given"));
    if (verifying && !ca_file && !ossl.SSL_CTX_set_default_verify_paths(context))
        exit_with_error("TLS: cannot use the system's trust store: %s", queued_reason("no reason given"));
    ossl.SSL_CTX_set_verify(context, verifying ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, on_verify);
    // Fewer, larger reads of the socket: the records of a large answer come
    // in bunches, each read takes what is there.
    ossl.SSL_CTX_ctrl(context, SSL_CTRL_SET_READ_AHEAD, 1, nullptr);
    ossl.SSL_CTX_set_default_read_buffer_len(context, read_ahead_size);
    make_socket_method();
}

tls_outcome tls_handshake(int socket_fd, const tunnel_target& target, char* failure, std::size_t size)
{
    facts = {};
    facts_set = false;
    refusal = {};
    receive_failure_pending = false;
    io = {};
    io.fd = socket_fd;
    ossl.ERR_clear_error();
    connection = ossl.SSL_new(context);
    BIO* bio = connection ? ossl.BIO_new(socket_method) : nullptr;
    if (!bio) {
        snprintf(failure, size, "cannot set up the connection: %s", queued_reason("no reason given"));
        return tls_outcome::failed;
    }
    ossl.BIO_set_data(bio, &io);
    ossl.BIO_set_init(bio, 1);
    ossl.SSL_set_bio(connection, bio, bio);
    // Server Name Indication carries names only, never an address.
    if (!target.ip_literal)
        ossl.SSL_ctrl(connection, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                      const_cast<char*>(target.name));
    if (verifying) {
        int named = target.ip_literal ? ossl.X509_VERIFY_PARAM_set1_ip_asc(ossl.SSL_get0_param(connection), target.name)
                                      : ossl.SSL_set1_host(connection, target.name);
        if (!named) {
            snprintf(failure, size, "cannot check a certificate for %s", target.name);
            return tls_outcome::failed;
        }
        ossl.SSL_set_hostflags(connection, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    }
    for (;;) {
        // Each step may wait: an interrupt that came during the last one,
        // which then did not fail, ends the handshake before the next.
        if (exchange_interrupted)
            return tls_outcome::interrupted;
        ossl.ERR_clear_error();
        io.error = 0;
        int done = ossl.SSL_connect(connection);
        if (done == 1)
            break;
        int error = ossl.SSL_get_error(connection, done);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            again next = after_retry();
            if (next == again::call_again)
                continue;
            return next == again::interrupted ? tls_outcome::interrupted : tls_outcome::timed_out;
        }
        char text[message_size];
        if (refusal.set)
            snprintf(failure, size, "certificate verify failed for %s: %s (issuer: %s; subject: %s)", target.name,
                     ossl.X509_verify_cert_error_string(refusal.error), refusal.issuer, refusal.subject);
        else
            snprintf(failure, size, "handshake with %s failed: %s", target.name,
                     failure_reason(error, text, sizeof text));
        return tls_outcome::failed;
    }
    snprintf(facts.version, sizeof facts.version, "%s", ossl.SSL_get_version(connection));
    X509* certificate = ossl.SSL_get1_peer_certificate(connection);
    if (certificate) {
        note_certificate(certificate);
        ossl.X509_free(certificate);
    }
    facts.verified = verifying;
    facts_set = true;
    return tls_outcome::done;
}

const tls_facts* last_tls_facts() { return facts_set ? &facts : nullptr; }

send_outcome tls_send(int, const char* data, std::size_t length, long long)
{
    std::size_t done = 0;
    while (done < length) {
        if (exchange_interrupted)
            return send_outcome::interrupted;
        ossl.ERR_clear_error();
        io.error = 0;
        std::size_t written = 0;
        if (ossl.SSL_write_ex(connection, data + done, length - done, &written)) {
            done += written;
            continue;
        }
        int error = ossl.SSL_get_error(connection, 0);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            again next = after_retry();
            if (next == again::call_again)
                continue;
            return next == again::interrupted ? send_outcome::interrupted : send_outcome::timed_out;
        }
        char text[message_size];
        snprintf(send_failure, sizeof send_failure, "%s", failure_reason(error, text, sizeof text));
        return send_outcome::failed;
    }
    return send_outcome::sent;
}

const char* tls_send_failure() { return send_failure; }

long long tls_receive(char* buffer, std::size_t size, tls_outcome* outcome, char* failure, std::size_t failure_size)
{
    if (receive_failure_pending) {
        receive_failure_pending = false;
        *outcome = pending_outcome;
        snprintf(failure, failure_size, "%s", pending_failure);
        return -1;
    }
    std::size_t filled = 0;
    io.without_waiting = false;
    for (;;) {
        ossl.ERR_clear_error();
        io.error = 0;
        std::size_t count = 0;
        if (ossl.SSL_read_ex(connection, buffer + filled, size - filled, &count)) {
            filled += count;
            // More only while it is there already: what came goes out at once.
            if (size - filled < record_size || !ossl.SSL_has_pending(connection))
                break;
            io.without_waiting = true;
            continue;
        }
        int error = ossl.SSL_get_error(connection, 0);
        bool retry = error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
        if (filled > 0 && retry && io.without_waiting)
            break;
        if (retry) {
            again next = after_retry();
            if (next == again::call_again)
                continue;
            pending_outcome = next == again::interrupted ? tls_outcome::interrupted : tls_outcome::timed_out;
            pending_failure[0] = '\0';
        } else if (error == SSL_ERROR_ZERO_RETURN) {
            break;  // close_notify: the answer is whole
        } else {
            char text[message_size];
            pending_outcome = tls_outcome::failed;
            snprintf(pending_failure, sizeof pending_failure, "%s", failure_reason(error, text, sizeof text));
        }
        // What came before the failure goes out first.
        receive_failure_pending = true;
        if (filled > 0)
            break;
        return tls_receive(buffer, size, outcome, failure, failure_size);
    }
    io.without_waiting = false;
    return static_cast<long long>(filled);
}

void tls_release()
{
    if (connection)
        ossl.SSL_free(connection);
    connection = nullptr;
}
