/*
 * Lays out the card where the user collects materials as lines of text, picks an output folder and
 * may set a file-name prefix, and reports button presses as signals. The widgets themselves hold
 * the input: the getters read them afresh on each call, and the one extra piece of state is the
 * batch lock. Text changes refresh the count badge, whether they come from typing, pasting or
 * clearing. The prefix field depends on both the lock and the checkbox, so both routes end in
 * _sync_prefix_enabled.
 */
#include "app/ui/widgets/material_input.h"

#include "app/theme/theme.h"
#include "app/ui/icons.h"
#include "app/ui/widget_support.h"

#include <QCheckBox>
#include <QClipboard>
#include <QDir>
#include <QFileDialog>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

namespace velko::ui {

namespace {

// The star lets the empty string match, so an empty prefix counts as acceptable. The validator
// applies the pattern to the whole text: "a1" passes, "a-1" does not. The static is built on first
// use and shared by later cards.
const QRegularExpression& filename_prefix_pattern() {
  static const QRegularExpression PATTERN(QStringLiteral("[\\p{Han}A-Za-z0-9]*"));
  return PATTERN;
}

QString default_output_folder() { return QDir::toNativeSeparators(QDir::home().filePath(QStringLiteral("VelkoAiDownloads"))); }

}  // namespace

MaterialInputCard::MaterialInputCard(std::optional<QString> default_output, QWidget* parent) : QFrame(parent) {
  directory_chooser = [](QWidget* p, const QString& caption, const QString& start) {
    return QFileDialog::getExistingDirectory(p, caption, start);
  };
  setObjectName(QStringLiteral("materialDropZone"));
  setMinimumHeight(MIN_WORKSPACE_HEIGHT);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);

  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(18, 12, 18, 14);
  root->setSpacing(6);

  auto* title_row = new QHBoxLayout();
  title_row->setSpacing(9);
  mark = new QLabel(this);
  mark->setObjectName(QStringLiteral("dropZoneIcon"));
  mark->setFixedSize(34, 34);
  mark->setAlignment(Qt::AlignCenter);
  show_icon(mark, QStringLiteral("paste"), 20, COLORS["brand"]);
  title_label = new QLabel(QStringLiteral("让 Velko AI 理解你的素材"), this);
  title_label->setObjectName(QStringLiteral("dropZoneTitle"));
  title_row->addWidget(mark);
  title_row->addWidget(title_label, 0, Qt::AlignVCenter);
  title_row->addStretch();
  root->addLayout(title_row);

  auto* action_row = new QHBoxLayout();
  action_row->setSpacing(8);
  detected_label = new QLabel(QStringLiteral("等待添加素材"), this);
  detected_label->setObjectName(QStringLiteral("detectedBadge"));
  paste_button = new QPushButton(QStringLiteral("粘贴素材"), this);
  paste_button->setIcon(painted_icon(QStringLiteral("paste"), 16, COLORS["brand"]));
  clear_button = new QPushButton(QStringLiteral("清空"), this);
  clear_button->setProperty("variant", QStringLiteral("ghost"));
  action_row->addWidget(detected_label);
  action_row->addStretch();
  action_row->addWidget(paste_button);
  action_row->addWidget(clear_button);
  root->addLayout(action_row);

  ai_capability_label = new QLabel(QStringLiteral("AI内容理解  ·  智能资源优选  ·  自适应任务编排"), this);
  ai_capability_label->setObjectName(QStringLiteral("aiCapabilityLine"));
  root->addWidget(ai_capability_label);

  text_edit = new QPlainTextEdit(this);
  text_edit->setObjectName(QStringLiteral("materialText"));
  text_edit->setPlaceholderText(QStringLiteral("在这里粘贴分享链接或包含链接的完整文案…\n多条素材请每条单独一行，粘贴按钮会继续追加到现有内容"));
  text_edit->setMinimumHeight(120);
  root->addWidget(text_edit, 1);

  auto* save_row = new QGridLayout();
  save_row->setContentsMargins(0, 0, 0, 0);
  save_row->setHorizontalSpacing(8);
  save_row->setVerticalSpacing(0);
  save_caption = new QLabel(QStringLiteral("保存到"), this);
  save_caption->setObjectName(QStringLiteral("saveCaption"));
  path_edit = new QLineEdit(this);
  path_edit->setObjectName(QStringLiteral("outputPath"));
  // An empty string passed as default_output is kept and leaves the field blank, which
  // output_path() reads as "."; only nullopt brings in the folder under the user's home.
  path_edit->setText(default_output ? QDir::toNativeSeparators(*default_output) : default_output_folder());
  path_edit->setToolTip(QStringLiteral("本地素材保存目录"));
  // Setting the text leaves the cursor at the end, which would scroll a long path so that its
  // beginning is out of view.
  path_edit->setCursorPosition(0);
  path_edit->setMinimumWidth(220);
  path_edit->setMaximumWidth(460);
  choose_button = new QPushButton(QStringLiteral("更改位置"), this);
  filename_prefix_checkbox = new QCheckBox(QStringLiteral("批量定义文件前缀名"), this);
  filename_prefix_checkbox->setObjectName(QStringLiteral("filenamePrefixToggle"));
  filename_prefix_checkbox->setChecked(false);
  filename_prefix_checkbox->setMinimumWidth(filename_prefix_checkbox->sizeHint().width() + 8);
  filename_prefix_checkbox->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  filename_prefix_checkbox->setToolTip(QStringLiteral("勾选后，当前批次下载文件使用同一个前缀并自动避让重名"));
  filename_prefix_edit = new QLineEdit(this);
  filename_prefix_edit->setObjectName(QStringLiteral("filenamePrefixInput"));
  filename_prefix_edit->setPlaceholderText(QStringLiteral("输入前缀，如：1"));
  filename_prefix_edit->setToolTip(QStringLiteral("例如输入 1，将依次保存为 1、1（1）、1（2）"));
  filename_prefix_edit->setMaxLength(80);
  // The validator blocks unsuitable characters while the user types, but text set from code is not
  // checked on insertion; has_valid_filename_prefix() covers that case. The edit is its parent and
  // deletes it.
  filename_prefix_edit->setValidator(new QRegularExpressionValidator(filename_prefix_pattern(), filename_prefix_edit));
  filename_prefix_edit->setMinimumWidth(180);
  filename_prefix_edit->setMaximumWidth(240);
  filename_prefix_edit->setClearButtonEnabled(true);
  // Matches the unticked box by hand, since toggled fires on a change and is not connected yet.
  filename_prefix_edit->setEnabled(false);
  save_row->addWidget(save_caption, 0, 0);
  save_row->addWidget(path_edit, 0, 1);
  save_row->addWidget(choose_button, 0, 2);
  save_row->setColumnMinimumWidth(3, 12);
  save_row->addWidget(filename_prefix_checkbox, 0, 4);
  save_row->setColumnMinimumWidth(5, 12);
  save_row->addWidget(filename_prefix_edit, 0, 6);
  save_row->setColumnStretch(1, 3);
  save_row->setColumnStretch(6, 2);
  root->addLayout(save_row);

  primary_button = new QPushButton(QStringLiteral("AI智能分析并下载"), this);
  primary_button->setObjectName(QStringLiteral("processButton"));
  primary_button->setIcon(painted_icon(QStringLiteral("spark"), 17, QStringLiteral("#FFFFFF")));
  primary_button->setMinimumHeight(42);
  // Deliberately in no layout of the card: the window moves it into its own bottom bar.
  open_button = new QPushButton(QStringLiteral("打开目录"), this);
  open_button->setIcon(painted_icon(QStringLiteral("folder"), 16, COLORS["muted"]));
  open_button->hide();

  connect(primary_button, &QPushButton::clicked, this, guarded([this] { emit process_requested(); }));
  // The path is read at the moment of the click, so edits typed into the field count without being
  // confirmed first.
  connect(open_button, &QPushButton::clicked, this, guarded([this] { emit open_directory_requested(output_path()); }));
  connect(text_edit, &QPlainTextEdit::textChanged, this, guarded([this] { _refresh_detected_count(); }));
  connect(paste_button, &QPushButton::clicked, this, guarded([this] { _paste(); }));
  connect(choose_button, &QPushButton::clicked, this, guarded([this] { _choose_directory(); }));
  connect(filename_prefix_checkbox, &QCheckBox::toggled, this, guarded([this] { _sync_prefix_enabled(); }));
  // Clearing fires textChanged, so the badge returns to its waiting text without a call here.
  connect(clear_button, &QPushButton::clicked, text_edit, &QPlainTextEdit::clear);
}

QStringList MaterialInputCard::material_items() const { return non_blank_lines(text_edit->toPlainText()); }

// Turns the field into a path without checking that it exists. With the home folder /home/u,
// "~/Videos" loses its first character and becomes "/home/u/Videos". A form such as "~bob/x" is
// returned unchanged, because only the current user's home is expanded.
QString MaterialInputCard::output_path() const {
  const QString text = strip_white_space(path_edit->text());
  if (text.isEmpty()) return QStringLiteral(".");
  if (text == u"~") return QDir::homePath();
  // The backslash form is expanded just where backslash is the native separator; elsewhere it is
  // an ordinary character in a file name.
  if (text.startsWith(u"~/") || (QDir::separator() == u'\\' && text.startsWith(u"~\\"))) {
    return QDir::homePath() + text.mid(1);
  }
  return text;
}

// Callers must tell the two empty cases apart: nullopt means no prefix was asked for, while an
// empty string means the box is ticked but nothing was entered.
std::optional<QString> MaterialInputCard::filename_prefix() const {
  if (!filename_prefix_checkbox->isChecked()) return std::nullopt;
  return strip_white_space(filename_prefix_edit->text());
}

// Looks at the field alone, even while the box is unticked or the field is disabled, so pair it
// with filename_prefix() when deciding whether the prefix matters.
bool MaterialInputCard::has_valid_filename_prefix() const { return filename_prefix_edit->hasAcceptableInput(); }

// Freezes the folder and prefix controls; the material text, its buttons and the process button
// are left as they are. The flag must be stored before the sync call, which reads it. Unlocking
// does not by itself enable the prefix field: the box has to be ticked too.
void MaterialInputCard::set_batch_locked(bool locked) {
  _batch_locked = locked;
  path_edit->setEnabled(!locked);
  choose_button->setEnabled(!locked);
  filename_prefix_checkbox->setEnabled(!locked);
  _sync_prefix_enabled();
}

void MaterialInputCard::_sync_prefix_enabled() {
  filename_prefix_edit->setEnabled(!_batch_locked && filename_prefix_checkbox->isChecked());
}

// Runs on each text change and counts through material_items(), so the badge agrees with what a
// caller of that method gets.
void MaterialInputCard::_refresh_detected_count() {
  const auto n = material_items().size();
  detected_label->setText(n > 0 ? QStringLiteral("已添加 ") + QString::number(n) + QStringLiteral(" 条素材")
                                : QStringLiteral("等待添加素材"));
}

QString MaterialInputCard::_clipboard_text() {
  const QClipboard* clipboard = QGuiApplication::clipboard();
  return clipboard ? clipboard->text() : QString();
}

// Appends by rebuilding the whole text: with "a" and "b" in the field and "c" and "d" on the
// clipboard, the result is the four lines a, b, c, d. Replacing the text also fires textChanged,
// which updates the badge.
void MaterialInputCard::_paste() {
  const QStringList pasted = non_blank_lines(_clipboard_text());
  // Leaving early matters because setPlainText resets the undo history, which a paste with nothing
  // to add should not cost the user.
  if (pasted.isEmpty()) return;
  text_edit->setPlainText((material_items() + pasted).join(u'\n'));
}

void MaterialInputCard::_choose_directory() {
  // Calling an empty std::function would throw, so a chooser that was reset simply makes the
  // button do nothing.
  if (!directory_chooser) return;
  // Starting from output_path() hands the dialog the expanded form of a typed "~".
  const QString chosen = directory_chooser(this, QStringLiteral("选择素材保存目录"), output_path());
  if (chosen.isEmpty()) return;
  path_edit->setText(chosen);
  path_edit->setCursorPosition(0);
  // Sent for a folder picked in the dialog; a path typed into the field raises no signal and is
  // seen when output_path() is next read.
  emit output_directory_changed(chosen);
}

}  // namespace velko::ui
