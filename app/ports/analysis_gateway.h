#pragma once

// The analysis calls: analyse a material, resume an interrupted analysis, release one that
// is not used. request_id is the canonical text of a UUID v4. Implementations report failures
// as ClientError (or one of its kinds) and must be safe for concurrent calls.

#include <optional>
#include <string>

#include "app/domain/resource.h"
#include "app/domain/secrets.h"
#include "app/ports/account_gateway.h"

namespace velko::ports {

class AnalysisGateway {
 public:
  virtual ~AnalysisGateway() = default;

  virtual domain::AnalysisResult analyze(const std::string& request_id, const domain::MachineDigest& machine_digest,
                                         const std::string& material, const std::string& client_version,
                                         const std::optional<domain::SessionCredential>& credential) = 0;
  virtual domain::AnalysisResult resume(const std::string& request_id, const domain::MachineDigest& machine_digest,
                                        const domain::TransferTicket& recovery_ticket,
                                        const std::string& client_version,
                                        const std::optional<domain::SessionCredential>& credential) = 0;
  // No client version here: the credential is the fourth parameter.
  virtual domain::AnalysisRelease release(const std::string& request_id, const domain::MachineDigest& machine_digest,
                                          const domain::AnalysisReceipt& analysis_receipt,
                                          const std::optional<domain::SessionCredential>& credential) = 0;

  // The same calls without a credential (see AccountGateway::bootstrap about overloads).
  domain::AnalysisResult analyze(const std::string& request_id, const domain::MachineDigest& machine_digest,
                                 const std::string& material, const std::string& client_version) {
    return analyze(request_id, machine_digest, material, client_version, std::nullopt);
  }
  domain::AnalysisResult resume(const std::string& request_id, const domain::MachineDigest& machine_digest,
                                const domain::TransferTicket& recovery_ticket, const std::string& client_version) {
    return resume(request_id, machine_digest, recovery_ticket, client_version, std::nullopt);
  }
  domain::AnalysisRelease release(const std::string& request_id, const domain::MachineDigest& machine_digest,
                                  const domain::AnalysisReceipt& analysis_receipt) {
    return release(request_id, machine_digest, analysis_receipt, std::nullopt);
  }
};

// The one gateway the session service holds: every account and analysis call on one object
// (the service API client).
class ServiceGateway : public AccountGateway, public AnalysisGateway {
 public:
  ~ServiceGateway() override = default;
};

}  // namespace velko::ports
