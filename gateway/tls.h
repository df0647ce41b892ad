#pragma once

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>

#include <string>

#include "common/error.h"

namespace gateway {

// The HTTPS server's certificate chain and key, one pair in force per process: GnuTLS asks for it
// per handshake through a callback that carries no context of ours, so a pair loaded again takes
// effect for the next connection at once.

// Reads a PEM certificate chain and its key and puts them in force once they load and belong
// together; on failure the pair in force stays and the error names both files.
common::Error LoadTlsPair(const std::string& certPath, const std::string& keyPath);

// Forgets the pair in force and every one it replaced.
void ClearTlsPairs();

// The certificate callback (gnutls_certificate_retrieve_function2): the pair in force; -1 when
// none was loaded.
int TlsPairForHandshake(gnutls_session_t session, const gnutls_datum_t* requestedCas, int casCount,
                        const gnutls_pk_algorithm_t* algorithms, int algorithmCount,
                        gnutls_pcert_st** pcert, unsigned int* pcertLength,
                        gnutls_privkey_t* privkey);

}  // namespace gateway
