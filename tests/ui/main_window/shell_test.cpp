#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>

#include <chrono>
#include <functional>
#include <thread>

#include "app/storage/local_history.h"
#include "app/ui/widgets/contact_footer.h"
#include "app/ui/widgets/material_input.h"
#include "app/ui/widgets/task_list.h"
#include "ui/main_window/window_fixture.h"

namespace velko::ui::testing {
namespace {

class ShellTest : public WindowTest {
 protected:
  // The announcement seam: each fetch takes the next scripted answer, held at `gate`.
  MainWindow& announcing_window() {
    MainWindow::Options o = seams();
    o.announcement = [this]() -> std::string {
      ++fetches;
      gate->wait();
      std::lock_guard lock(mutex);
      auto next = answers.front();
      answers.pop_front();
      if (!next) throw ClientError(ErrorCode::NETWORK_UNSTABLE);
      return *next;
    };
    return open_window(std::move(o));
  }
  std::atomic<int> fetches{0};
  std::shared_ptr<EventFlag> gate = std::make_shared<EventFlag>();
  std::mutex mutex;
  std::deque<std::optional<std::string>> answers;
};

// A download that completes moments before the close: its recovery record is gone and every
// copy the service published since the batch started (the start's own one first) still waits
// in the event queue when the close begins.
TEST_F(ShellTest, CloseSavesEveryUpdateTheServicesPublishedBeforeTheyWereClosed) {
  MainWindow& w = signed_in_window();
  auto gate = hold_transfers();
  w.material_input->path_edit->setText(QString::fromStdString(output_dir.string()));
  w.material_input->text_edit->setPlainText(QString::fromStdString(LINK_A));
  w._process_materials();
  // Without the event loop, as when the user's close is the next thing it handles.
  auto off_loop_until = [](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
    return done();
  };
  ASSERT_TRUE(off_loop_until([&] { return engine->entered->is_set(); }));
  const fs::path records = root / "recovery";
  ASSERT_FALSE(fs::is_empty(records));
  gate->set();
  ASSERT_TRUE(off_loop_until([&] {
    std::error_code ec;
    return fs::is_empty(records, ec) && !ec;
  }));
  ASSERT_EQ(task_service->task(task_service->task_ids().at(0))->status, TaskStatus::COMPLETED);

  w.close();
  const auto saved = storage::LocalHistoryStore(history_path).load();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].status, TaskStatus::COMPLETED) << "the next start would show it interrupted";
  EXPECT_TRUE(w.services_closed());
}

// A run that was ending as the services closed publishes its last state after the close;
// the program takes it in once the services have closed.
TEST_F(ShellTest, WhatARunPublishesAfterTheCloseReachesTheHistoryOnceTheServicesHaveClosed) {
  MainWindow& w = signed_in_window();
  auto reached = std::make_shared<EventFlag>();
  auto release = std::make_shared<EventFlag>();
  struct Release {
    std::shared_ptr<EventFlag> flag;
    ~Release() { flag->set(); }
  } release_at_end{release};
  // Held where no cancel reaches it, so that its end comes only after the close.
  engine->script = [reached, release](const std::string&, int) {
    reached->set();
    release->wait();
    return services::testing::ScriptedEngine::Step{};
  };
  w.material_input->path_edit->setText(QString::fromStdString(output_dir.string()));
  w.material_input->text_edit->setPlainText(QString::fromStdString(LINK_A));
  w._process_materials();
  ASSERT_TRUE(wait_until([&] { return reached->is_set(); }));

  w.close();
  ASSERT_TRUE(storage::LocalHistoryStore(history_path).load().at(0).is_active());
  release->set();
  ASSERT_TRUE(desktop->wait_for_close(30s));
  w.save_after_services_closed();
  const auto saved = storage::LocalHistoryStore(history_path).load();
  ASSERT_EQ(saved.size(), 1u);
  // Stopped with its record kept: the next start offers it again.
  EXPECT_EQ(saved[0].status, TaskStatus::FAILED);
  EXPECT_FALSE(fs::is_empty(root / "recovery"));
}

TEST_F(ShellTest, AnnouncementIsFetchedOneAtATimeAndFailuresKeepTheLastText) {
  answers = {std::string("新版  上线"), std::nullopt, std::string("")};
  MainWindow& w = announcing_window();
  EXPECT_TRUE(w._announcement_timer->isActive());
  EXPECT_EQ(w._announcement_timer->interval(), 30000);
  QCoreApplication::processEvents();
  ASSERT_TRUE(wait_until([&] { return fetches == 1; }));
  EXPECT_TRUE(w.announcement_fetch_inflight());
  // Ticks while the fetch runs are dropped.
  w._refresh_announcement();
  w._refresh_announcement();
  gate->set();
  settle();
  EXPECT_EQ(fetches, 1);
  EXPECT_EQ(w.task_list->announcement_text(), QStringLiteral("新版 上线"));

  w._refresh_announcement();  // the next tick: a failure
  settle();
  EXPECT_EQ(fetches, 2);
  EXPECT_EQ(w.task_list->announcement_text(), QStringLiteral("新版 上线"));
  EXPECT_EQ(w.async_call_count(), 0u);

  w._refresh_announcement();  // empty content clears it
  settle();
  EXPECT_EQ(w.task_list->announcement_text(), QString());

  // Closing ends the announcement for good.
  w.close();
  EXPECT_FALSE(w._announcement_timer->isActive());
  w._refresh_announcement();
  EXPECT_FALSE(w.announcement_fetch_inflight());
  EXPECT_EQ(fetches, 3);
}

TEST_F(ShellTest, FooterOverlaysKeepTheirMarginsInANarrowOrLowBar) {
  MainWindow& w = open_window();
  const QSize credit = w.footer_credit_label->sizeHint();
  const QSize tutorial = w.tutorial_link_label->sizeHint();
  struct Case {
    QSize bar;
    QRect credit;
  };
  const int narrow = credit.width() - 100;
  const Case cases[] = {
      // Cut to the bar less 24: exactly 12 px free on each side.
      {QSize(narrow, 66), QRect(12, 66 - credit.height() - 2, narrow - 24, credit.height())},
      // Wide enough: centred, 2 px above the bottom.
      {QSize(2000, 66), QRect((2000 - credit.width()) / 2, 66 - credit.height() - 2, credit.width(), credit.height())},
  };
  for (const Case& c : cases) {
    w.bottom_action_bar->resize(c.bar);
    w._position_footer_overlays();
    EXPECT_EQ(w.footer_credit_label->geometry(), c.credit);
  }
  // A bar narrower than 20 px leaves the tutorial link no width; it never leaves the bar.
  w.bottom_action_bar->resize(15, 66);
  w._position_footer_overlays();
  EXPECT_EQ(w.tutorial_link_label->width(), 0);
  EXPECT_GE(w.tutorial_link_label->x(), 0);
  // Under a wide button it spans the button.
  w.bottom_action_bar->resize(1128, 66);
  w.open_output_button->setGeometry(740 - 55, 10, std::max(110, tutorial.width()), 30);
  w._position_footer_overlays();
  const QRect button = w.open_output_button->geometry();
  EXPECT_EQ(w.tutorial_link_label->width(), button.width());
  EXPECT_EQ(w.tutorial_link_label->x(), button.x());
}

}  // namespace
}  // namespace velko::ui::testing
