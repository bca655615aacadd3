#pragma once

// Where the user prepares a batch: one material per line, the output folder and an optional
// file-name prefix. Checks nothing but the prefix characters; the window validates the rest.

#include <QFrame>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace velko::ui {

class MaterialInputCard : public QFrame {
  Q_OBJECT

 public:
  static constexpr int MIN_WORKSPACE_HEIGHT = 304;

  // Opens the folder chooser: (parent, caption, start folder) -> chosen folder, "" if cancelled.
  using DirectoryChooser = std::function<QString(QWidget*, const QString&, const QString&)>;

  explicit MaterialInputCard(std::optional<QString> default_output = std::nullopt, QWidget* parent = nullptr);

  QStringList material_items() const;
  // The folder field stripped, a leading "~" expanded; "." for an empty field.
  QString output_path() const;
  // Nothing while the box is unticked; else the stripped field, possibly empty.
  std::optional<QString> filename_prefix() const;
  bool has_valid_filename_prefix() const;
  void set_batch_locked(bool locked);

  // Replaced by tests; defaults to QFileDialog::getExistingDirectory.
  DirectoryChooser directory_chooser;

  QLabel* mark = nullptr;
  QLabel* title_label = nullptr;
  QLabel* detected_label = nullptr;
  QPushButton* paste_button = nullptr;
  QPushButton* clear_button = nullptr;
  QLabel* ai_capability_label = nullptr;
  QPlainTextEdit* text_edit = nullptr;
  QLabel* save_caption = nullptr;
  QLineEdit* path_edit = nullptr;
  QPushButton* choose_button = nullptr;
  QCheckBox* filename_prefix_checkbox = nullptr;
  QLineEdit* filename_prefix_edit = nullptr;
  QPushButton* primary_button = nullptr;
  QPushButton* open_button = nullptr;

 signals:
  void process_requested();
  void open_directory_requested(const QString& path);
  void output_directory_changed(const QString& path);

 private:
  void _refresh_detected_count();
  void _paste();
  void _choose_directory();
  void _sync_prefix_enabled();
  static QString _clipboard_text();

  bool _batch_locked = false;
};

}  // namespace velko::ui
