/*
 * Runs a function on a pool thread and turns its result or exception into signals, with finished
 * emitted last in both cases.
 */
#include "app/ui/async_call.h"

#include <QThreadPool>

namespace velko::ui {

namespace {

// Queued signals copy their arguments through Qt's meta-type system, so both payload types are
// registered, once per process.
void register_payload_types() {
  static const bool registered = [] {
    qRegisterMetaType<std::any>();
    qRegisterMetaType<std::exception_ptr>();
    return true;
  }();
  (void)registered;
}

}  // namespace

AsyncCall::AsyncCall(Function function)
    : QRunnable(),
      function(std::move(function)),
      _signals(new AsyncCallSignals(), [](AsyncCallSignals* s) { s->deleteLater(); }) {
  register_payload_types();
}

void AsyncCall::run() {
  // Nothing may leave a pool thread: even a failing emit is caught.
  try {
    std::any value = function();
    emit _signals->succeeded(std::move(value));
  } catch (...) {
    try {
      emit _signals->failed(std::current_exception());
    } catch (...) {
    }
  }
  try {
    emit _signals->finished();
  } catch (...) {
  }
}

std::shared_ptr<AsyncCallSignals> AsyncCall::start(AsyncCall* call) {
  // Copied before the start, because the pool may already have run and deleted the call when
  // start() returns.
  std::shared_ptr<AsyncCallSignals> keep = call->signals_object();
  QThreadPool::globalInstance()->start(call);
  return keep;
}

}  // namespace velko::ui
