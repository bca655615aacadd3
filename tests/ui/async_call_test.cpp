/*
 * Runs functions through AsyncCall and checks which signals arrive, in what order, on which thread
 * and with what payload. The tests share run_call, which wraps the function, connects handlers,
 * starts the call and pumps events until "finished" was handled. The handlers write into an
 * Outcome that the test then inspects; what the function itself records on the worker thread goes
 * through atomics.
 */
#include "app/ui/async_call.h"

#include <QCoreApplication>
#include <QObject>
#include <QString>
#include <QTest>
#include <QThread>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

namespace velko::ui {
namespace {

struct Outcome {
  std::vector<std::string> order;
  std::any value;
  std::exception_ptr error;
  // Handlers combine into this with &=, so a single one on the wrong thread leaves it false for
  // the rest of the run.
  bool handlers_on_gui_thread = true;
};

// Starts `fn` as every caller does and waits until `finished` was handled.
Outcome run_call(AsyncCall::Function fn, std::atomic<QThread*>* worker = nullptr) {
  Outcome out;
  // As the receiver it ties the handlers to this thread, and its destruction ends the connections,
  // so none of them can write to the local outcome after the return.
  QObject context;
  auto* call = new AsyncCall([fn = std::move(fn), worker]() -> std::any {
    if (worker) *worker = QThread::currentThread();
    return fn();
  });
  // Fetched and connected before the start, because a quick function could emit its signals before
  // later connections exist.
  auto sig = call->signals_object();
  QThread* gui = QThread::currentThread();
  QObject::connect(sig.get(), &AsyncCallSignals::succeeded, &context, [&](std::any v) {
    out.handlers_on_gui_thread &= QThread::currentThread() == gui;
    out.order.push_back("succeeded");
    out.value = std::move(v);
  });
  QObject::connect(sig.get(), &AsyncCallSignals::failed, &context, [&](std::exception_ptr e) {
    out.handlers_on_gui_thread &= QThread::currentThread() == gui;
    out.order.push_back("failed");
    out.error = e;
  });
  QObject::connect(sig.get(), &AsyncCallSignals::finished, &context, [&] {
    out.handlers_on_gui_thread &= QThread::currentThread() == gui;
    out.order.push_back("finished");
  });
  AsyncCall::start(call);
  // Waiting this way processes events, which the queued handlers need; a plain sleep would hold
  // them back until the five seconds were over.
  EXPECT_TRUE(QTest::qWaitFor([&] { return !out.order.empty() && out.order.back() == "finished"; }, 5000));
  sig.reset();
  // No event loop runs between the tests, so pending deferred deletions are delivered here by
  // hand.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  return out;
}

TEST(AsyncCall, ValueArrivesOnGuiThreadBeforeFinished) {
  std::atomic<QThread*> worker{nullptr};
  const Outcome out = run_call([] { return std::any(QStringLiteral("页面")); }, &worker);
  EXPECT_EQ(out.order, (std::vector<std::string>{"succeeded", "finished"}));
  EXPECT_TRUE(out.handlers_on_gui_thread);
  EXPECT_NE(worker.load(), QThread::currentThread());
  // The pointer form gives null for a wrong type, so the test stops here before the value form
  // below could throw.
  ASSERT_NE(std::any_cast<QString>(&out.value), nullptr);
  EXPECT_EQ(std::any_cast<QString>(out.value), QStringLiteral("页面"));
}

TEST(AsyncCall, NothingReturnedIsAnEmptyValue) {
  const Outcome out = run_call([] { return std::any(); });
  EXPECT_EQ(out.order, (std::vector<std::string>{"succeeded", "finished"}));
  EXPECT_FALSE(out.value.has_value());
}

struct CodedError : std::runtime_error {
  explicit CodedError(int c) : std::runtime_error("coded"), code(c) {}
  int code;
};

TEST(AsyncCall, FailureCarriesTheSameExceptionObject) {
  std::atomic<const void*> thrown{nullptr};
  const Outcome out = run_call([&thrown]() -> std::any {
    try {
      throw CodedError(7);
    } catch (const CodedError& e) {
      thrown = &e;
      // A bare throw passes on the current exception object, whose address was just noted. The
      // address is compared later but not dereferenced.
      throw;
    }
  });
  EXPECT_EQ(out.order, (std::vector<std::string>{"failed", "finished"}));
  EXPECT_TRUE(out.handlers_on_gui_thread);
  ASSERT_TRUE(out.error);
  try {
    std::rethrow_exception(out.error);
  } catch (const CodedError& e) {
    EXPECT_EQ(e.code, 7);
    EXPECT_EQ(static_cast<const void*>(&e), thrown.load());
  } catch (...) {
    ADD_FAILURE() << "the error changed its type";
  }
}

TEST(AsyncCall, ThrowingNonStandardValuesStillEndsWithFinished) {
  // An int does not derive from std::exception, so a handler for that type alone would miss it.
  const Outcome out = run_call([]() -> std::any { throw 42; });
  EXPECT_EQ(out.order, (std::vector<std::string>{"failed", "finished"}));
}

}  // namespace
}  // namespace velko::ui
