#pragma once
// The functions of GnuTLS, ngtcp2 and libresolv this library calls, reached through one table of typed
// pointers. Where the build loads those libraries on first use (net_libraries.hpp), `dlsym` fills the
// table as they load; otherwise it holds the addresses of the linked functions. A call reads
// `netlib().gnutls_init(...)`; ngtcp2's function-like macros still apply (`netlib().ngtcp2_conn_read_pkt(...)`
// reaches the `_versioned` member with the versions of these headers).

#include <arpa/nameser.h>
#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <atomic>

#include "quic/net_libraries.hpp"

// Every function of those libraries this library calls or hands out as a callback. Where they are loaded
// on first use they are not linked, so a direct call of one of their functions fails the link.
#define ZN_NET_FUNCTIONS(X)                                      \
  X(ns_initparse)                                                \
  X(ns_parserr)                                                  \
  X(gnutls_alpn_get_selected_protocol)                           \
  X(gnutls_alpn_set_protocols)                                   \
  X(gnutls_certificate_allocate_credentials)                     \
  X(gnutls_certificate_free_credentials)                         \
  X(gnutls_certificate_get_peers)                                \
  X(gnutls_certificate_server_set_request)                       \
  X(gnutls_certificate_set_key)                                  \
  X(gnutls_certificate_set_verify_function)                      \
  X(gnutls_certificate_type_get2)                                \
  X(gnutls_credentials_set)                                      \
  X(gnutls_deinit)                                               \
  X(gnutls_init)                                                 \
  X(gnutls_pcert_deinit)                                         \
  X(gnutls_pcert_import_rawpk)                                   \
  X(gnutls_priority_set_direct)                                  \
  X(gnutls_privkey_deinit)                                       \
  X(gnutls_privkey_import_ecc_raw)                               \
  X(gnutls_privkey_import_ext4)                                  \
  X(gnutls_privkey_init)                                         \
  X(gnutls_pubkey_deinit)                                        \
  X(gnutls_pubkey_export_ecc_raw2)                               \
  X(gnutls_pubkey_get_pk_algorithm)                              \
  X(gnutls_pubkey_import)                                        \
  X(gnutls_pubkey_import_ecc_raw)                                \
  X(gnutls_pubkey_init)                                          \
  X(gnutls_session_get_ptr)                                      \
  X(gnutls_session_set_ptr)                                      \
  X(ngtcp2_accept)                                               \
  X(ngtcp2_cid_init)                                             \
  X(ngtcp2_conn_client_new_versioned)                            \
  X(ngtcp2_conn_del)                                             \
  X(ngtcp2_conn_extend_max_offset)                               \
  X(ngtcp2_conn_extend_max_stream_offset)                        \
  X(ngtcp2_conn_extend_max_streams_bidi)                         \
  X(ngtcp2_conn_get_conn_stat_versioned)                         \
  X(ngtcp2_conn_get_connection_close_error)                      \
  X(ngtcp2_conn_get_expiry)                                      \
  X(ngtcp2_conn_get_max_data_left)                               \
  X(ngtcp2_conn_get_path)                                        \
  X(ngtcp2_conn_get_path_max_tx_udp_payload_size)                \
  X(ngtcp2_conn_get_pto)                                         \
  X(ngtcp2_conn_get_send_quantum)                                \
  X(ngtcp2_conn_get_streams_bidi_left)                           \
  X(ngtcp2_conn_get_streams_uni_left)                            \
  X(ngtcp2_conn_get_tls_alert)                                   \
  X(ngtcp2_conn_handle_expiry)                                   \
  X(ngtcp2_conn_open_bidi_stream)                                \
  X(ngtcp2_conn_open_uni_stream)                                 \
  X(ngtcp2_conn_read_pkt_versioned)                              \
  X(ngtcp2_conn_server_new_versioned)                            \
  X(ngtcp2_conn_set_keep_alive_timeout)                          \
  X(ngtcp2_conn_set_tls_native_handle)                           \
  X(ngtcp2_conn_update_pkt_tx_time)                              \
  X(ngtcp2_conn_write_connection_close_versioned)                \
  X(ngtcp2_conn_writev_stream_versioned)                         \
  X(ngtcp2_connection_close_error_set_application_error)         \
  X(ngtcp2_connection_close_error_set_transport_error_liberr)    \
  X(ngtcp2_connection_close_error_set_transport_error_tls_alert) \
  X(ngtcp2_crypto_client_initial_cb)                             \
  X(ngtcp2_crypto_decrypt_cb)                                    \
  X(ngtcp2_crypto_delete_crypto_aead_ctx_cb)                     \
  X(ngtcp2_crypto_delete_crypto_cipher_ctx_cb)                   \
  X(ngtcp2_crypto_encrypt_cb)                                    \
  X(ngtcp2_crypto_generate_retry_token)                          \
  X(ngtcp2_crypto_generate_stateless_reset_token)                \
  X(ngtcp2_crypto_get_path_challenge_data_cb)                    \
  X(ngtcp2_crypto_gnutls_configure_client_session)               \
  X(ngtcp2_crypto_gnutls_configure_server_session)               \
  X(ngtcp2_crypto_hp_mask_cb)                                    \
  X(ngtcp2_crypto_recv_client_initial_cb)                        \
  X(ngtcp2_crypto_recv_crypto_data_cb)                           \
  X(ngtcp2_crypto_recv_retry_cb)                                 \
  X(ngtcp2_crypto_update_key_cb)                                 \
  X(ngtcp2_crypto_verify_retry_token)                            \
  X(ngtcp2_crypto_version_negotiation_cb)                        \
  X(ngtcp2_crypto_write_retry)                                   \
  X(ngtcp2_is_bidi_stream)                                       \
  X(ngtcp2_path_storage_init)                                    \
  X(ngtcp2_path_storage_zero)                                    \
  X(ngtcp2_pkt_decode_version_cid)                               \
  X(ngtcp2_pkt_write_stateless_reset)                            \
  X(ngtcp2_pkt_write_version_negotiation)                        \
  X(ngtcp2_settings_default_versioned)                           \
  X(ngtcp2_strerror)                                             \
  X(ngtcp2_transport_params_default_versioned)

namespace zn::quic {

struct NetFunctions {
#define ZN_NET_MEMBER(name) decltype(&::name) name = nullptr;
  ZN_NET_FUNCTIONS(ZN_NET_MEMBER)
#undef ZN_NET_MEMBER
};

namespace detail {
extern NetFunctions net_functions;  // written once, before net_functions_ready is set
extern std::atomic<bool> net_functions_ready;
}  // namespace detail

// The table, with the libraries loaded first if they are not yet: throws what load_net_libraries
// throws. Within a callback of those libraries, or once an endpoint has started, it cannot throw.
inline const NetFunctions& netlib() {
  if (!detail::net_functions_ready.load(std::memory_order_acquire)) load_net_libraries();
  return detail::net_functions;
}

}  // namespace zn::quic
