/*
 * Drives the material input card through its public child widgets and compares what its accessors,
 * badge and signals report. Text in the editor becomes material_items() and the badge count, the
 * path field becomes output_path(), and the prefix checkbox with its field becomes
 * filename_prefix(). The folder dialog is replaced through directory_chooser, so no window has to
 * be answered. The paste test writes to the application's clipboard, which is shared by the whole
 * process, and so sets it before each click.
 */
#include "app/ui/widgets/material_input.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTextCursor>
#include <gtest/gtest.h>

namespace velko::ui {
namespace {

TEST(MaterialInputCard, ConstructedState) {
  MaterialInputCard card;
  EXPECT_EQ(card.objectName(), QStringLiteral("materialDropZone"));
  EXPECT_EQ(card.minimumHeight(), MaterialInputCard::MIN_WORKSPACE_HEIGHT);
  EXPECT_EQ(card.detected_label->text(), QStringLiteral("等待添加素材"));
  EXPECT_EQ(card.path_edit->text(), QDir::toNativeSeparators(QDir::homePath() + "/VelkoAiDownloads"));
  // QLineEdit leaves the cursor at the end after setText(); position 0 makes a long path show its
  // beginning.
  EXPECT_EQ(card.path_edit->cursorPosition(), 0);
  EXPECT_FALSE(card.filename_prefix_checkbox->isChecked());
  EXPECT_FALSE(card.filename_prefix_edit->isEnabled());
  EXPECT_EQ(card.primary_button->objectName(), QStringLiteral("processButton"));
  EXPECT_EQ(card.primary_button->text(), QStringLiteral("AI智能分析并下载"));
  // isHidden() is used because the card itself is not shown here: isVisible() would be false for
  // any child.
  EXPECT_TRUE(card.open_button->isHidden());
  EXPECT_EQ(card.text_edit->objectName(), QStringLiteral("materialText"));
  EXPECT_EQ(card.clear_button->property("variant").toString(), QStringLiteral("ghost"));

  MaterialInputCard given(QStringLiteral("/data/素材"));
  EXPECT_EQ(given.path_edit->text(), QStringLiteral("/data/素材"));
}

TEST(MaterialInputCard, MaterialLinesAreTrimmedNonBlankLinesInOrder) {
  struct Case {
    QString text;
    QStringList items;
    QString badge;
  };
  // The fourth case has six different separators (U+2028, U+001C, U+0085, CR, FF, VT) and so gives
  // seven items, while the plain space inside "x y" stays. Lines of nothing but white space,
  // including U+3000 and U+00A0, give no item and leave the waiting text in the badge.
  const Case cases[] = {
      {"", {}, "等待添加素材"},
      {" \n\t\n\u3000\n\u00A0", {}, "等待添加素材"},
      {"  a \n\n\tb\r\nc\u3000", {"a", "b", "c"}, "已添加 3 条素材"},
      {"x y\u2028z\u001Cw\u0085v\rq\fr\vs", {"x y", "z", "w", "v", "q", "r", "s"}, "已添加 7 条素材"},
      {"\u001Fa\u001F", {"a"}, "已添加 1 条素材"},  // U+001F is white space, not a line break
  };
  MaterialInputCard card;
  // One card serves all cases, so items or a count left over from the case before would show up.
  for (const Case& c : cases) {
    card.text_edit->setPlainText(c.text);
    EXPECT_EQ(card.material_items(), c.items);
    EXPECT_EQ(card.detected_label->text(), c.badge);
  }
  QStringList many;
  for (int i = 0; i < 150; ++i) many << QStringLiteral("link %1").arg(i);
  card.text_edit->setPlainText(many.join('\n'));
  EXPECT_EQ(card.detected_label->text(), QStringLiteral("已添加 150 条素材"));
  QTest::mouseClick(card.clear_button, Qt::LeftButton);
  EXPECT_EQ(card.text_edit->toPlainText(), QString());
  EXPECT_EQ(card.detected_label->text(), QStringLiteral("等待添加素材"));
}

TEST(MaterialInputCard, PasteAppendsClipboardLinesAfterTheNormalisedText) {
  MaterialInputCard card;
  card.text_edit->setPlainText(QStringLiteral("a\n\n  b  "));
  QTextCursor cursor = card.text_edit->textCursor();
  // The cursor is put at the start to show that a paste ignores it: the items "a" and "b" are
  // written back without blanks, then "x" is added as the last line.
  cursor.setPosition(0);
  card.text_edit->setTextCursor(cursor);
  QGuiApplication::clipboard()->setText(QStringLiteral("\n x \r\n"));
  QTest::mouseClick(card.paste_button, Qt::LeftButton);
  EXPECT_EQ(card.text_edit->toPlainText(), QStringLiteral("a\nb\nx"));
  EXPECT_EQ(card.detected_label->text(), QStringLiteral("已添加 3 条素材"));

  card.text_edit->setPlainText(QStringLiteral("keep  \n"));
  // setPlainText() clears the undo history and leaves the cursor at the start, so this insertion
  // lands before "keep" and creates the one undo step that the next checks look for.
  card.text_edit->insertPlainText(QStringLiteral("typed"));
  ASSERT_TRUE(card.text_edit->document()->isUndoAvailable());
  // A clipboard without any item must leave the editor alone. Rewriting the normalised text would
  // drop the trailing blanks and the undo history.
  for (const QString& nothing : {QStringLiteral("\n \n"), QString()}) {
    QGuiApplication::clipboard()->setText(nothing);
    QTest::mouseClick(card.paste_button, Qt::LeftButton);
    EXPECT_EQ(card.text_edit->toPlainText(), QStringLiteral("typedkeep  \n"));
    EXPECT_TRUE(card.text_edit->document()->isUndoAvailable());
  }
}

TEST(MaterialInputCard, PrefixAcceptsOnlyHanLettersAndDigits) {
  MaterialInputCard card;
  card.show();
  card.filename_prefix_edit->setText(QStringLiteral("ab"));
  // With the checkbox off the result is nullopt, whatever the field holds. With it on, an empty
  // field gives an empty string, which counts as valid.
  EXPECT_EQ(card.filename_prefix(), std::nullopt);
  card.filename_prefix_edit->clear();
  card.filename_prefix_checkbox->setChecked(true);
  EXPECT_TRUE(card.filename_prefix_edit->isEnabled());
  EXPECT_EQ(card.filename_prefix(), QString());
  EXPECT_TRUE(card.has_valid_filename_prefix());

  // Keys arrive one at a time, so the space, "-", "_" and "." are each refused and the letters
  // around them stay.
  QTest::keyClicks(card.filename_prefix_edit, QStringLiteral("a b-c_d."));
  EXPECT_EQ(card.filename_prefix_edit->text(), QStringLiteral("abcd"));
  card.filename_prefix_edit->insert(QStringLiteral("中1"));
  EXPECT_EQ(card.filename_prefix_edit->text(), QStringLiteral("abcd中1"));
  // An insertion is judged as a whole: the full-width brackets make it invalid, so the "e" between
  // them is refused too.
  card.filename_prefix_edit->insert(QStringLiteral("（e）"));
  EXPECT_EQ(card.filename_prefix_edit->text(), QStringLiteral("abcd中1"));
  EXPECT_EQ(card.filename_prefix(), QStringLiteral("abcd中1"));
  EXPECT_TRUE(card.has_valid_filename_prefix());

  card.filename_prefix_edit->clear();
  QTest::keyClicks(card.filename_prefix_edit, QString(81, u'z'));
  EXPECT_EQ(card.filename_prefix_edit->text().size(), 80);
}

TEST(MaterialInputCard, BatchLockDisablesFolderAndPrefixOnly) {
  MaterialInputCard card;
  card.filename_prefix_checkbox->setChecked(true);
  card.filename_prefix_edit->setText(QStringLiteral("前缀"));
  card.set_batch_locked(true);
  // The casts give the braced list one element type; the members point to different widget
  // classes.
  for (QWidget* w : {static_cast<QWidget*>(card.path_edit), static_cast<QWidget*>(card.choose_button),
                     static_cast<QWidget*>(card.filename_prefix_checkbox),
                     static_cast<QWidget*>(card.filename_prefix_edit)}) {
    EXPECT_FALSE(w->isEnabled());
  }
  for (QWidget* w : {static_cast<QWidget*>(card.text_edit), static_cast<QWidget*>(card.paste_button),
                     static_cast<QWidget*>(card.clear_button), static_cast<QWidget*>(card.primary_button)}) {
    EXPECT_TRUE(w->isEnabled());
  }
  card.set_batch_locked(false);
  EXPECT_TRUE(card.filename_prefix_edit->isEnabled());
  EXPECT_EQ(card.filename_prefix_edit->text(), QStringLiteral("前缀"));
  card.filename_prefix_checkbox->setChecked(false);
  // Unlocking must follow the checkbox: after a lock and unlock with the box off, the prefix field
  // is still disabled.
  card.set_batch_locked(true);
  card.set_batch_locked(false);
  EXPECT_FALSE(card.filename_prefix_edit->isEnabled());
  EXPECT_TRUE(card.filename_prefix_checkbox->isEnabled());
}

TEST(MaterialInputCard, OutputPathExpandsTheHomeFolder) {
  MaterialInputCard card;
  struct Case {
    QString field;
    QString path;
  };
  // "~" stands for the home folder only alone or before a slash, so "~user/x" stays as typed. A
  // blank field means the current folder ".", and ".." is not resolved.
  for (const Case& c : {Case{"  ~/素材  ", QDir::homePath() + "/素材"}, Case{"~", QDir::homePath()},
                        Case{"", "."}, Case{" \u3000", "."}, Case{"/srv/a/../b", "/srv/a/../b"},
                        Case{"~user/x", "~user/x"}}) {
    card.path_edit->setText(c.field);
    EXPECT_EQ(card.output_path(), c.path) << c.field.toStdString();
  }
}

TEST(MaterialInputCard, SignalsAndTheFolderChooser) {
  MaterialInputCard card;
  QStringList got;
  QObject::connect(&card, &MaterialInputCard::process_requested, [&] { got << "process"; });
  QObject::connect(&card, &MaterialInputCard::output_directory_changed, [&](const QString& p) { got << "changed:" + p; });
  QObject::connect(&card, &MaterialInputCard::open_directory_requested, [&](const QString& p) { got << "open:" + p; });
  QString answer = QStringLiteral("/home/u/out");
  QStringList asked;
  // The lambda reads `answer` by reference, so assigning to it below changes what the next click
  // on the choose button gets. An empty answer stands for a cancelled dialog.
  card.directory_chooser = [&](QWidget* parent, const QString& caption, const QString& start) {
    EXPECT_EQ(parent, &card);
    asked << caption << start;
    return answer;
  };
  card.path_edit->setText(QStringLiteral(" /start "));
  QTest::mouseClick(card.primary_button, Qt::LeftButton);
  QTest::mouseClick(card.choose_button, Qt::LeftButton);
  // The chooser starts from the trimmed path, although the field holds " /start ".
  EXPECT_EQ(asked, (QStringList{"选择素材保存目录", "/start"}));
  EXPECT_EQ(card.path_edit->text(), answer);
  EXPECT_EQ(card.path_edit->cursorPosition(), 0);
  QTest::mouseClick(card.choose_button, Qt::LeftButton);  // the same folder again still reports
  answer.clear();
  QTest::mouseClick(card.choose_button, Qt::LeftButton);  // cancelled
  EXPECT_EQ(card.path_edit->text(), QStringLiteral("/home/u/out"));
  // click() works on a hidden button as well, and this one starts hidden.
  card.open_button->click();
  EXPECT_EQ(got, (QStringList{"process", "changed:/home/u/out", "changed:/home/u/out", "open:/home/u/out"}));
  card.path_edit->setText(QStringLiteral("typed"));
  // Text set directly in the path field is not reported; only the folder chooser leads to
  // output_directory_changed here.
  EXPECT_EQ(got.size(), 4);
}

}  // namespace
}  // namespace velko::ui
