#pragma once
// Pinned-certificate TLS for servers that present a certificate of their own making: the check
// accepts exactly the end-entity certificate whose DER bytes have the given SHA-256. The chain,
// the server name, the validity dates and stapled status are not examined; the handshake
// signatures are still verified by OpenSSL against the presented certificate's key, so the server
// must hold its private key. Used by the HTTP client (through curl's OpenSSL context hook) and by
// the WebSocket client.
//
// Safe on any thread: the pin is copied into process-lifetime storage the callback reads.

#include <array>
#include <cstdint>
#include <string>

struct ssl_ctx_st;
struct x509_st;

namespace zovodevado::platform::net {

using Sha256 = std::array<std::uint8_t, 32>;

// The text a refused certificate is reported with.
inline constexpr const char* kPinMismatch = "certificate does not match the pin";

// Replaces the certificate validation of `ctx` with the pin check.
void install_pinned_verify(ssl_ctx_st* ctx, const Sha256& pin);

// SHA-256 of a certificate's DER bytes; false when it cannot be encoded.
bool certificate_sha256(x509_st* cert, Sha256& out);

}  // namespace zovodevado::platform::net
