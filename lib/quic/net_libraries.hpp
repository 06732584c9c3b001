#pragma once
// GnuTLS, ngtcp2 and libresolv are loaded when the first endpoint starts, not when the program does:
// their loading (a dozen shared libraries, thousands of symbol lookups) and GnuTLS's own start-up work
// cost every short command (a hook, `--version`) more than the rest of its run. This library calls
// their functions through a table of pointers filled as they load (net_functions.hpp).
// A long-lived program may load them ahead, on another thread, so that its first endpoint does not
// wait: a caller meanwhile waits for that same loading.

#include <cstddef>

namespace zn::quic {

// Loads the libraries once; later calls return at once. Throws zn::Error naming the library or
// function that could not be loaded, and then every later call throws the same.
void load_net_libraries();

// Loads the libraries if needed, then runs once what a first dial runs before its first datagram
// (a TLS session, the client's first flight) without sending anything: the first TLS session of a
// process pays GnuTLS's and ngtcp2's first-use work (about a millisecond here, against a tenth of one
// later). Throws what load_net_libraries throws, or the step that failed. Thread-safe.
void warm_up_dialing();

// GnuTLS's own allocator (its `gnutls_malloc`/`gnutls_free` are variables, which a stub cannot stand
// in for): memory handed to GnuTLS or received from it. Only after load_net_libraries.
void* tls_malloc(std::size_t size);
void tls_free(void* p);

}  // namespace zn::quic
