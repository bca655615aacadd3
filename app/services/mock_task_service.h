#pragma once

// The task service of the offline demo mode: pasted materials become tasks that play a fixed
// imitation of a task's life, one step per tick of their own timer. No network, file,
// account, quota or recovery work; its tasks never fail by themselves.

#include <QObject>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/models/task_state.h"

class QTimer;

namespace velko::services {

class MockTaskService : public QObject {
  Q_OBJECT

 public:
  explicit MockTaskService(int step_interval_ms = 520, QObject* parent = nullptr);
  ~MockTaskService() override;

  // Read only when a task's timer is created.
  int step_interval_ms;

  // The live tasks, in creation order; the pointers stay valid for the service's life.
  std::vector<models::DownloadTask*> create_tasks(const std::string& material_text,
                                                  const std::filesystem::path& output_dir,
                                                  const std::optional<std::string>& filename_prefix = std::nullopt,
                                                  long long sequence_start = 1);
  void start(const std::string& task_id);
  void start_all(const std::vector<std::string>& task_ids);
  void start_all(const std::vector<models::DownloadTask*>& tasks);
  bool advance(const std::string& task_id);
  void pause(const std::string& task_id);
  void resume(const std::string& task_id);
  void cancel(const std::string& task_id);
  void retry(const std::string& task_id);
  void inject_failure(const std::string& task_id);

  // The `tasks` map: membership, look-up and every task in creation order.
  bool holds_task(const std::string& task_id) const;
  models::DownloadTask* task(const std::string& task_id) const;
  std::vector<models::DownloadTask*> tasks() const;

  static int _progress_for(models::TaskStage stage);
  static models::TaskTimelineEntry _timeline(const std::string& message);

 signals:
  // Both carry the service's own live task, not a copy.
  void task_created(const velko::models::DownloadTask& task);
  void task_updated(const velko::models::DownloadTask& task);

 private:
  struct Entry {
    std::unique_ptr<models::DownloadTask> task;
    std::size_t stage_index = 0;     // position of the stage the next step enters
    std::size_t download_index = 0;  // download steps already taken, 0 to 6
    QTimer* timer = nullptr;         // child of the service, created on first start
  };

  Entry* _find(const std::string& task_id) const;
  void _on_timeout(const std::string& task_id);
  void _stop_timer(const std::string& task_id);

  std::vector<std::string> _order;
  std::map<std::string, std::unique_ptr<Entry>> _entries;
};

}  // namespace velko::services
