#pragma once

// The sign-in session of the running client: the one in-memory session credential, its
// protected stored copy, and every request to the service that has to carry it. Apart from
// the credential store, nothing else in the program holds the sign-in token.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>

#include "app/domain/account.h"
#include "app/domain/errors.h"
#include "app/domain/resource.h"
#include "app/domain/secrets.h"
#include "app/ports/account_gateway.h"
#include "app/ports/analysis_gateway.h"
#include "app/services/task_service_ports.h"
#include "app/storage/credential_store.h"

namespace velko::services {

// Serves the task service as its analysis gateway, and reads the account again for it.
class SessionService final : public ports::AnalysisGateway, public AccountRefresher {
 public:
  // `gateway` must offer the account and the analysis calls (the API client does). Nothing is
  // validated, requested or read here: a new service is signed out in memory.
  SessionService(std::shared_ptr<ports::ServiceGateway> gateway,
                 std::shared_ptr<storage::CredentialStore> credential_store,
                 domain::MachineDigest machine_digest, std::string client_version);

  SessionService(const SessionService&) = delete;
  SessionService& operator=(const SessionService&) = delete;

  // Called by login with the new account's snapshot once the service has accepted the
  // sign-in, before the new credential is held: what still runs for the previous account
  // stops there, so that none of its requests carries the new credential. A failure of it
  // fails the sign-in. Set before the service is used; it runs on the thread of login.
  void set_before_account_change(std::function<void(const domain::AccountSnapshot&)> hook) {
    before_account_change = std::move(hook);
  }

  // Account road (one background call at a time).
  domain::AccountSnapshot restore();
  domain::AccountSnapshot login(const std::string& email, const std::string& password);
  domain::AccountSnapshot logout();

  // Worker road. The digest, version and credential passed in are ignored: every request
  // carries this service's own digest, version and current credential. The credential may be
  // left out, as on any analysis gateway.
  using ports::AnalysisGateway::analyze;
  using ports::AnalysisGateway::release;
  using ports::AnalysisGateway::resume;
  domain::AccountSnapshot refresh_account() override;
  domain::AnalysisResult analyze(const std::string& request_id, const domain::MachineDigest& machine_digest,
                         const std::string& material, const std::string& client_version,
                         const std::optional<domain::SessionCredential>& credential) override;
  domain::AnalysisResult resume(const std::string& request_id, const domain::MachineDigest& machine_digest,
                        const domain::TransferTicket& recovery_ticket, const std::string& client_version,
                        const std::optional<domain::SessionCredential>& credential) override;
  domain::AnalysisRelease release(const std::string& request_id, const domain::MachineDigest& machine_digest,
                          const domain::AnalysisReceipt& analysis_receipt,
                          const std::optional<domain::SessionCredential>& credential) override;

  // The address that opens `target`, a page of the service's web site, in the browser. No
  // request signs a web session in, so the page itself is the address; nothing is sent.
  std::string create_web_session_url(const std::string& target) const { return target; }

  // Never shows the credential or the digest.
  std::string repr() const { return "SessionService(<redacted>)"; }

 private:
  std::optional<domain::SessionCredential> _take_credential() const;
  void _set_credential(std::optional<domain::SessionCredential> credential);

  // Forgets the in-memory credential when it is still `seen`, the value the caller took
  // (none when it read the stored copy instead); false, changing nothing, when a sign-in
  // has replaced it since. Call with `_store_lock` held.
  bool _forget_if_still(const std::optional<domain::SessionCredential>& seen);

  std::optional<domain::SessionCredential> _load_local();
  void _save_local(const domain::SessionCredential& credential);
  void _clear_persisted();
  void _clear_local();
  // Drops the local session (memory and store) when it is still `seen`; never raises a store
  // failure.
  void _invalidate_local_session(const std::optional<domain::SessionCredential>& seen);
  // Drops the session after a rejection of a request that carried `carried`.
  void _handle_rejection(const domain::ClientError& error, const std::optional<domain::SessionCredential>& carried);

  std::shared_ptr<ports::ServiceGateway> gateway;
  std::shared_ptr<storage::CredentialStore> credential_store;
  domain::MachineDigest machine_digest;
  std::string client_version;
  std::optional<domain::SessionCredential> credential;
  std::function<void(const domain::AccountSnapshot&)> before_account_change;
  mutable std::mutex _lock;  // guards `credential` only; never held across a call out
  // Held from a drop's test of the credential through its removal from the store, and from a
  // sign-in's commit through its storing, so that a late refusal of an older session never
  // removes what a sign-in has just stored. Taken before `_lock`; held across store calls
  // only, never across a request to the service.
  std::mutex _store_lock;
};

inline std::ostream& operator<<(std::ostream& out, const SessionService& service) {
  return out << service.repr();
}

}  // namespace velko::services
