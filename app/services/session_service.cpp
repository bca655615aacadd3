/*
 * Keeps the credential in memory and its stored copy in step through sign-in, sign-out and
 * refusals by the service. Each request works on a copy of the credential taken beforehand, and a
 * refusal drops the session only if memory still holds what that request started from, so a newer
 * sign-in survives. restore, login and logout return the snapshot of a bootstrap call, while the
 * worker calls hand on the gateway's answer and rethrow its errors after any clean-up.
 */
#include "app/services/session_service.h"

#include <QLoggingCategory>

#include <utility>

#include "app/domain/errors.h"

namespace velko::services {
namespace {

Q_LOGGING_CATEGORY(session_log, "app.services.session_service")

bool is_invalidating(domain::ErrorCode code) {
  // Only these two codes end the session; any other failure, such as a lost connection, must leave
  // the credential in place for the next try.
  return code == domain::ErrorCode::AUTH_REQUIRED || code == domain::ErrorCode::ACCOUNT_DISABLED;
}

}  // namespace

SessionService::SessionService(std::shared_ptr<ports::ServiceGateway> gateway_,
                               std::shared_ptr<storage::CredentialStore> credential_store_,
                               domain::MachineDigest machine_digest_, std::string client_version_)
    : gateway(std::move(gateway_)),
      credential_store(std::move(credential_store_)),
      machine_digest(std::move(machine_digest_)),
      client_version(std::move(client_version_)) {}

// Returns a copy, so the request runs without the lock and the caller can later compare what it
// sent with what is held.
std::optional<domain::SessionCredential> SessionService::_take_credential() const {
  std::lock_guard lock(_lock);
  return credential;
}

void SessionService::_set_credential(std::optional<domain::SessionCredential> value) {
  std::lock_guard lock(_lock);
  credential = std::move(value);
}

// Every store fault reaches the rest of the service as domain::CredentialStorageError; the store's
// own failure is not carried along (it might describe the token's file or contents).
std::optional<domain::SessionCredential> SessionService::_load_local() {
  try {
    return credential_store->load();
  } catch (const domain::CredentialStorageError&) {
    throw;
  } catch (...) {
    throw domain::CredentialStorageError();
  }
}

void SessionService::_save_local(const domain::SessionCredential& value) {
  try {
    credential_store->save(value);
  } catch (const domain::CredentialStorageError&) {
    throw;
  } catch (...) {
    throw domain::CredentialStorageError();
  }
}

void SessionService::_clear_persisted() {
  try {
    credential_store->clear();
  } catch (const domain::CredentialStorageError&) {
    throw;
  } catch (...) {
    throw domain::CredentialStorageError();
  }
}

bool SessionService::_forget_if_still(const std::optional<domain::SessionCredential>& seen) {
  std::lock_guard lock(_lock);
  // Test and reset share one lock, so no sign-in can slip in between. Two empty optionals compare
  // equal: with `seen` empty and nothing in memory this returns true, and the caller goes on to
  // clear the store.
  if (!(credential == seen)) return false;
  credential.reset();
  return true;
}

// Unconditional, unlike _invalidate_local_session, and it lets a store failure out. Memory goes
// first, so the credential is forgotten there even when the store cannot be cleared.
void SessionService::_clear_local() {
  std::lock_guard store_lock(_store_lock);
  _set_credential(std::nullopt);
  _clear_persisted();
}

void SessionService::_invalidate_local_session(const std::optional<domain::SessionCredential>& seen) {
  std::lock_guard store_lock(_store_lock);
  // A refusal of an older session's request: the sign-in that replaced it stays.
  if (!_forget_if_still(seen)) return;
  try {
    _clear_persisted();
  } catch (const domain::CredentialStorageError&) {
    // The service already refused the session; a stale file only costs one more refusal.
    qCWarning(session_log).noquote()
        << "Unable to remove a rejected local Velko session; the server rejection remains "
           "authoritative";
  }
}

void SessionService::_handle_rejection(const domain::ClientError& error,
                                       const std::optional<domain::SessionCredential>& carried) {
  // A refused request that carried no credential says nothing about a session, so nothing is
  // dropped.
  if (carried && is_invalidating(error.code())) _invalidate_local_session(carried);
}

// The store is read only when memory is empty. A refused session falls through to a second
// bootstrap without a credential, except for a disabled account, whose error goes to the caller.
// Other errors also go to the caller and leave both copies as they were.
domain::AccountSnapshot SessionService::restore() {
  // What memory held when the restore began; none when the credential comes from the store.
  const std::optional<domain::SessionCredential> seen = _take_credential();
  std::optional<domain::SessionCredential> held = seen;
  if (!held) {
    try {
      held = _load_local();
    } catch (const domain::CredentialStorageError&) {
      // The stored copy could not be read, so it is cleared, provided memory is still empty. A
      // failure to clear it is logged and the restore goes on signed out.
      _invalidate_local_session(std::nullopt);
      held.reset();
    }
  }
  if (held) {
    try {
      domain::AccountSnapshot snapshot = gateway->bootstrap(machine_digest, client_version, held);
      {
        // Confirmed; a sign-in that replaced the session meanwhile stays.
        std::lock_guard lock(_lock);
        // A credential read from the store enters memory only here, after the service has accepted
        // it.
        if (!credential || credential == seen) credential = std::move(held);
      }
      return snapshot;
    } catch (const domain::ClientError& error) {
      if (!is_invalidating(error.code())) throw;
      // Passes `seen`, not `held`: for a credential from the store memory was empty, so comparing
      // with `held` would find a difference and leave the refused copy stored.
      _invalidate_local_session(seen);
      if (error.code() == domain::ErrorCode::ACCOUNT_DISABLED) throw;
    }
  }
  // Memory holds none here, unless a sign-in has replaced the refused session meanwhile.
  return gateway->bootstrap(machine_digest, client_version, std::nullopt);
}

domain::AccountSnapshot SessionService::login(const std::string& email, const std::string& password) {
  // A failure here leaves the current session untouched, since nothing local has changed yet.
  const domain::LoginSession session = gateway->login(email, password, client_version);
  const domain::SessionCredential& fresh = session.credential;

  std::optional<domain::AccountSnapshot> snapshot;
  try {
    snapshot = gateway->bootstrap(machine_digest, client_version, fresh);
    if (before_account_change) before_account_change(*snapshot);
  } catch (...) {
    // Kept so that the clean-up can run first and the failure can be sorted by type afterwards.
    const std::exception_ptr failure = std::current_exception();
    try {
      gateway->logout(fresh);
    } catch (...) {
      // Best effort: the token is forgotten locally either way.
    }
    // Drops whatever session was held before as well, so a sign-in that fails from bootstrap on
    // leaves memory signed out.
    _clear_local();
    try {
      std::rethrow_exception(failure);
    } catch (const domain::ClientError&) {
      throw;
    } catch (...) {
      // Anything that is not a ClientError, such as a foreign exception from the hook, reaches the
      // caller as a storage error.
      throw domain::CredentialStorageError();
    }
  }

  std::exception_ptr unstored;
  {
    // Held into memory first, then stored, with no drop in between.
    std::lock_guard store_lock(_store_lock);
    _set_credential(fresh);
    try {
      // A failed save alone does not fail the sign-in: once the store is cleared, the session
      // lives in memory only and a later program start finds no stored credential.
      _save_local(fresh);
    } catch (const domain::CredentialStorageError&) {
      try {
        // No older stored credential may outlive the new sign-in.
        _clear_persisted();
      } catch (const domain::CredentialStorageError&) {
        _set_credential(std::nullopt);
        // Neither saving nor clearing worked, so the sign-in is withdrawn. The error is thrown
        // after this block because the logout request must not run with `_store_lock` held.
        unstored = std::current_exception();
      }
    }
  }
  if (unstored) {
    try {
      gateway->logout(fresh);
    } catch (...) {
    }
    std::rethrow_exception(unstored);
  }
  return std::move(*snapshot);
}

domain::AccountSnapshot SessionService::logout() {
  const std::optional<domain::SessionCredential> seen = _take_credential();
  std::optional<domain::SessionCredential> held = seen;
  if (!held) {
    try {
      held = _load_local();
    } catch (const domain::CredentialStorageError&) {
      // An unreadable store counts as no session: no sign-out request is sent, but the local
      // removal below still runs.
      held.reset();
    }
  }
  // The service is told first; if the call throws, the local session stays and the sign-out can be
  // tried again.
  if (held) gateway->logout(*held);
  {
    std::lock_guard store_lock(_store_lock);
    // A sign-in that replaced the session meanwhile is not this sign-out's to end.
    if (_forget_if_still(seen)) _clear_persisted();
  }
  // Asks without a credential, to return the signed-out view of the account.
  return gateway->bootstrap(machine_digest, client_version, std::nullopt);
}

domain::AccountSnapshot SessionService::refresh_account() {
  // May be empty: the request then goes out without a credential, and a refusal drops nothing.
  const std::optional<domain::SessionCredential> held = _take_credential();
  try {
    return gateway->bootstrap(machine_digest, client_version, held);
  } catch (const domain::ClientError& error) {
    _handle_rejection(error, held);
    throw;
  }
}

domain::AnalysisResult SessionService::analyze(const std::string& request_id, const domain::MachineDigest&,
                                       const std::string& material, const std::string&,
                                       const std::optional<domain::SessionCredential>&) {
  // Taken once and used for both the request and the rejection check, so a refusal is matched
  // against the credential that was sent even if a sign-in replaces it meanwhile.
  const std::optional<domain::SessionCredential> held = _take_credential();
  try {
    return gateway->analyze(request_id, machine_digest, material, client_version, held);
  } catch (const domain::ClientError& error) {
    _handle_rejection(error, held);
    throw;
  }
}

domain::AnalysisResult SessionService::resume(const std::string& request_id, const domain::MachineDigest&,
                                      const domain::TransferTicket& recovery_ticket, const std::string&,
                                      const std::optional<domain::SessionCredential>&) {
  const std::optional<domain::SessionCredential> held = _take_credential();
  try {
    return gateway->resume(request_id, machine_digest, recovery_ticket, client_version, held);
  } catch (const domain::ClientError& error) {
    // The error is rethrown after the clean-up, so the task's caller still sees why the resume
    // failed.
    _handle_rejection(error, held);
    throw;
  }
}

domain::AnalysisRelease SessionService::release(const std::string& request_id, const domain::MachineDigest&,
                                        const domain::AnalysisReceipt& analysis_receipt,
                                        const std::optional<domain::SessionCredential>&) {
  const std::optional<domain::SessionCredential> held = _take_credential();
  try {
    // Unlike analyze and resume, this gateway call takes no client version.
    return gateway->release(request_id, machine_digest, analysis_receipt, held);
  } catch (const domain::ClientError& error) {
    _handle_rejection(error, held);
    throw;
  }
}

}  // namespace velko::services
