#pragma once

// The machine digest that identifies this computer to the service: SHA-256 of a fixed salt and
// the normalised machine GUID (Windows registry) or machine id (/etc/machine-id elsewhere).

#include <functional>
#include <ostream>
#include <string>

#include "app/domain/secrets.h"

namespace velko::platform {

// Reads the machine GUID as UTF-8 text; throws on failure.
using MachineGuidReader = std::function<std::string()>;

// The installation's machine GUID: the registry value MachineGuid on Windows, the machine id
// of /etc/machine-id (or /var/lib/dbus/machine-id) elsewhere. Throws MachineIdentityError on
// any failure, including an empty, all-zero or "uninitialized" machine id.
std::string read_machine_guid();

class WindowsMachineIdentityProvider {
 public:
  // An empty reader means read_machine_guid.
  explicit WindowsMachineIdentityProvider(MachineGuidReader reader = {});

  // Asks the reader again on every call. Throws MachineIdentityError on any failure; one
  // raised by the reader passes unchanged.
  domain::MachineDigest product_digest() const;

  std::string to_string() const { return "WindowsMachineIdentityProvider(<protected>)"; }

 private:
  MachineGuidReader _reader;
};

inline std::ostream& operator<<(std::ostream& out, const WindowsMachineIdentityProvider& provider) {
  return out << provider.to_string();
}

}  // namespace velko::platform
