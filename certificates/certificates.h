// The certificates subsystem: what it offers to the TLS endpoint and to the
// certificate authority client.
//   CertManager      the certificate for each handshake, issuance, renewal
//   ChallengeCerts   validation certificates filed while a challenge runs
//   CertCache        the cache directory; its entry encodings (entry_codec.h)
//   ValidateChain    whether a chain may be served for a name
//   PKey, X509Ptr, Der, ServedCertificate  keys and certificates as handed around
//   CertificateStatuses  what each name's certificate events have told (metrics)
#pragma once

#include "certificates/cert_cache.h"
#include "certificates/cert_manager.h"
#include "certificates/crypto.h"
#include "certificates/entry_codec.h"
#include "certificates/certificate_status.h"
#include "certificates/served_certificate.h"
#include "certificates/validate_chain.h"
