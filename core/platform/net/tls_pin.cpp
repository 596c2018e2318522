#include "core/platform/net/tls_pin.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <mutex>
#include <set>

namespace zovodevado::platform::net {

namespace {

// Pins live for the whole process: an OpenSSL context (and curl's reuse of it) can outlive the
// request that made it, and the set of distinct pins is small (one per paired computer).
const Sha256* intern_pin(const Sha256& pin) {
  static std::mutex mu;
  static std::set<Sha256> pins;
  std::lock_guard lock(mu);
  return &*pins.insert(pin).first;
}

int verify_against_pin(X509_STORE_CTX* store, void* arg) {
  const auto* pin = static_cast<const Sha256*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  Sha256 got{};
  if (leaf != nullptr && certificate_sha256(leaf, got) &&
      CRYPTO_memcmp(got.data(), pin->data(), got.size()) == 0) {
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
  }
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  ERR_raise_data(ERR_LIB_SSL, SSL_R_CERTIFICATE_VERIFY_FAILED, "%s", kPinMismatch);
  return 0;
}

}  // namespace

bool certificate_sha256(x509_st* cert, Sha256& out) {
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert, &der);
  if (len <= 0 || der == nullptr) return false;
  unsigned int md_len = 0;
  const bool ok = EVP_Digest(der, static_cast<std::size_t>(len), out.data(), &md_len,
                             EVP_sha256(), nullptr) == 1 &&
                  md_len == out.size();
  OPENSSL_free(der);
  return ok;
}

void install_pinned_verify(ssl_ctx_st* ctx, const Sha256& pin) {
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, &verify_against_pin,
                                   const_cast<Sha256*>(intern_pin(pin)));
}

}  // namespace zovodevado::platform::net
