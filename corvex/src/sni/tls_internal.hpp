// What the TLS stream needs of a client configuration.
#pragma once

#include <memory>

#include "corvex/sni/sni.hpp"
#include "openssl_util.hpp"

namespace corvex::sni {

struct ClientConfig::Impl {
  detail::Owned<SSL_CTX> ctx;
  // The certificate check the context's callback points at; kept alive with
  // the context (and by every stream made from it).
  std::shared_ptr<const NoServerNameVerification::Inner> verifier;
};

}  // namespace corvex::sni
