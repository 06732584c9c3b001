#include "quic/net_libraries.hpp"

#include "rt/error.hpp"

#if ZN_LAZY_NET_LIBS

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>

// Every GnuTLS, ngtcp2 and libresolv function this library calls or hands out as a callback. The link
// fails on one missing here (no stub defines it), so the list cannot fall behind the code.
#define ZN_NET_FUNCTIONS(X)                                                                                           \
  X(ns_initparse)                                                                                                     \
  X(ns_parserr)                                                                                                       \
  X(gnutls_alpn_get_selected_protocol)                                                                                \
  X(gnutls_alpn_set_protocols)                                                                                        \
  X(gnutls_certificate_allocate_credentials)                                                                          \
  X(gnutls_certificate_free_credentials)                                                                              \
  X(gnutls_certificate_get_peers)                                                                                     \
  X(gnutls_certificate_server_set_request)                                                                            \
  X(gnutls_certificate_set_key)                                                                                       \
  X(gnutls_certificate_set_verify_function)                                                                           \
  X(gnutls_certificate_type_get2)                                                                                     \
  X(gnutls_credentials_set)                                                                                           \
  X(gnutls_deinit)                                                                                                    \
  X(gnutls_init)                                                                                                      \
  X(gnutls_pcert_deinit)                                                                                              \
  X(gnutls_pcert_import_rawpk)                                                                                        \
  X(gnutls_priority_set_direct)                                                                                       \
  X(gnutls_privkey_deinit)                                                                                            \
  X(gnutls_privkey_import_ecc_raw)                                                                                    \
  X(gnutls_privkey_import_ext4)                                                                                       \
  X(gnutls_privkey_init)                                                                                              \
  X(gnutls_pubkey_deinit)                                                                                             \
  X(gnutls_pubkey_export_ecc_raw2)                                                                                    \
  X(gnutls_pubkey_get_pk_algorithm)                                                                                   \
  X(gnutls_pubkey_import)                                                                                             \
  X(gnutls_pubkey_import_ecc_raw)                                                                                     \
  X(gnutls_pubkey_init)                                                                                               \
  X(gnutls_session_get_ptr)                                                                                           \
  X(gnutls_session_set_ptr)                                                                                           \
  X(ngtcp2_accept)                                                                                                    \
  X(ngtcp2_cid_init)                                                                                                  \
  X(ngtcp2_conn_client_new_versioned)                                                                                 \
  X(ngtcp2_conn_del)                                                                                                  \
  X(ngtcp2_conn_extend_max_offset)                                                                                    \
  X(ngtcp2_conn_extend_max_stream_offset)                                                                             \
  X(ngtcp2_conn_extend_max_streams_bidi)                                                                              \
  X(ngtcp2_conn_get_conn_stat_versioned)                                                                              \
  X(ngtcp2_conn_get_connection_close_error)                                                                           \
  X(ngtcp2_conn_get_expiry)                                                                                           \
  X(ngtcp2_conn_get_max_data_left)                                                                                    \
  X(ngtcp2_conn_get_path)                                                                                             \
  X(ngtcp2_conn_get_path_max_tx_udp_payload_size)                                                                     \
  X(ngtcp2_conn_get_pto)                                                                                              \
  X(ngtcp2_conn_get_send_quantum)                                                                                     \
  X(ngtcp2_conn_get_streams_bidi_left)                                                                                \
  X(ngtcp2_conn_get_tls_alert)                                                                                        \
  X(ngtcp2_conn_handle_expiry)                                                                                        \
  X(ngtcp2_conn_open_bidi_stream)                                                                                     \
  X(ngtcp2_conn_read_pkt_versioned)                                                                                   \
  X(ngtcp2_conn_server_new_versioned)                                                                                 \
  X(ngtcp2_conn_set_keep_alive_timeout)                                                                               \
  X(ngtcp2_conn_set_tls_native_handle)                                                                                \
  X(ngtcp2_conn_update_pkt_tx_time)                                                                                   \
  X(ngtcp2_conn_write_connection_close_versioned)                                                                     \
  X(ngtcp2_conn_writev_stream_versioned)                                                                              \
  X(ngtcp2_connection_close_error_set_application_error)                                                              \
  X(ngtcp2_connection_close_error_set_transport_error_liberr)                                                         \
  X(ngtcp2_connection_close_error_set_transport_error_tls_alert)                                                      \
  X(ngtcp2_crypto_client_initial_cb)                                                                                  \
  X(ngtcp2_crypto_decrypt_cb)                                                                                         \
  X(ngtcp2_crypto_delete_crypto_aead_ctx_cb)                                                                          \
  X(ngtcp2_crypto_delete_crypto_cipher_ctx_cb)                                                                        \
  X(ngtcp2_crypto_encrypt_cb)                                                                                         \
  X(ngtcp2_crypto_generate_retry_token)                                                                               \
  X(ngtcp2_crypto_generate_stateless_reset_token)                                                                     \
  X(ngtcp2_crypto_get_path_challenge_data_cb)                                                                         \
  X(ngtcp2_crypto_gnutls_configure_client_session)                                                                    \
  X(ngtcp2_crypto_gnutls_configure_server_session)                                                                    \
  X(ngtcp2_crypto_hp_mask_cb)                                                                                         \
  X(ngtcp2_crypto_recv_client_initial_cb)                                                                             \
  X(ngtcp2_crypto_recv_crypto_data_cb)                                                                                \
  X(ngtcp2_crypto_recv_retry_cb)                                                                                      \
  X(ngtcp2_crypto_update_key_cb)                                                                                      \
  X(ngtcp2_crypto_verify_retry_token)                                                                                 \
  X(ngtcp2_crypto_version_negotiation_cb)                                                                             \
  X(ngtcp2_crypto_write_retry)                                                                                        \
  X(ngtcp2_is_bidi_stream)                                                                                            \
  X(ngtcp2_path_storage_init)                                                                                         \
  X(ngtcp2_path_storage_zero)                                                                                         \
  X(ngtcp2_pkt_decode_version_cid)                                                                                    \
  X(ngtcp2_pkt_write_stateless_reset)                                                                                 \
  X(ngtcp2_pkt_write_version_negotiation)                                                                             \
  X(ngtcp2_settings_default_versioned)                                                                                \
  X(ngtcp2_strerror)                                                                                                  \
  X(ngtcp2_transport_params_default_versioned)

// A stub is one indirect jump through its slot. A slot first holds the stub's binder, which loads the
// libraries (keeping the caller's argument registers) and jumps on through the slot, filled by then;
// once loaded, the stub lands directly in the library. Stubs and slots are hidden: the libraries
// loaded later must not bind their own calls to them.
#define ZN_NET_STUB(name)                          \
  ".globl " #name "\n"                             \
  ".hidden " #name "\n"                            \
  ".type " #name ", @function\n"                   \
  ".p2align 4\n" #name ":\n"                       \
  "  jmp *zn_net_slot_" #name "(%rip)\n"           \
  "zn_net_bind_" #name ":\n"                       \
  "  call zn_net_bind\n"                           \
  "  jmp *zn_net_slot_" #name "(%rip)\n"           \
  ".size " #name ", . - " #name "\n"
#define ZN_NET_SLOT(name)                          \
  ".globl zn_net_slot_" #name "\n"                 \
  ".hidden zn_net_slot_" #name "\n"                \
  ".p2align 3\n"                                   \
  "zn_net_slot_" #name ":\n"                       \
  "  .quad zn_net_bind_" #name "\n"

extern "C" void zn_net_load_from_stub() noexcept;

// zn_net_bind: saves the registers that carry arguments (al counts vector registers for variadic
// calls), loads on an aligned stack, restores them.
asm(".pushsection .text\n"
    ".p2align 4\n"
    ".type zn_net_bind, @function\n"
    "zn_net_bind:\n"
    "  push %rbp\n"
    "  mov %rsp, %rbp\n"
    "  sub $192, %rsp\n"
    "  and $-16, %rsp\n"
    "  mov %rdi, 0(%rsp)\n"
    "  mov %rsi, 8(%rsp)\n"
    "  mov %rdx, 16(%rsp)\n"
    "  mov %rcx, 24(%rsp)\n"
    "  mov %r8, 32(%rsp)\n"
    "  mov %r9, 40(%rsp)\n"
    "  mov %rax, 48(%rsp)\n"
    "  mov %r10, 56(%rsp)\n"
    "  movaps %xmm0, 64(%rsp)\n"
    "  movaps %xmm1, 80(%rsp)\n"
    "  movaps %xmm2, 96(%rsp)\n"
    "  movaps %xmm3, 112(%rsp)\n"
    "  movaps %xmm4, 128(%rsp)\n"
    "  movaps %xmm5, 144(%rsp)\n"
    "  movaps %xmm6, 160(%rsp)\n"
    "  movaps %xmm7, 176(%rsp)\n"
    "  call zn_net_load_from_stub@PLT\n"
    "  mov 0(%rsp), %rdi\n"
    "  mov 8(%rsp), %rsi\n"
    "  mov 16(%rsp), %rdx\n"
    "  mov 24(%rsp), %rcx\n"
    "  mov 32(%rsp), %r8\n"
    "  mov 40(%rsp), %r9\n"
    "  mov 48(%rsp), %rax\n"
    "  mov 56(%rsp), %r10\n"
    "  movaps 64(%rsp), %xmm0\n"
    "  movaps 80(%rsp), %xmm1\n"
    "  movaps 96(%rsp), %xmm2\n"
    "  movaps 112(%rsp), %xmm3\n"
    "  movaps 128(%rsp), %xmm4\n"
    "  movaps 144(%rsp), %xmm5\n"
    "  movaps 160(%rsp), %xmm6\n"
    "  movaps 176(%rsp), %xmm7\n"
    "  mov %rbp, %rsp\n"
    "  pop %rbp\n"
    "  ret\n"
    ".size zn_net_bind, . - zn_net_bind\n" ZN_NET_FUNCTIONS(ZN_NET_STUB)
    ".popsection\n"
    ".pushsection .data\n" ZN_NET_FUNCTIONS(ZN_NET_SLOT)
    ".popsection\n");

#define ZN_NET_SLOT_DECL(name) extern "C" void* zn_net_slot_##name;
ZN_NET_FUNCTIONS(ZN_NET_SLOT_DECL)

namespace zn::quic {

namespace {

struct Symbol {
  const char* name;
  void** slot;
};

#define ZN_NET_SYMBOL(name) {#name, &zn_net_slot_##name},
const Symbol kSymbols[] = {ZN_NET_FUNCTIONS(ZN_NET_SYMBOL)};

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
  std::call_once(zn::quic::loaded, zn::quic::load);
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
