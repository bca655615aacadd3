/*
 * Fills a TaskView with fixed display texts, so that callers vary just the id, status and stage.
 */
#pragma once

// Task snapshots for the task widget tests.

#include "app/ui/widgets/task_view.h"

#include <QString>

namespace velko::ui::testing {

inline TaskView sample_task(const QString& id, const QString& status = QStringLiteral("queued"),
                            const QString& stage = QStringLiteral("reading")) {
  TaskView t;
  t.id = id;
  t.title = QStringLiteral("AI智能素材 ") + id;
  t.output_dir = QStringLiteral("/tmp/out");
  t.status = status;
  t.stage = stage;
  // Stays the same whatever stage is passed, so a test of another stage's text must set it itself.
  t.stage_text = QStringLiteral("正在读取素材内容");
  t.resource_summary = QStringLiteral("等待识别");
  t.timeline = {{QStringLiteral("09:05:07"), QStringLiteral("正在读取素材内容")}};
  return t;
}

}  // namespace velko::ui::testing
