/*
 * Tests ElidedLabel and AccountHeader from the outside: a test builds the widget, gives it a width
 * and an account state, and reads its public children back. States come from state(Fields) or from
 * the named factories of AccountState. Which buttons show depends on state and width together, so
 * tests that look at them fix the width first. snapshot() flattens a header into a list of
 * strings, which lets two headers be compared after different histories. click_at() sends mouse
 * events through the window, so the choice of the receiving widget is tested along with the
 * signal.
 */
#include "app/ui/widgets/account_header.h"

#include "app/models/account_state.h"
#include "app/theme/theme.h"
#include "app/ui/icons.h"
#include "app/ui/qt_text.h"
#include "app/ui/widget_support.h"
#include "app/ui/widgets/legal_link_bar.h"

#include <QApplication>
#include <QBoxLayout>
#include <QMouseEvent>
#include <QHelpEvent>
#include <QProxyStyle>
#include <QPushButton>
#include <QToolTip>
#include <QWindow>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace velko::ui {
namespace {

using domain::EntitlementMode;
using models::AccountMode;
using models::AccountState;

// The fields of a state as the tests name them; converted in one place.
struct Fields {
  // A case that names no mode is a subscriber in both senses. The two modes are independent:
  // setting only mode to SIGNED_OUT keeps the SUBSCRIBER entitlement, a mixture that
  // ShowsEveryAccountState uses on purpose.
  AccountMode mode = AccountMode::SUBSCRIBER;
  EntitlementMode entitlement_mode = EntitlementMode::SUBSCRIBER;
  std::string email;
  std::int64_t remaining = 0;
  std::int64_t limit = 0;
  // Empty means that there is no figure to show and appears as "--". Zero is a real figure and
  // appears as "0", so the two must not be merged.
  std::optional<std::int64_t> permanent_remaining;
  std::string expires_text;
  std::string badge_text;
  // Starts with the "Velko AI " prefix that the header leaves out when it fills service_label.
  std::string service_text = "Velko AI 云端服务正常";
};

// C++20 wants designated initializers in declaration order. The list here therefore follows the
// members of AccountState, and the callers, who name only some fields, have to follow the order of
// Fields.
AccountState state(const Fields& f) {
  return AccountState{.mode = f.mode,
                      .entitlement_mode = f.entitlement_mode,
                      .email = f.email,
                      .remaining = f.remaining,
                      .limit = f.limit,
                      .permanent_remaining = f.permanent_remaining,
                      .expires_text = f.expires_text,
                      .badge_text = f.badge_text,
                      .service_text = f.service_text};
}

// A property that was never set gives an invalid QVariant and so an empty string. A match with a
// non-empty expected value thus also proves that the property exists under this name.
QString prop(const QWidget* w, const char* name) { return w->property(name).toString(); }

// QImage comparison takes the format into account, so both sides are brought to the same one. At
// four bytes a pixel the rows need no padding either, which lets snapshot() hash the raw bytes and
// depend on the pixels alone.
QImage image_of(const QPixmap& pixmap) { return pixmap.toImage().convertToFormat(QImage::Format_ARGB32); }

struct Counts {
  int account = 0, subscription = 0, logout = 0, scenario = 0;
};

// The lambdas hold counts by reference. It is updated in place while the caller looks on, and it
// has to be alive whenever the header emits one of these signals.
void count_signals(AccountHeader& header, Counts& counts) {
  QObject::connect(&header, &AccountHeader::account_requested, [&] { ++counts.account; });
  QObject::connect(&header, &AccountHeader::subscription_requested, [&] { ++counts.subscription; });
  QObject::connect(&header, &AccountHeader::logout_requested, [&] { ++counts.logout; });
  QObject::connect(&header, &AccountHeader::scenario_requested, [&] { ++counts.scenario; });
}

// A real click routed by the window to whatever widget lies under the point.
void click_at(QWidget* widget, QPoint local) {
  // The event is given to the QWindow and not to the widget, so Qt has to find the receiver from
  // the coordinates. Sent straight to a child, it would skip the hit test, and with it the effect
  // of WA_TransparentForMouseEvents.
  QWidget* top = widget->window();
  QWindow* handle = top->windowHandle();
  // There is no window handle before the top-level widget has its native window, so callers show
  // the header first. A failed ASSERT leaves only this helper; the caller goes on to its own check
  // of the count.
  ASSERT_NE(handle, nullptr);
  const QPointF at = widget->mapTo(top, local);
  const QPointF global = widget->mapToGlobal(QPointF(local));
  QMouseEvent press(QEvent::MouseButtonPress, at, at, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(handle, &press);
  // buttons() tells what is still held after the event, so the press reports the left button and
  // the release reports none. A push button emits clicked on the release, provided the press went
  // to it as well.
  QMouseEvent release(QEvent::MouseButtonRelease, at, at, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(handle, &release);
}

// ---- ElidedLabel ------------------------------------------------------------------------

TEST(ElidedLabel, StartsEmptyAndKeepsTheFullTextWhileShowingItShortened) {
  ElidedLabel label;
  EXPECT_TRUE(label.text().isEmpty());
  EXPECT_TRUE(label.toolTip().isEmpty());
  EXPECT_TRUE(label.full_text().isEmpty());
  EXPECT_EQ(label.textFormat(), Qt::PlainText);

  const QString full = QStringLiteral("a-very-long-account-name-for-testing@example-mail.cn");
  // A hidden widget gets its resize event only once it is shown. The label is shown first so that
  // the later resize() reaches it at once and the text is worked out again without an event loop.
  label.show();
  label.resize(60, 17);
  label.set_full_text(full);
  EXPECT_EQ(label.full_text(), full);
  EXPECT_EQ(label.toolTip(), full);
  // The expected text is computed from the label's own font and inner width, since the place of
  // the cut differs from font to font. The next three checks make sure that something was cut at
  // all, and in the middle: an ellipsis is present, and the first and last characters are still
  // there.
  EXPECT_EQ(label.text(), label.fontMetrics().elidedText(full, Qt::ElideMiddle, label.contentsRect().width()));
  EXPECT_TRUE(label.text().contains(QChar(0x2026)));
  EXPECT_TRUE(label.text().startsWith(full.left(1)));
  EXPECT_TRUE(label.text().endsWith(full.right(1)));

  // Growing wide enough shows the whole text again, without another call.
  label.resize(label.fontMetrics().horizontalAdvance(full) + 20, 17);
  EXPECT_EQ(label.text(), full);

  // Clearing has to empty the tooltip too, otherwise the previous name would still come up on
  // hover.
  label.set_full_text(QString());
  EXPECT_TRUE(label.text().isEmpty());
  EXPECT_TRUE(label.toolTip().isEmpty());
}

TEST(ElidedLabel, ElidesToOnePixelWhenItHasNoWidth) {
  ElidedLabel label;
  label.resize(0, 17);
  label.set_full_text(QStringLiteral("abcdef"));
  // Qt itself supplies the expected value for a width of 1, so the test does not assume what is
  // left of the text in so little room. The full text must survive, because a later, wider resize
  // builds the shown text from it.
  EXPECT_EQ(label.text(), label.fontMetrics().elidedText(QStringLiteral("abcdef"), Qt::ElideMiddle, 1));
  EXPECT_EQ(label.full_text(), QStringLiteral("abcdef"));
}

TEST(ElidedLabel, ShowsMarkupLiterally) {
  ElidedLabel label;
  // Ample room for these 13 characters, so a difference in text() would come from the markup and
  // not from eliding.
  label.resize(400, 17);
  label.set_full_text(QStringLiteral("<b>x</b>@a.cn"));
  EXPECT_EQ(label.text(), QStringLiteral("<b>x</b>@a.cn"));
  EXPECT_EQ(label.textFormat(), Qt::PlainText);
}

// ---- Layout -----------------------------------------------------------------------------

TEST(AccountHeaderLayout, BuildsTheTreeWithItsSizesAndNames) {
  // Neither shown nor given a state, so the values below are those that the constructor sets.
  AccountHeader header;
  EXPECT_EQ(header.objectName(), QStringLiteral("appHeader"));
  // 1180 is also the narrowest width at which the subscription, logout and preview buttons show;
  // at 1179 they are gone.
  EXPECT_EQ(header.size(), QSize(1180, 72));
  EXPECT_EQ(header.minimumHeight(), 72);
  EXPECT_EQ(header.maximumHeight(), 72);
  auto* outer = qobject_cast<QVBoxLayout*>(header.layout());
  ASSERT_NE(outer, nullptr);
  // With its default constraint the layout would impose its own minimum width on a top-level
  // header, which could then not be made narrower. PutsNoMinimumSizeOnTheHeader checks the effect.
  EXPECT_EQ(outer->sizeConstraint(), QLayout::SetNoConstraint);
  EXPECT_EQ(outer->contentsMargins(), QMargins(16, 0, 12, 0));
  EXPECT_EQ(outer->spacing(), 0);
  ASSERT_EQ(outer->count(), 2);
  EXPECT_EQ(outer->itemAt(0)->widget(), header.legal_link_bar);
  EXPECT_EQ(outer->itemAt(0)->alignment(), Qt::AlignRight | Qt::AlignTop);
  EXPECT_EQ(header.legal_link_bar->parentWidget(), &header);
  EXPECT_EQ(header.legal_link_bar->height(), 18);
  auto* root = qobject_cast<QHBoxLayout*>(outer->itemAt(1)->layout());
  ASSERT_NE(root, nullptr);
  // The stretch gives the main row all that the link bar leaves: 72 - 18 = 54 pixels, less the
  // bottom margin of 2, so 52. That holds the 48 pixel cluster and the 40 pixel buttons.
  EXPECT_EQ(outer->stretch(1), 1);
  EXPECT_EQ(root->contentsMargins(), QMargins(0, 0, 0, 2));
  EXPECT_EQ(root->spacing(), 10);

  EXPECT_EQ(header.mark->size(), QSize(34, 34));
  // Compared with a pixmap drawn anew from the same arguments, so a change of icon, size or either
  // colour shows up as different pixels.
  EXPECT_EQ(image_of(header.mark->pixmap()),
            image_of(icon_pixmap(QStringLiteral("brand"), 30, QStringLiteral("#29258F"), QStringLiteral("#F08A00"))));
  EXPECT_EQ(header.brand->text(), QStringLiteral("Velko"));
  EXPECT_EQ(header.brand->objectName(), QStringLiteral("brandName"));
  EXPECT_EQ(header.brand_ai->text(), QStringLiteral("Ai"));
  EXPECT_EQ(header.brand_ai->objectName(), QStringLiteral("brandAi"));
  EXPECT_EQ(header.brand_tail->text(), QStringLiteral("Downloader"));
  EXPECT_EQ(header.brand_tail->objectName(), QStringLiteral("brandName"));
  EXPECT_EQ(header.subtitle->text(), QStringLiteral("AI视频素材智能获取工具 · 批量原画优先"));
  EXPECT_EQ(header.subtitle->objectName(), QStringLiteral("brandSubtitle"));

  EXPECT_EQ(header.account_cluster->objectName(), QStringLiteral("accountStatusCluster"));
  EXPECT_EQ(prop(header.account_cluster, "variant"), QStringLiteral("member"));
  EXPECT_EQ(header.account_avatar->objectName(), QStringLiteral("accountAvatar"));
  EXPECT_EQ(image_of(header.account_avatar->pixmap()),
            image_of(icon_pixmap(QStringLiteral("user"), 14, QStringLiteral("#4F46E5"))));
  EXPECT_EQ(header.account_email_label->objectName(), QStringLiteral("accountIdentity"));
  // The label takes the room it gets between 112 and 200 pixels. An address that needs more is
  // elided, while full_text() and the tooltip still have it whole.
  EXPECT_EQ(header.account_email_label->minimumWidth(), 112);
  EXPECT_EQ(header.account_email_label->maximumWidth(), 200);
  EXPECT_EQ(header.account_email_label->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
  EXPECT_EQ(header.account_status_row->objectName(), QStringLiteral("accountStatusRow"));
  EXPECT_EQ(header.account_status_dot->objectName(), QStringLiteral("accountStatusDot"));
  EXPECT_EQ(header.account_status_dot->size(), QSize(6, 6));
  EXPECT_EQ(header.account_expiry->objectName(), QStringLiteral("accountExpiry"));
  // These four lie on top of identity_frame, which is the button. The attribute makes hit testing
  // pass over them, so the frame gets the click and the hover wherever the pointer is on the
  // block.
  for (QWidget* w : {static_cast<QWidget*>(header.account_avatar), static_cast<QWidget*>(header.account_email_label),
                     static_cast<QWidget*>(header.account_status_dot), static_cast<QWidget*>(header.account_expiry)}) {
    EXPECT_TRUE(w->testAttribute(Qt::WA_TransparentForMouseEvents)) << w->objectName().toStdString();
  }
  EXPECT_EQ(header.quota_caption->text(), QStringLiteral("今日额度"));
  EXPECT_EQ(header.quota_remaining_label->objectName(), QStringLiteral("quotaRemaining"));
  EXPECT_EQ(header.quota_total_label->objectName(), QStringLiteral("quotaTotal"));
  EXPECT_EQ(header.permanent_quota_caption->text(), QStringLiteral("永久额度"));
  EXPECT_EQ(header.permanent_quota_value->objectName(), QStringLiteral("permanentQuotaValue"));
  EXPECT_EQ(header.permanent_quota_value->width(), 55);
  EXPECT_EQ(header.permanent_quota_value->alignment(), Qt::AlignRight | Qt::AlignVCenter);

  struct Button {
    QPushButton* button;
    const char* name;
    QSize size;
  };
  for (const Button& b : {Button{header.subscription_button, "subscriptionButton", {88, 40}},
                          Button{header.account_button, "userCenterButton", {86, 40}},
                          Button{header.logout_button, "logoutButton", {62, 40}}}) {
    EXPECT_EQ(b.button->objectName(), QString::fromLatin1(b.name));
    // Equal minimum and maximum sizes fix the button, so the row does not move when the
    // subscription button changes between 续费订阅 and 购买订阅.
    EXPECT_EQ(b.button->minimumSize(), b.size);
    EXPECT_EQ(b.button->maximumSize(), b.size);
  }
  EXPECT_EQ(header.logout_button->text(), QStringLiteral("退出"));
  // The button has an icon and no text, so its tooltip and its accessible name have to say what it
  // does.
  EXPECT_TRUE(header.preview_button->text().isEmpty());
  EXPECT_TRUE(header.preview_button->objectName().isEmpty());
  EXPECT_EQ(prop(header.preview_button, "variant"), QStringLiteral("icon"));
  EXPECT_EQ(header.preview_button->minimumSize(), QSize(36, 40));
  EXPECT_EQ(header.preview_button->toolTip(), QStringLiteral("切换原型状态"));
  EXPECT_EQ(header.preview_button->accessibleName(), QStringLiteral("切换原型状态"));
  EXPECT_EQ(image_of(header.preview_button->icon().pixmap(16)),
            image_of(icon_pixmap(QStringLiteral("settings"), 16, QStringLiteral("#64748B"))));

  // Never placed, never shown.
  EXPECT_EQ(header.service_frame->objectName(), QStringLiteral("serviceChip"));
  EXPECT_EQ(header.service_label->objectName(), QStringLiteral("serviceText"));
  EXPECT_EQ(header.service_icon->size(), QSize(15, 15));
  EXPECT_EQ(header.account_label->objectName(), QStringLiteral("accountEmail"));
  EXPECT_EQ(header.account_label->maximumWidth(), 132);
  EXPECT_EQ(header.badge_label->objectName(), QStringLiteral("accountBadge"));
  for (QWidget* w : {static_cast<QWidget*>(header.service_frame), static_cast<QWidget*>(header.account_label),
                     static_cast<QWidget*>(header.badge_label)}) {
    // isHidden() reports the child's own flag. isVisible() would prove nothing here, as it is
    // false for each child while the header itself is not shown.
    EXPECT_TRUE(w->isHidden());
    EXPECT_EQ(outer->indexOf(w), -1);
  }
}

TEST(AccountHeaderLayout, ClusterChildrenFillItWithoutGaps) {
  AccountHeader header;
  header.resize(1400, 72);
  header.show();
  // Layout work may still be queued after show(). activate() does it now, so the positions read
  // below are the final ones.
  header.layout()->activate();
  EXPECT_EQ(header.account_cluster->size(), QSize(553, 48));
  struct Part {
    QWidget* widget;
    int x, width;
  };
  // Each part begins where the one before it ends: 0 + 247 = 247, then 248, 416 and 417, and 417 +
  // 136 = 553, the cluster width checked above. A stray spacing or margin would shift every part
  // after it.
  for (const Part& p : {Part{header.identity_frame, 0, 247}, Part{header.account_divider, 247, 1},
                        Part{header.quota_frame, 248, 168}, Part{header.permanent_quota_divider, 416, 1},
                        Part{header.permanent_quota_frame, 417, 136}}) {
    EXPECT_EQ(p.widget->x(), p.x) << p.widget->objectName().toStdString();
    EXPECT_EQ(p.widget->width(), p.width) << p.widget->objectName().toStdString();
  }
  EXPECT_EQ(header.account_divider->height(), 20);
}

TEST(AccountHeaderLayout, PutsNoMinimumSizeOnTheHeader) {
  AccountHeader header;
  // Shown before it is narrowed, so that a constraint of the layout would already be in force.
  // resize() does not go below a widget's minimum width, and the width would then stay above 400.
  header.show();
  header.resize(400, 72);
  header.layout()->activate();
  EXPECT_EQ(header.width(), 400);
  EXPECT_EQ(header.minimumWidth(), 0);
  EXPECT_GT(header.layout()->minimumSize().width(), 400);  // narrower than its own main row
}

TEST(AccountHeaderLayout, EveryClickBecomesItsRequest) {
  AccountHeader header;
  header.resize(1400, 72);
  header.show();
  header.layout()->activate();
  Counts counts;
  count_signals(header, counts);

  // Anywhere on the identity block counts, also on the children that let clicks through.
  for (QWidget* w : {static_cast<QWidget*>(header.account_avatar), static_cast<QWidget*>(header.account_email_label),
                     static_cast<QWidget*>(header.account_status_dot), static_cast<QWidget*>(header.account_expiry),
                     static_cast<QWidget*>(header.identity_frame)}) {
    // Each round compares with the count just before its own click, so one widget that misses does
    // not make the rounds after it fail too.
    const int before = counts.account;
    click_at(w, w->rect().center());
    EXPECT_EQ(counts.account, before + 1) << w->objectName().toStdString();
  }
  header.account_button->click();
  // Five clicks on the identity block and one on the button make six: both ways in raise
  // account_requested.
  EXPECT_EQ(counts.account, 6);
  header.subscription_button->click();
  header.logout_button->click();
  header.preview_button->click();
  EXPECT_EQ(counts.subscription, 1);
  EXPECT_EQ(counts.logout, 1);
  EXPECT_EQ(counts.scenario, 1);
  // Checked again because the other three buttons must not raise the account request beside their
  // own.
  EXPECT_EQ(counts.account, 6);
}

// ---- State display -----------------------------------------------------------------------

// Everything set_account writes, in one comparable list.
QStringList snapshot(const AccountHeader& h) {
  // Entries are told apart by position alone. A label therefore adds five strings and a widget
  // four, whatever their values are; an entry added only under some condition would shift all that
  // follow.
  QStringList out;
  auto label = [&](const QLabel* l) {
    out << l->text() << l->toolTip() << l->accessibleName() << l->accessibleDescription()
        << QString::number(l->isHidden());
  };
  auto widget = [&](const QWidget* w) {
    out << w->toolTip() << w->accessibleName() << w->accessibleDescription() << QString::number(w->isHidden());
  };
  for (const QLabel* l : {h.account_label, h.account_expiry, h.quota_caption, h.quota_remaining_label,
                          h.quota_total_label, h.permanent_quota_caption, h.badge_label, h.service_label}) {
    label(l);
  }
  // The elided labels give their full text here. What they show depends on the width that the
  // layout has given them so far, which is not part of the account state.
  out << h.account_email_label->full_text() << h.permanent_quota_value->full_text()
      << h.permanent_quota_value->accessibleName();
  for (const QWidget* w : {static_cast<const QWidget*>(h.identity_frame), static_cast<const QWidget*>(h.quota_frame),
                           static_cast<const QWidget*>(h.permanent_quota_frame)}) {
    widget(w);
  }
  for (const QPushButton* b : {h.subscription_button, h.account_button, h.logout_button, h.preview_button}) {
    out << b->text();
    widget(b);
  }
  out << prop(h.subscription_button, "entitlement") << prop(h.badge_label, "mode")
      << prop(h.account_status_dot, "state") << prop(h.service_frame, "mode");
  // The icon enters as a hash of its pixels. cacheKey() would not serve, since two pixmaps with
  // the same picture can have different keys. The hash uses the default seed, so equal pixels give
  // equal strings within a run.
  const QImage icon = image_of(h.service_icon->pixmap());
  out << QString::number(qHashBits(icon.constBits(), static_cast<size_t>(icon.sizeInBytes())));
  return out;
}

// Read from the model and not written out here, so the expected texts follow if the sample address
// changes.
QString demo_email() { return to_qstring(models::demo_email()); }

TEST(AccountHeaderState, NewHeaderShowsTheSubscriberSample) {
  AccountHeader header;
  const QString e = demo_email();
  // For an empty address the header writes 当前账号 in its place, and the texts built from e below
  // would fail one after another. Stopping here names the cause.
  ASSERT_FALSE(e.isEmpty());
  EXPECT_EQ(header.account_email_label->full_text(), e);
  EXPECT_EQ(header.account_label->text(), e);
  EXPECT_EQ(header.account_expiry->text(), QStringLiteral("订阅有效 · 31天0小时"));
  EXPECT_FALSE(header.account_expiry->isHidden());
  // Tooltip and accessible name are made of the same parts in the same order: who, which
  // entitlement, how long. The tooltip puts each on a line and ends with what a click does; the
  // accessible name joins them with Chinese commas and leaves that hint out.
  EXPECT_EQ(header.identity_frame->toolTip(), e + QStringLiteral("\n订阅用户\n订阅有效 · 31天0小时\n点击进入用户中心"));
  EXPECT_EQ(header.identity_frame->accessibleName(), e + QStringLiteral("，订阅用户，订阅有效 · 31天0小时"));
  EXPECT_EQ(header.quota_remaining_label->text(), QStringLiteral("88"));
  EXPECT_EQ(header.quota_total_label->text(), QStringLiteral("/ 100"));
  EXPECT_EQ(header.quota_frame->toolTip(), QStringLiteral("今日额度 88 / 100"));
  EXPECT_EQ(header.quota_frame->accessibleName(), QStringLiteral("今日额度 88 / 100"));
  EXPECT_EQ(header.quota_frame->accessibleDescription(), QStringLiteral("服务器返回的今日订阅额度"));
  EXPECT_EQ(header.quota_caption->accessibleName(), QStringLiteral("今日额度"));
  // Read out on its own, 88 or / 100 says little, so the labels are named by meaning: 88 left, at
  // most 100.
  EXPECT_EQ(header.quota_remaining_label->accessibleName(), QStringLiteral("剩余 88"));
  EXPECT_EQ(header.quota_total_label->accessibleName(), QStringLiteral("上限 100"));
  EXPECT_EQ(header.permanent_quota_value->full_text(), QStringLiteral("50"));
  EXPECT_EQ(header.permanent_quota_value->accessibleName(), QStringLiteral("剩余 50"));
  EXPECT_EQ(header.permanent_quota_frame->toolTip(), QStringLiteral("永久额度 50"));
  EXPECT_EQ(header.permanent_quota_frame->accessibleName(), QStringLiteral("永久额度 50"));
  EXPECT_EQ(header.permanent_quota_frame->accessibleDescription(),
            QStringLiteral("服务器返回的账号永久额度，不可用时显示双横线"));
  EXPECT_EQ(header.permanent_quota_caption->accessibleName(), QStringLiteral("永久额度"));
  EXPECT_EQ(header.subscription_button->text(), QStringLiteral("续费订阅"));
  EXPECT_EQ(header.subscription_button->accessibleName(), QStringLiteral("续费订阅"));
  EXPECT_EQ(header.subscription_button->toolTip(), QStringLiteral("打开 VelkoAiDownloader 续费订阅"));
  EXPECT_EQ(prop(header.subscription_button, "entitlement"), QStringLiteral("renew"));
  EXPECT_EQ(header.account_button->text(), QStringLiteral("用户中心"));
  EXPECT_EQ(header.account_button->toolTip(), QStringLiteral("打开 Velko 用户中心"));
  EXPECT_EQ(header.account_button->accessibleName(), QStringLiteral("用户中心"));
  EXPECT_EQ(header.logout_button->toolTip(), QStringLiteral("退出当前 Velko 账号"));
  EXPECT_EQ(header.logout_button->accessibleName(), QStringLiteral("退出登录"));
  EXPECT_EQ(prop(header.account_status_dot, "state"), QStringLiteral("subscriber"));
  EXPECT_EQ(prop(header.badge_label, "mode"), QStringLiteral("subscriber"));
  EXPECT_EQ(header.badge_label->text(), QStringLiteral("订阅已激活"));
  EXPECT_EQ(prop(header.service_frame, "mode"), QStringLiteral("normal"));
  EXPECT_EQ(header.service_label->text(), QStringLiteral("云端服务正常"));
  EXPECT_EQ(image_of(header.service_icon->pixmap()),
            image_of(icon_pixmap(QStringLiteral("cloud"), 15, QStringLiteral("#16A34A"))));
  EXPECT_EQ(header.account_label->toolTip(), e);
  // 1180 wide: the user centre gives way, the rest shows.
  EXPECT_FALSE(header.subscription_button->isHidden());
  EXPECT_TRUE(header.account_button->isHidden());
  EXPECT_FALSE(header.logout_button->isHidden());
  EXPECT_FALSE(header.preview_button->isHidden());
}

// One state and what the header has to show for it. identity is the text of the e-mail label and
// account_label that of the label that is never shown. dot, badge and chip are the property values
// on the status dot, the badge and the service frame.
struct StateCase {
  const char* name;
  Fields fields;
  QString identity;
  QString account_label;
  QString expiry;  // empty: hidden
  QString tooltip;
  QString accessible;
  bool renew;
  QString user_centre_tip;
  QString permanent;
  QString dot, badge, chip;
  // Serves for the user centre button as well. At this width both buttons show unless identity is
  // 登录, that is, unless there is no account to open or to leave.
  bool logout_at_1280;
};

TEST(AccountHeaderState, ShowsEveryAccountState) {
  const std::string e = "u@x.cn";
  const QString qe = QStringLiteral("u@x.cn");
  // In these cases entitlement_mode picks the entitlement word and the choice between renewing and
  // buying, so SIGNED_OUT with SUBSCRIBER still says 订阅用户 and 续费订阅. mode has more say over the
  // account: SIGNED_OUT gives 登录 even with an address set, and CLOUD_ERROR does the same when the
  // entitlement is NONE. CLOUD_ERROR also puts its own text in place of the expiry and withholds
  // the permanent figure, so 7 is shown as "--".
  const StateCase cases[] = {
      {"subscriber",
       {.email = e, .remaining = 7, .limit = 9, .permanent_remaining = 50, .expires_text = "订阅有效 · 2天"},
       qe, qe, QStringLiteral("订阅有效 · 2天"),
       qe + QStringLiteral("\n订阅用户\n订阅有效 · 2天\n点击进入用户中心"), qe + QStringLiteral("，订阅用户，订阅有效 · 2天"),
       true, QStringLiteral("打开 Velko 用户中心"), QStringLiteral("50"), QStringLiteral("subscriber"),
       QStringLiteral("subscriber"), QStringLiteral("normal"), true},
      {"signed out",
       {.mode = AccountMode::SIGNED_OUT, .entitlement_mode = EntitlementMode::NONE, .permanent_remaining = 5},
       QStringLiteral("登录"), QStringLiteral("尚未登录"), QString(), QStringLiteral("登录\n未登录\n点击登录"),
       QStringLiteral("登录，未登录"), false, QStringLiteral("登录并进入用户中心"), QStringLiteral("--"),
       QStringLiteral("free"), QStringLiteral("free"), QStringLiteral("normal"), false},
      {"signed-out mode with the subscriber entitlement",
       {.mode = AccountMode::SIGNED_OUT, .email = e, .permanent_remaining = 5, .expires_text = "x"},
       QStringLiteral("登录"), QStringLiteral("尚未登录"), QString(), QStringLiteral("登录\n订阅用户\n点击登录"),
       QStringLiteral("登录，订阅用户"), true, QStringLiteral("登录并进入用户中心"), QStringLiteral("--"),
       QStringLiteral("subscriber"), QStringLiteral("subscriber"), QStringLiteral("normal"), false},
      {"free",
       {.mode = AccountMode::FREE, .entitlement_mode = EntitlementMode::FREE, .email = e, .permanent_remaining = 3},
       qe, qe, QString(), qe + QStringLiteral("\n未订阅\n点击进入用户中心"), qe + QStringLiteral("，未订阅"), false,
       QStringLiteral("打开 Velko 用户中心"), QStringLiteral("3"), QStringLiteral("free"), QStringLiteral("free"),
       QStringLiteral("normal"), true},
      {"exhausted subscriber",
       {.mode = AccountMode::EXHAUSTED, .email = e, .limit = 100, .permanent_remaining = 0, .expires_text = "t"},
       qe, qe, QStringLiteral("t"), qe + QStringLiteral("\n订阅用户\nt\n点击进入用户中心"),
       qe + QStringLiteral("，订阅用户，t"), true, QStringLiteral("打开 Velko 用户中心"), QStringLiteral("0"),
       QStringLiteral("subscriber"), QStringLiteral("error"), QStringLiteral("normal"), true},
      {"cloud error without an account",
       {.mode = AccountMode::CLOUD_ERROR, .entitlement_mode = EntitlementMode::NONE, .email = e},
       QStringLiteral("登录"), QStringLiteral("账号状态暂不可用"), QStringLiteral("云端状态暂不可用"),
       QStringLiteral("登录\n未登录\n云端状态暂不可用\n点击登录"), QStringLiteral("登录，未登录，云端状态暂不可用"), false,
       QStringLiteral("登录并进入用户中心"), QStringLiteral("--"), QStringLiteral("error"), QStringLiteral("error"),
       QStringLiteral("error"), false},
      {"cloud error of a subscriber",
       {.mode = AccountMode::CLOUD_ERROR, .email = e, .permanent_remaining = 7, .expires_text = "t"},
       qe, QStringLiteral("账号状态暂不可用"), QStringLiteral("云端状态暂不可用"),
       qe + QStringLiteral("\n订阅用户\n云端状态暂不可用\n点击进入用户中心"),
       qe + QStringLiteral("，订阅用户，云端状态暂不可用"), true, QStringLiteral("打开 Velko 用户中心"),
       QStringLiteral("--"), QStringLiteral("error"), QStringLiteral("error"), QStringLiteral("error"), true},
      {"signed in without an e-mail",
       {.mode = AccountMode::SUBSCRIBER, .permanent_remaining = std::nullopt},
       QStringLiteral("当前账号"), QStringLiteral("当前账号"), QString(),
       QStringLiteral("当前账号\n订阅用户\n点击进入用户中心"), QStringLiteral("当前账号，订阅用户"), true,
       QStringLiteral("打开 Velko 用户中心"), QStringLiteral("--"), QStringLiteral("subscriber"),
       QStringLiteral("subscriber"), QStringLiteral("normal"), true},
  };
  for (const StateCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new header for each case, so that no value is left over from the case before.
    // EachStateIsShownTheSameWhateverCameBefore covers what happens when states follow each other.
    AccountHeader header;
    // At 1280 each button has the width it needs, so one that is hidden here is hidden because of
    // the state. The header is never shown and has had no resize event, so set_account() has to
    // take the new width into account itself.
    header.resize(1280, 72);
    header.set_account(state(c.fields));
    EXPECT_EQ(header.account_email_label->full_text(), c.identity);
    EXPECT_EQ(header.account_label->text(), c.account_label);
    EXPECT_EQ(header.account_label->toolTip(), c.account_label);
    EXPECT_EQ(header.account_expiry->text(), c.expiry);
    EXPECT_EQ(header.account_expiry->isHidden(), c.expiry.isEmpty());
    EXPECT_EQ(header.identity_frame->toolTip(), c.tooltip);
    EXPECT_EQ(header.identity_frame->accessibleName(), c.accessible);
    const QString action = c.renew ? QStringLiteral("续费订阅") : QStringLiteral("购买订阅");
    EXPECT_EQ(header.subscription_button->text(), action);
    EXPECT_EQ(header.subscription_button->accessibleName(), action);
    EXPECT_EQ(header.subscription_button->toolTip(), QStringLiteral("打开 VelkoAiDownloader ") + action);
    EXPECT_EQ(prop(header.subscription_button, "entitlement"), c.renew ? QStringLiteral("renew") : QStringLiteral("purchase"));
    EXPECT_EQ(header.account_button->toolTip(), c.user_centre_tip);
    EXPECT_EQ(header.permanent_quota_value->full_text(), c.permanent);
    EXPECT_EQ(header.permanent_quota_frame->toolTip(), QStringLiteral("永久额度 ") + c.permanent);
    // "--" is a sign for the eye; the accessible name says in words that the figure is not
    // available.
    EXPECT_EQ(header.permanent_quota_value->accessibleName(),
              c.permanent == QStringLiteral("--") ? QStringLiteral("永久额度不可用") : QStringLiteral("剩余 ") + c.permanent);
    // The dot turns to error for a cloud error only, the badge for a used-up quota too. The
    // exhausted subscriber therefore has the dot value subscriber beside the badge value error.
    EXPECT_EQ(prop(header.account_status_dot, "state"), c.dot);
    EXPECT_EQ(prop(header.badge_label, "mode"), c.badge);
    EXPECT_EQ(prop(header.service_frame, "mode"), c.chip);
    // The icon colour has no column of its own, as it goes with the chip: one colour for error and
    // the other for normal.
    const QString cloud = c.chip == QStringLiteral("error") ? QStringLiteral("#DC2626") : QStringLiteral("#16A34A");
    EXPECT_EQ(image_of(header.service_icon->pixmap()), image_of(icon_pixmap(QStringLiteral("cloud"), 15, cloud)));
    EXPECT_EQ(header.logout_button->isHidden(), !c.logout_at_1280);
    EXPECT_EQ(header.account_button->isHidden(), !c.logout_at_1280);
    // These three stay hidden in each state although their texts and properties are kept current,
    // so reading them directly is the only way to check them.
    EXPECT_TRUE(header.service_frame->isHidden());
    EXPECT_TRUE(header.account_label->isHidden());
    EXPECT_TRUE(header.badge_label->isHidden());
  }
}

TEST(AccountHeaderState, NamedStatesOfTheDomain) {
  AccountHeader header;
  header.resize(1280, 72);
  header.set_account(AccountState::signed_out());
  // visible_text() joins the texts on show with single spaces. When signed out there is no expiry
  // text, and 用户中心 and 退出 are missing although the header is wide enough for both.
  EXPECT_EQ(header.visible_text(), QStringLiteral("登录 今日额度 0 / 0 永久额度 -- 购买订阅"));
  EXPECT_EQ(header.badge_label->text(), QStringLiteral("未登录"));
  EXPECT_EQ(header.service_label->text(), QStringLiteral("登录后可同步订阅权益"));
  // These widths lie at and around the limits at which buttons come and go. The state outranks the
  // width: while signed out, no width brings these two back.
  for (int width : {1179, 1180, 1280, 1400}) {
    header.resize(width, 72);
    EXPECT_TRUE(header.logout_button->isHidden()) << width;
    EXPECT_TRUE(header.account_button->isHidden()) << width;
  }

  header.set_account(AccountState::cloud_error());
  EXPECT_EQ(header.service_label->text(), QStringLiteral("云端暂时繁忙"));
  EXPECT_EQ(header.badge_label->text(), QStringLiteral("云端连接异常"));

  header.resize(1280, 72);
  header.set_account(AccountState::subscriber_exhausted());
  EXPECT_EQ(header.permanent_quota_value->full_text(), QStringLiteral("0"));
  EXPECT_EQ(header.permanent_quota_value->accessibleName(), QStringLiteral("剩余 0"));
  EXPECT_EQ(prop(header.badge_label, "mode"), QStringLiteral("error"));
  EXPECT_EQ(prop(header.account_status_dot, "state"), QStringLiteral("subscriber"));
  // Signed in and 1280 wide, the header has its expiry text after the address again and both
  // buttons at the end. A used-up quota reads 0 / 100 and takes nothing else away.
  EXPECT_EQ(header.visible_text(), demo_email() + QStringLiteral(" 订阅有效 · 31天0小时 今日额度 0 / 100 永久额度 0 "
                                                                 "续费订阅 用户中心 退出"));
}

TEST(AccountHeaderState, FiguresAndServiceTextsAreShownAsGiven) {
  AccountHeader header;
  // Figures are neither clamped nor grouped: -5 is not raised to 0, and 12345 gets no separator.
  // The tooltip and the accessible names repeat the same digits.
  header.set_account(state({.email = "a@b.cn", .remaining = -5, .limit = 12345, .permanent_remaining = -2}));
  EXPECT_EQ(header.quota_remaining_label->text(), QStringLiteral("-5"));
  EXPECT_EQ(header.quota_total_label->text(), QStringLiteral("/ 12345"));
  EXPECT_EQ(header.quota_frame->toolTip(), QStringLiteral("今日额度 -5 / 12345"));
  EXPECT_EQ(header.quota_total_label->accessibleName(), QStringLiteral("上限 12345"));
  EXPECT_EQ(header.permanent_quota_value->full_text(), QStringLiteral("-2"));

  // The prefix is removed together with the space after it, and wherever it occurs: this text
  // loses it twice and keeps a single space between the two words. A text without it, as in the
  // next call, passes unchanged.
  header.set_account(state({.service_text = "Velko AI 维护中 Velko AI 稍后"}));
  EXPECT_EQ(header.service_label->text(), QStringLiteral("维护中 稍后"));
  header.set_account(state({.service_text = "云端正常"}));
  EXPECT_EQ(header.service_label->text(), QStringLiteral("云端正常"));
}

TEST(AccountHeaderState, ServiceTextsAreNeverReadAsMarkup) {
  AccountHeader header;
  header.resize(1280, 72);
  header.set_account(state({.email = "<b>x</b>@a.cn", .expires_text = "<i>t</i>", .badge_text = "<u>b</u>",
                            .service_text = "<s>s</s>"}));
  EXPECT_EQ(header.account_email_label->full_text(), QStringLiteral("<b>x</b>@a.cn"));
  EXPECT_EQ(header.account_email_label->text(), QStringLiteral("<b>x</b>@a.cn"));
  for (const QLabel* l : std::initializer_list<const QLabel*>{header.account_email_label, header.account_expiry,
                                                              header.account_label, header.badge_label,
                                                              header.service_label}) {
    // In its default AutoText format a QLabel takes a string such as <b>x</b> for rich text and
    // hides the tags. The format therefore has to be set on each label that receives text from the
    // service.
    EXPECT_EQ(l->textFormat(), Qt::PlainText) << l->objectName().toStdString();
  }
  // The raw tooltip stays as given; it is drawn escaped.
  EXPECT_TRUE(header.identity_frame->toolTip().startsWith(QStringLiteral("<b>x</b>@a.cn\n")));
  header.show();
  // The event goes straight to each widget. A real hover would never reach the e-mail label, which
  // lets the mouse through to the frame behind it, yet the label has a tooltip of its own that has
  // to be escaped as well.
  for (QWidget* w : {static_cast<QWidget*>(header.identity_frame), static_cast<QWidget*>(header.account_email_label)}) {
    const QPoint at = w->rect().center();
    QHelpEvent help(QEvent::ToolTip, at, w->mapToGlobal(at));
    QApplication::sendEvent(w, &help);
    EXPECT_EQ(QToolTip::text(), plain_tooltip_html(w->toolTip())) << w->objectName().toStdString();
    // The comparison above would also hold if plain_tooltip_html() returned its input unchanged.
    // This one shows that the angle brackets were really replaced.
    EXPECT_TRUE(QToolTip::text().contains(QStringLiteral("&lt;b&gt;x&lt;/b&gt;")));
    QToolTip::hideText();
  }
}

TEST(AccountHeaderState, ButtonsGiveWayAsTheHeaderNarrows) {
  struct Row {
    int width;
    bool subscription, user_centre, logout, scenario;
  };
  // The widths stand on both sides of two limits. From 1280 to 1279 the user centre button goes;
  // from 1180 to 1179 the other three go together.
  const Row rows[] = {
      {1600, true, true, true, true}, {1280, true, true, true, true},     {1279, true, false, true, true},
      {1180, true, false, true, true}, {1179, false, false, false, false}, {600, false, false, false, false},
  };
  AccountHeader header;
  header.set_account(state({.email = "a@b.cn"}));
  // A shown header gets its resize event at once. The account is not set again in the loop, so it
  // is the resize alone that has to show and hide the buttons.
  header.show();
  for (const Row& r : rows) {
    header.resize(r.width, 72);
    EXPECT_EQ(!header.subscription_button->isHidden(), r.subscription) << r.width;
    EXPECT_EQ(!header.account_button->isHidden(), r.user_centre) << r.width;
    EXPECT_EQ(!header.logout_button->isHidden(), r.logout) << r.width;
    EXPECT_EQ(!header.preview_button->isHidden(), r.scenario) << r.width;
    // The identity block, both quota blocks and the link bar do not give way, not even at 600
    // pixels.
    EXPECT_FALSE(header.identity_frame->isHidden());
    EXPECT_FALSE(header.quota_frame->isHidden());
    EXPECT_FALSE(header.permanent_quota_frame->isHidden());
    EXPECT_FALSE(header.legal_link_bar->isHidden());
  }

  // The preview button needs both permission and width. Once it is switched off, 1600 pixels do
  // not bring it back; switching it on at 1180 shows it right away, without another resize.
  header.set_preview_available(false);
  for (int width : {1180, 1280, 1600}) {
    header.resize(width, 72);
    EXPECT_TRUE(header.preview_button->isHidden()) << width;
  }
  header.resize(1180, 72);
  header.set_preview_available(true);
  EXPECT_FALSE(header.preview_button->isHidden());
  // The preview choice survives a new account, and a new account survives a resize.
  header.set_preview_available(false);
  header.set_account(AccountState::subscriber());
  EXPECT_TRUE(header.preview_button->isHidden());
}

TEST(AccountHeaderState, EachStateIsShownTheSameWhateverCameBefore) {
  const AccountState states[] = {
      AccountState::subscriber(), AccountState::signed_out(), AccountState::cloud_error(),
      AccountState::subscriber_exhausted(),
      state({.mode = AccountMode::FREE, .entitlement_mode = EntitlementMode::FREE, .email = "f@x.cn",
             .permanent_remaining = 2}),
  };
  // Every state follows every state, itself included, which makes 5 x 5 = 25 pairs. If
  // set_account() left some field alone for one state, the value of the state before would remain
  // there and the snapshot would differ from that of the fresh header.
  for (const AccountState& target : states) {
    AccountHeader fresh;
    fresh.resize(1280, 72);
    fresh.set_account(target);
    const QStringList expected = snapshot(fresh);
    for (const AccountState& before : states) {
      AccountHeader header;
      // The same width as the fresh header, because the snapshot includes the hidden flags of the
      // buttons, and those depend on it.
      header.resize(1280, 72);
      header.set_account(before);
      header.set_account(target);
      EXPECT_EQ(snapshot(header), expected);
      // Setting the state it already has must leave the header as it is, also when set_account()
      // finds nothing to update.
      header.set_account(target);
      EXPECT_EQ(snapshot(header), expected);
    }
  }
}

// Counts the polish calls the widgets it is set on receive.
class PolishCounter : public QProxyStyle {
 public:
  using QProxyStyle::polish;
  // Overriding one overload hides the others of the same name, hence the using declaration above.
  // The call to the base class keeps the normal polishing, so counting does not change how the
  // widgets look.
  void polish(QWidget* widget) override {
    ++polished[widget];
    QProxyStyle::polish(widget);
  }
  // Keyed by address, without owning the widgets. Looking up a widget that was never polished
  // inserts it with a count of 0, which is what the test compares with.
  std::map<const QWidget*, int> polished;
};

// Re-polishing and painting the cloud icon again cost more than the rest of a header update:
// only a property or a service state that really changes pays for them.
TEST(AccountHeaderState, RepolishesAndRepaintsOnlyWhatChanged) {
  // Each variant is a copy of this state with only the fields of its case altered, so whatever the
  // header does again can be put down to those fields.
  const AccountState shown = AccountState::subscriber(88, 100, 50);
  AccountState fewer = shown;
  fewer.remaining = 87;
  fewer.permanent_remaining = 49;
  AccountState exhausted = shown;
  exhausted.mode = AccountMode::EXHAUSTED;
  AccountState free_account = shown;
  free_account.entitlement_mode = EntitlementMode::FREE;
  free_account.mode = AccountMode::FREE;
  AccountState cloud_error = shown;
  cloud_error.mode = AccountMode::CLOUD_ERROR;
  struct Case {
    const char* name;
    AccountState next;
    // Polished once: the subscription button, the badge, the status dot, the service chip.
    bool subscription, badge, dot, service;
    bool icon_repainted;
  };
  // The button follows the entitlement, so it stays untouched when the quota runs out or the cloud
  // fails, and changes for the free account only. The badge moves in all three of the last cases.
  // The dot ignores the used-up quota, and only the cloud error reaches the service chip and its
  // icon.
  const Case cases[] = {
      {"the same state", shown, false, false, false, false, false},
      {"new figures only", fewer, false, false, false, false, false},
      {"exhausted", exhausted, false, true, false, false, false},
      {"a free account", free_account, true, true, true, false, false},
      {"a cloud error", cloud_error, false, true, true, true, true},
  };
  for (const Case& c : cases) {
    // setStyle() does not take ownership. The style is declared before the header so that it is
    // destroyed after it, and the widgets are taken off it at the end of each round.
    PolishCounter style;
    AccountHeader header;
    header.resize(1280, 72);
    header.set_account(shown);
    QWidget* watched[] = {header.subscription_button, header.badge_label, header.account_status_dot,
                          header.service_frame};
    for (QWidget* w : watched) w->setStyle(&style);
    // Putting the style on can polish the widgets too. Clearing here leaves only the calls that
    // the next set_account() causes.
    style.polished.clear();
    // The key changes when another pixmap is set, even one with the same pixels. It therefore
    // shows whether the icon was drawn again, which a comparison of the pictures could not.
    const qint64 icon = header.service_icon->pixmap().cacheKey();

    header.set_account(c.next);
    // In the order of watched, since the loop pairs the two arrays by index. The count has to be
    // exactly 1 for a change, so polishing a widget twice for one update fails as well.
    const bool expected[] = {c.subscription, c.badge, c.dot, c.service};
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(style.polished[watched[i]], expected[i] ? 1 : 0) << c.name << ": " << i;
    }
    EXPECT_EQ(header.service_icon->pixmap().cacheKey() != icon, c.icon_repainted) << c.name;
    // And what is shown is what a new header shows for the state.
    AccountHeader fresh;
    fresh.resize(1280, 72);
    fresh.set_account(c.next);
    EXPECT_EQ(snapshot(header), snapshot(fresh)) << c.name;
    for (QWidget* w : watched) w->setStyle(nullptr);
  }
}

TEST(AccountHeaderState, LeavesTheEnabledStateToTheWindow) {
  AccountHeader header;
  header.resize(1280, 72);
  QPushButton* controls[] = {header.identity_frame, header.account_button, header.subscription_button,
                             header.logout_button};
  // Disabled first, then taken through a signed-in and a signed-out state. If set_account()
  // enabled a button for either of them, the check below would find it enabled.
  for (QPushButton* b : controls) b->setEnabled(false);
  header.set_account(state({.email = "a@b.cn"}));
  header.set_account(AccountState::signed_out());
  for (QPushButton* b : controls) EXPECT_FALSE(b->isEnabled()) << b->objectName().toStdString();

  Counts counts;
  count_signals(header, counts);
  // click() does nothing on a disabled button, so no request may go out. The preview button is not
  // among the controls, which is why its count is left out of the sum.
  for (QPushButton* b : controls) b->click();
  EXPECT_EQ(counts.account + counts.subscription + counts.logout, 0);
}

}  // namespace
}  // namespace velko::ui
