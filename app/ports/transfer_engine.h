#pragma once

// The download of one resource: one command in, one result out. The engine's own command
// and result records are the type arguments, so this header needs nothing of the transfer
// code. Failures are the engine's own exceptions. One engine serves every worker at once.

namespace velko::ports {

template <class TransferCommandT, class TransferResultT>
class TransferEngine {
 public:
  using Command = TransferCommandT;
  using Result = TransferResultT;

  virtual ~TransferEngine() = default;
  virtual TransferResultT transfer(const TransferCommandT& command) = 0;
};

}  // namespace velko::ports
