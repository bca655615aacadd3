#pragma once

// The account calls between the services and the service: sign-in, sign-out, bootstrap.
// Implementations report failures as ClientError (or one of its kinds) and must be safe for
// concurrent calls.

#include <optional>
#include <string>

#include "app/domain/account.h"
#include "app/domain/secrets.h"

namespace velko::ports {

class AccountGateway {
 public:
  virtual ~AccountGateway() = default;

  virtual domain::LoginSession login(const std::string& email, const std::string& password,
                                     const std::string& client_version) = 0;
  virtual void logout(const domain::SessionCredential& credential) = 0;
  // Without a credential the bootstrap is anonymous.
  virtual domain::AccountSnapshot bootstrap(const domain::MachineDigest& machine_digest,
                                            const std::string& client_version,
                                            const std::optional<domain::SessionCredential>& credential) = 0;

  // The anonymous bootstrap. Virtual functions take no default arguments; an implementation
  // that wants this overload on itself adds `using AccountGateway::bootstrap;`.
  domain::AccountSnapshot bootstrap(const domain::MachineDigest& machine_digest, const std::string& client_version) {
    return bootstrap(machine_digest, client_version, std::nullopt);
  }
};

}  // namespace velko::ports
