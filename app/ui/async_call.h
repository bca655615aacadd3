#pragma once

// A one-shot background call: runs one function on Qt's global thread pool and reports the
// outcome through queued signals to the thread that created the call (the GUI thread).

#include <QMetaType>
#include <QObject>
#include <QRunnable>

#include <any>
#include <exception>
#include <functional>
#include <memory>

namespace velko::ui {

// Only declares the three signals. Handlers connect with a context object living on the GUI
// thread, so every delivery is queued there, in the order of the emits.
class AsyncCallSignals : public QObject {
  Q_OBJECT

 public:
  AsyncCallSignals() : QObject(nullptr) {}

 signals:
  // The function's return value, unchanged (empty for "nothing").
  void succeeded(std::any value);
  // The very exception the function raised; rethrow it to tell a ClientError from others.
  void failed(std::exception_ptr error);
  void finished();
};

// Deleted by the pool after run(). Its signals object is shared: the caller keeps
// `signals_object()` until `finished` has been handled; the last owner releases it with
// deleteLater(), so it is always destroyed on its own (GUI) thread.
class AsyncCall : public QRunnable {
 public:
  using Function = std::function<std::any()>;

  explicit AsyncCall(Function function);

  void run() override;

  const std::shared_ptr<AsyncCallSignals>& signals_object() const { return _signals; }

  // Starts `call` on QThreadPool::globalInstance() and hands back its signals object.
  // Connect handlers before calling this.
  static std::shared_ptr<AsyncCallSignals> start(AsyncCall* call);

  Function function;

 private:
  std::shared_ptr<AsyncCallSignals> _signals;
};

}  // namespace velko::ui

Q_DECLARE_METATYPE(std::any)
Q_DECLARE_METATYPE(std::exception_ptr)
