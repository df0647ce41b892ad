#include "gateway/tls.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "common/file.h"

namespace gateway {

namespace {

// The TLS key pair in force, and the ones it replaced: GnuTLS holds no reference of its own to
// what the certificate callback returns, so a replaced pair is kept long past any handshake that
// may still be using it.
struct TlsPair {
  std::vector<gnutls_pcert_st> certs;
  gnutls_privkey_t key = nullptr;

  TlsPair() = default;
  TlsPair(const TlsPair&) = delete;
  TlsPair& operator=(const TlsPair&) = delete;
  ~TlsPair() {
    for (gnutls_pcert_st& c : certs) gnutls_pcert_deinit(&c);
    if (key != nullptr) gnutls_privkey_deinit(key);
  }
};

constexpr std::chrono::hours kKeepRetired{1};

std::mutex tlsMutex;
std::shared_ptr<TlsPair> tlsCurrent;
std::vector<std::pair<std::chrono::steady_clock::time_point, std::shared_ptr<TlsPair>>> tlsRetired;

// The file's bytes, wiped from memory when dropped: it may be a private key.
class SecretText {
 public:
  SecretText() = default;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() { std::fill(text.begin(), text.end(), '\0'); }
  gnutls_datum_t datum() {
    return {reinterpret_cast<unsigned char*>(text.data()), static_cast<unsigned int>(text.size())};
  }
  std::string text;
};

common::Error readFile(const std::string& path, SecretText& out) {
  // A certificate chain or a key is a few KiB.
  common::Result<std::string> r = common::ReadWholeFile(path, size_t{1} << 20);
  if (r.error) return r.error;
  out.text = std::move(r.value);
  return {};
}

common::Result<std::shared_ptr<TlsPair>> loadTlsPair(const std::string& certPath,
                                                     const std::string& keyPath) {
  SecretText cert;
  SecretText key;
  if (common::Error e = readFile(certPath, cert)) return {{}, e};
  if (common::Error e = readFile(keyPath, key)) return {{}, e};
  gnutls_datum_t certDatum = cert.datum();
  gnutls_datum_t keyDatum = key.datum();
  auto fail = [&](int rc) {
    return common::Result<std::shared_ptr<TlsPair>>{
        {}, common::Error(certPath + ", " + keyPath + ": " + gnutls_strerror(rc))};
  };
  // Loading into throwaway credentials checks that the key belongs to the certificate.
  gnutls_certificate_credentials_t probe = nullptr;
  if (int rc = gnutls_certificate_allocate_credentials(&probe); rc < 0) return fail(rc);
  int rc = gnutls_certificate_set_x509_key_mem(probe, &certDatum, &keyDatum, GNUTLS_X509_FMT_PEM);
  gnutls_certificate_free_credentials(probe);
  if (rc < 0) return fail(rc);

  auto pair = std::make_shared<TlsPair>();
  unsigned int count = 16;
  std::vector<gnutls_pcert_st> certs(count);
  rc = gnutls_pcert_list_import_x509_raw(certs.data(), &count, &certDatum, GNUTLS_X509_FMT_PEM, 0);
  if (rc < 0) return fail(rc);
  certs.resize(count);
  pair->certs = std::move(certs);
  if (rc = gnutls_privkey_init(&pair->key); rc < 0) return fail(rc);
  rc = gnutls_privkey_import_x509_raw(pair->key, &keyDatum, GNUTLS_X509_FMT_PEM, nullptr, 0);
  if (rc < 0) return fail(rc);
  return {pair, {}};
}

}  // namespace

common::Error LoadTlsPair(const std::string& certPath, const std::string& keyPath) {
  auto pair = loadTlsPair(certPath, keyPath);
  if (pair.error) return pair.error;
  auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(tlsMutex);
  std::erase_if(tlsRetired, [&](const auto& r) { return now - r.first > kKeepRetired; });
  if (tlsCurrent != nullptr) tlsRetired.emplace_back(now, std::move(tlsCurrent));
  tlsCurrent = std::move(pair.value);
  return {};
}

void ClearTlsPairs() {
  std::lock_guard<std::mutex> lock(tlsMutex);
  tlsCurrent.reset();
  tlsRetired.clear();
}

int TlsPairForHandshake(gnutls_session_t, const gnutls_datum_t*, int, const gnutls_pk_algorithm_t*,
                        int, gnutls_pcert_st** pcert, unsigned int* pcertLength,
                        gnutls_privkey_t* privkey) {
  std::lock_guard<std::mutex> lock(tlsMutex);
  if (tlsCurrent == nullptr) return -1;
  *pcert = tlsCurrent->certs.data();
  *pcertLength = static_cast<unsigned int>(tlsCurrent->certs.size());
  *privkey = tlsCurrent->key;
  return 0;
}

}  // namespace gateway
