#include "quic/net_libraries.hpp"

#include "rt/error.hpp"

#if ZN_LAZY_NET_LIBS

#include <dlfcn.h>
#include <unistd.h>

#include "lazyload/stubs.hpp"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>

// Every GnuTLS, ngtcp2 and libresolv function this library calls or hands out as a callback. The link
// fails on one missing here (no stub defines it), so the list cannot fall behind the code.
#define ZN_NET_FUNCTIONS(X, p)                                                                                        \
  X(p, ns_initparse)                                                                                                  \
  X(p, ns_parserr)                                                                                                    \
  X(p, gnutls_alpn_get_selected_protocol)                                                                             \
  X(p, gnutls_alpn_set_protocols)                                                                                     \
  X(p, gnutls_certificate_allocate_credentials)                                                                       \
  X(p, gnutls_certificate_free_credentials)                                                                           \
  X(p, gnutls_certificate_get_peers)                                                                                  \
  X(p, gnutls_certificate_server_set_request)                                                                         \
  X(p, gnutls_certificate_set_key)                                                                                    \
  X(p, gnutls_certificate_set_verify_function)                                                                        \
  X(p, gnutls_certificate_type_get2)                                                                                  \
  X(p, gnutls_credentials_set)                                                                                        \
  X(p, gnutls_deinit)                                                                                                 \
  X(p, gnutls_init)                                                                                                   \
  X(p, gnutls_pcert_deinit)                                                                                           \
  X(p, gnutls_pcert_import_rawpk)                                                                                     \
  X(p, gnutls_priority_set_direct)                                                                                    \
  X(p, gnutls_privkey_deinit)                                                                                         \
  X(p, gnutls_privkey_import_ecc_raw)                                                                                 \
  X(p, gnutls_privkey_import_ext4)                                                                                    \
  X(p, gnutls_privkey_init)                                                                                           \
  X(p, gnutls_pubkey_deinit)                                                                                          \
  X(p, gnutls_pubkey_export_ecc_raw2)                                                                                 \
  X(p, gnutls_pubkey_get_pk_algorithm)                                                                                \
  X(p, gnutls_pubkey_import)                                                                                          \
  X(p, gnutls_pubkey_import_ecc_raw)                                                                                  \
  X(p, gnutls_pubkey_init)                                                                                            \
  X(p, gnutls_session_get_ptr)                                                                                        \
  X(p, gnutls_session_set_ptr)                                                                                        \
  X(p, ngtcp2_accept)                                                                                                 \
  X(p, ngtcp2_cid_init)                                                                                               \
  X(p, ngtcp2_conn_client_new_versioned)                                                                              \
  X(p, ngtcp2_conn_del)                                                                                               \
  X(p, ngtcp2_conn_extend_max_offset)                                                                                 \
  X(p, ngtcp2_conn_extend_max_stream_offset)                                                                          \
  X(p, ngtcp2_conn_extend_max_streams_bidi)                                                                           \
  X(p, ngtcp2_conn_get_conn_stat_versioned)                                                                           \
  X(p, ngtcp2_conn_get_connection_close_error)                                                                        \
  X(p, ngtcp2_conn_get_expiry)                                                                                        \
  X(p, ngtcp2_conn_get_max_data_left)                                                                                 \
  X(p, ngtcp2_conn_get_path)                                                                                          \
  X(p, ngtcp2_conn_get_path_max_tx_udp_payload_size)                                                                  \
  X(p, ngtcp2_conn_get_pto)                                                                                           \
  X(p, ngtcp2_conn_get_send_quantum)                                                                                  \
  X(p, ngtcp2_conn_get_streams_bidi_left)                                                                             \
  X(p, ngtcp2_conn_get_tls_alert)                                                                                     \
  X(p, ngtcp2_conn_handle_expiry)                                                                                     \
  X(p, ngtcp2_conn_open_bidi_stream)                                                                                  \
  X(p, ngtcp2_conn_read_pkt_versioned)                                                                                \
  X(p, ngtcp2_conn_server_new_versioned)                                                                              \
  X(p, ngtcp2_conn_set_keep_alive_timeout)                                                                            \
  X(p, ngtcp2_conn_set_tls_native_handle)                                                                             \
  X(p, ngtcp2_conn_update_pkt_tx_time)                                                                                \
  X(p, ngtcp2_conn_write_connection_close_versioned)                                                                  \
  X(p, ngtcp2_conn_writev_stream_versioned)                                                                           \
  X(p, ngtcp2_connection_close_error_set_application_error)                                                           \
  X(p, ngtcp2_connection_close_error_set_transport_error_liberr)                                                      \
  X(p, ngtcp2_connection_close_error_set_transport_error_tls_alert)                                                   \
  X(p, ngtcp2_crypto_client_initial_cb)                                                                               \
  X(p, ngtcp2_crypto_decrypt_cb)                                                                                      \
  X(p, ngtcp2_crypto_delete_crypto_aead_ctx_cb)                                                                       \
  X(p, ngtcp2_crypto_delete_crypto_cipher_ctx_cb)                                                                     \
  X(p, ngtcp2_crypto_encrypt_cb)                                                                                      \
  X(p, ngtcp2_crypto_generate_retry_token)                                                                            \
  X(p, ngtcp2_crypto_generate_stateless_reset_token)                                                                  \
  X(p, ngtcp2_crypto_get_path_challenge_data_cb)                                                                      \
  X(p, ngtcp2_crypto_gnutls_configure_client_session)                                                                 \
  X(p, ngtcp2_crypto_gnutls_configure_server_session)                                                                 \
  X(p, ngtcp2_crypto_hp_mask_cb)                                                                                      \
  X(p, ngtcp2_crypto_recv_client_initial_cb)                                                                          \
  X(p, ngtcp2_crypto_recv_crypto_data_cb)                                                                             \
  X(p, ngtcp2_crypto_recv_retry_cb)                                                                                   \
  X(p, ngtcp2_crypto_update_key_cb)                                                                                   \
  X(p, ngtcp2_crypto_verify_retry_token)                                                                              \
  X(p, ngtcp2_crypto_version_negotiation_cb)                                                                          \
  X(p, ngtcp2_crypto_write_retry)                                                                                     \
  X(p, ngtcp2_is_bidi_stream)                                                                                         \
  X(p, ngtcp2_path_storage_init)                                                                                      \
  X(p, ngtcp2_path_storage_zero)                                                                                      \
  X(p, ngtcp2_pkt_decode_version_cid)                                                                                 \
  X(p, ngtcp2_pkt_write_stateless_reset)                                                                              \
  X(p, ngtcp2_pkt_write_version_negotiation)                                                                          \
  X(p, ngtcp2_settings_default_versioned)                                                                             \
  X(p, ngtcp2_strerror)                                                                                               \
  X(p, ngtcp2_transport_params_default_versioned)

// Each function a stub of the program's own that loads the libraries on its first call (stubs.hpp).
ZN_LAZY_DEFINE(net, ZN_NET_FUNCTIONS)

namespace zn::quic {

namespace {

const auto& kSymbols = zn_net_symbols;

// The libraries' names as the program was linked against them (set by the build).
const char* const kLibraries[] = {ZN_NET_LIBRARIES};

std::once_flag loaded;
std::string failure;  // written once under `loaded`
void* (*malloc_fn)(std::size_t) = nullptr;
void (*free_fn)(void*) = nullptr;

void load() {
  void* handles[std::size(kLibraries)] = {};
  for (std::size_t i = 0; i < std::size(kLibraries); ++i) {
    handles[i] = ::dlopen(kLibraries[i], RTLD_NOW | RTLD_LOCAL);
    if (!handles[i]) {
      const char* why = ::dlerror();
      failure = std::string("loading ") + kLibraries[i] + ": " + (why ? why : "unknown error");
      return;
    }
  }
  auto find = [&](const char* name) -> void* {
    for (void* h : handles)
      if (void* p = ::dlsym(h, name)) return p;
    failure = std::string("loading the network libraries: ") + name + " is missing";
    return nullptr;
  };
  void* found[std::size(kSymbols)];
  for (std::size_t i = 0; i < std::size(kSymbols); ++i)
    if (!(found[i] = find(kSymbols[i].name))) return;
  auto* malloc_var = static_cast<void* (**)(std::size_t)>(find("gnutls_malloc"));
  auto* free_var = static_cast<void (**)(void*)>(find("gnutls_free"));
  if (!malloc_var || !free_var) return;
  malloc_fn = *malloc_var;
  free_fn = *free_var;
  // Filled only when all are found: after a failure every stub still reaches the binder.
  for (std::size_t i = 0; i < std::size(kSymbols); ++i) __atomic_store_n(kSymbols[i].slot, found[i], __ATOMIC_RELEASE);
}

}  // namespace

void load_net_libraries() {
  std::call_once(loaded, load);
  if (!failure.empty()) throw Error(failure);
}

void* tls_malloc(std::size_t size) { return malloc_fn(size); }

void tls_free(void* p) { free_fn(p); }

}  // namespace zn::quic

// Reached from a stub called before load_net_libraries: nothing can be thrown through the stub.
extern "C" void zn_net_load_from_stub() noexcept {
  const int saved = errno;  // the caller sees its function's errno only
  std::call_once(zn::quic::loaded, zn::quic::load);
  errno = saved;
  if (zn::quic::failure.empty()) return;
  const std::string line = "zephanor-network: " + zn::quic::failure + "\n";
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
  std::abort();
}

#else  // linked against the libraries directly

#include <gnutls/gnutls.h>

namespace zn::quic {

void load_net_libraries() {}

void* tls_malloc(std::size_t size) { return gnutls_malloc(size); }

void tls_free(void* p) { gnutls_free(p); }

}  // namespace zn::quic

#endif
