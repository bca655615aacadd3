// The announcement, the footer overlays, resizing and closing the window.

#include <QCloseEvent>
#include <QCoreApplication>
#include <QPushButton>
#include <QResizeEvent>
#include <QTimer>

#include <algorithm>
#include <chrono>

#include "app/api/velko_client.h"
#include "app/domain/decimal.h"
#include "app/runtime/composition.h"
#include "app/services/task_service.h"
#include "app/ui/async_call.h"
#include "app/ui/main_window/history_writer.h"
#include "app/ui/main_window/internal.h"
#include "app/ui/widgets/contact_footer.h"
#include "app/ui/widgets/task_detail_drawer.h"
#include "app/ui/widgets/task_list.h"

namespace velko::ui {

using namespace main_window;

namespace {

// Halved, rounded toward minus infinity.
int floor_half(int a) { return static_cast<int>(decimal::floor_div(a, 2)); }

}  // namespace

bool MainWindow::_has_announcement() const {
  if (_is_demo) return false;
  return static_cast<bool>(_options.announcement) || (services && services->api_client);
}

void MainWindow::_refresh_announcement() {
  if (_is_demo || _services_closed || _announcement_fetch_inflight) return;
  if (!_has_announcement()) {
    _announcement_timer->stop();
    return;
  }
  std::function<std::any()> fetch;
  if (_options.announcement) {
    fetch = [f = _options.announcement]() -> std::any { return f(); };
  } else {
    fetch = [client = services->api_client]() -> std::any { return client->announcement(); };
  }
  _announcement_fetch_inflight = true;
  _start_background_call(
      std::move(fetch), [this](const std::any& value) { _on_announcement(value); },
      [](std::exception_ptr) {
        // A failed fetch keeps the announcement shown; the next tick tries again.
      },
      [this] { _finish_announcement_call(); });
}

void MainWindow::_on_announcement(const std::any& text) {
  if (const auto* utf8 = std::any_cast<std::string>(&text)) task_list->set_announcement(qtext(*utf8));
}

void MainWindow::_finish_announcement_call() { _announcement_fetch_inflight = false; }

void MainWindow::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  _guarded([&] {
    if (detail_drawer) _position_detail_drawer();
    if (footer_credit_label) _position_footer_overlays();
  });
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == bottom_action_bar && event->type() == QEvent::Resize && footer_credit_label) {
    _guarded([&] { _position_footer_overlays(); });
  }
  return QMainWindow::eventFilter(watched, event);
}

void MainWindow::_position_footer_overlays() {
  _position_footer_credit();
  _position_tutorial_link();
}

void MainWindow::_position_footer_credit() {
  const int bar_width = bottom_action_bar->width();
  const int bar_height = bottom_action_bar->height();
  const QSize hint = footer_credit_label->sizeHint();
  const int width = std::min(hint.width(), std::max(0, bar_width - 24));
  const int height = std::min(hint.height(), bar_height);
  const int x = std::max(0, floor_half(bar_width - width));
  const int y = std::max(0, bar_height - height - 2);
  footer_credit_label->setGeometry(x, y, width, height);
  footer_credit_label->raise();
}

void MainWindow::_position_tutorial_link() {
  const int bar_width = bottom_action_bar->width();
  const int bar_height = bottom_action_bar->height();
  const QSize hint = tutorial_link_label->sizeHint();
  const int button_width = open_output_button->width();
  const int centre = open_output_button->geometry().center().x();
  const int width = std::min(std::max(hint.width(), button_width), std::max(0, bar_width - 20));
  const int height = std::min(hint.height(), bar_height);
  int x = centre - floor_half(width - 1);
  x = std::min(std::max(0, x), std::max(0, bar_width - width - 10));
  const int y = std::max(0, bar_height - height - 2);
  tutorial_link_label->setGeometry(x, y, width, height);
  tutorial_link_label->raise();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  _guarded([&] { _announcement_timer->stop(); });
  // The services first: from then on they start nothing, so what they have published so far
  // is what the history must hold.
  if (services && !_services_closed) {
    try {
      services->close_async();
    } catch (...) {
      // The task service could not be stopped; the process is on its way out all the same.
    }
    _services_closed = true;
  }
  _guarded([&] {
    _deliver_queued_task_updates();
    _flush_task_updates();
    _persist_history();
    // On disk before the window has gone: the process may then leave without destructors.
    _history_writer->flush(std::chrono::seconds(30));
  });
  QMainWindow::closeEvent(event);
}

void MainWindow::save_after_services_closed() {
  _guarded([&] {
    _deliver_queued_task_updates();
    const long long applied = _applied_task_updates;
    _flush_task_updates();  // saves the history when it applied anything
    if (_applied_task_updates != applied) _history_writer->flush(std::chrono::seconds(30));
  });
}

void MainWindow::_deliver_queued_task_updates() {
  // The workers' copies and those of the GUI thread's own controls wait, in the order they
  // were published, as calls queued for the service object.
  if (_functional_tasks) QCoreApplication::sendPostedEvents(_functional_tasks, QEvent::MetaCall);
}

}  // namespace velko::ui
