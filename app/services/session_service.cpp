#include "app/services/session_service.h"

#include <QLoggingCategory>

#include <utility>

#include "app/domain/errors.h"

namespace velko::services {
namespace {

Q_LOGGING_CATEGORY(session_log, "app.services.session_service")

bool is_invalidating(domain::ErrorCode code) {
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

void SessionService::_clear_local() {
  _set_credential(std::nullopt);
  _clear_persisted();
}

void SessionService::_invalidate_local_session() {
  _set_credential(std::nullopt);
  try {
    _clear_persisted();
  } catch (const domain::CredentialStorageError&) {
    // The service already refused the session; a stale file only costs one more refusal.
    qCWarning(session_log).noquote()
        << "Unable to remove a rejected local Velko session; the server rejection remains "
           "authoritative";
  }
}

void SessionService::_handle_rejection(const domain::ClientError& error, bool carried_credential) {
  if (carried_credential && is_invalidating(error.code())) _invalidate_local_session();
}

domain::AccountSnapshot SessionService::restore() {
  std::optional<domain::SessionCredential> held = _take_credential();
  if (!held) {
    try {
      held = _load_local();
    } catch (const domain::CredentialStorageError&) {
      _invalidate_local_session();
      held.reset();
    }
  }
  if (held) {
    try {
      domain::AccountSnapshot snapshot = gateway->bootstrap(machine_digest, client_version, held);
      _set_credential(std::move(held));
      return snapshot;
    } catch (const domain::ClientError& error) {
      if (!is_invalidating(error.code())) throw;
      _invalidate_local_session();
      if (error.code() == domain::ErrorCode::ACCOUNT_DISABLED) throw;
    }
  }
  _set_credential(std::nullopt);
  return gateway->bootstrap(machine_digest, client_version, std::nullopt);
}

domain::AccountSnapshot SessionService::login(const std::string& email, const std::string& password) {
  const domain::LoginSession session = gateway->login(email, password, client_version);
  const domain::SessionCredential& fresh = session.credential;

  std::optional<domain::AccountSnapshot> snapshot;
  try {
    snapshot = gateway->bootstrap(machine_digest, client_version, fresh);
  } catch (...) {
    const std::exception_ptr failure = std::current_exception();
    try {
      gateway->logout(fresh);
    } catch (...) {
      // Best effort: the token is forgotten locally either way.
    }
    _clear_local();
    try {
      std::rethrow_exception(failure);
    } catch (const domain::ClientError&) {
      throw;
    } catch (...) {
      throw domain::CredentialStorageError();
    }
  }

  _set_credential(fresh);
  try {
    _save_local(fresh);
  } catch (const domain::CredentialStorageError&) {
    try {
      // No older stored credential may outlive the new sign-in.
      _clear_persisted();
    } catch (const domain::CredentialStorageError&) {
      _set_credential(std::nullopt);
      try {
        gateway->logout(fresh);
      } catch (...) {
      }
      throw;
    }
  }
  return std::move(*snapshot);
}

domain::AccountSnapshot SessionService::logout() {
  std::optional<domain::SessionCredential> held = _take_credential();
  if (!held) {
    try {
      held = _load_local();
    } catch (const domain::CredentialStorageError&) {
      held.reset();
    }
  }
  if (held) gateway->logout(*held);
  _clear_local();
  return gateway->bootstrap(machine_digest, client_version, std::nullopt);
}

domain::AccountSnapshot SessionService::refresh_account() {
  const std::optional<domain::SessionCredential> held = _take_credential();
  try {
    return gateway->bootstrap(machine_digest, client_version, held);
  } catch (const domain::ClientError& error) {
    _handle_rejection(error, held.has_value());
    throw;
  }
}

domain::AnalysisResult SessionService::analyze(const std::string& request_id, const domain::MachineDigest&,
                                       const std::string& material, const std::string&,
                                       const std::optional<domain::SessionCredential>&) {
  const std::optional<domain::SessionCredential> held = _take_credential();
  try {
    return gateway->analyze(request_id, machine_digest, material, client_version, held);
  } catch (const domain::ClientError& error) {
    _handle_rejection(error, held.has_value());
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
    _handle_rejection(error, held.has_value());
    throw;
  }
}

domain::AnalysisRelease SessionService::release(const std::string& request_id, const domain::MachineDigest&,
                                        const domain::AnalysisReceipt& analysis_receipt,
                                        const std::optional<domain::SessionCredential>&) {
  const std::optional<domain::SessionCredential> held = _take_credential();
  try {
    return gateway->release(request_id, machine_digest, analysis_receipt, held);
  } catch (const domain::ClientError& error) {
    _handle_rejection(error, held.has_value());
    throw;
  }
}

}  // namespace velko::services
