/*
 * Builds the header strip once, then keeps its texts, style properties and button visibility in
 * step with the latest account state. set_account derives the account wording from one state and
 * remembers it, so an equal state is not worked through again. Button visibility also depends on
 * width, so set_account, set_preview_available and the resize handler all end in the same width
 * rules, which read the stored sign-in and preview flags. Text that may not fit goes through a
 * label that keeps the full string and displays a copy elided in the middle.
 */
#include "app/ui/widgets/account_header.h"

#include "app/models/account_state.h"
#include "app/theme/theme.h"
#include "app/ui/icons.h"
#include "app/ui/qt_text.h"
#include "app/ui/widget_support.h"
#include "app/ui/widgets/legal_link_bar.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QIcon>
#include <QPushButton>
#include <QResizeEvent>
#include <QStringList>
#include <QVBoxLayout>

#include <algorithm>

namespace velko::ui {

using domain::EntitlementMode;
using models::AccountMode;
using models::AccountState;

namespace {

const QString CURRENT_ACCOUNT = QStringLiteral("当前账号");
// Serves both as display text and as the marker for an unavailable permanent quota: set_account
// compares against it to choose the accessible name.
const QString NO_PERMANENT_QUOTA = QStringLiteral("--");

QLabel* make_label(const QString& text, const QString& object_name, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  if (!object_name.isEmpty()) label->setObjectName(object_name);
  return label;
}

QFrame* make_divider(const QString& object_name, QWidget* parent) {
  auto* divider = new QFrame(parent);
  divider->setObjectName(object_name);
  divider->setFixedSize(1, 20);
  return divider;
}

// The size is fixed, so a later text change, as set_account makes on the subscription button,
// cannot shift the buttons beside it.
QPushButton* make_button(const QString& text, const QString& object_name, QSize size, QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  button->setObjectName(object_name);
  button->setFixedSize(size);
  return button;
}

}  // namespace

ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent) {
  // The full text may come from the service: never let it be read as markup.
  setTextFormat(Qt::PlainText);
  show_tooltip_as_plain_text(this);
}

void ElidedLabel::set_full_text(const QString& text) {
  _full_text = text;
  setToolTip(text);
  _elide();
}

// QLabel::text() returns the shortened copy, so code that needs the real value, such as
// visible_text, has to call this.
QString ElidedLabel::full_text() const { return _full_text; }

// Elides again from _full_text rather than from the displayed text, so characters dropped while
// the label was narrow return when it widens.
void ElidedLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  _elide();
}

void ElidedLabel::_elide() {
  const int available = std::max(1, contentsRect().width());
  // Calls QLabel::setText and not set_full_text, so the shortened copy never replaces _full_text.
  // Text that fits the width comes back from elidedText unchanged.
  QLabel::setText(fontMetrics().elidedText(_full_text, Qt::ElideMiddle, available));
}

// The order matters: set_account writes through pointers that are null until _build has run.
// _shown is still empty here, so this first call runs in full and replaces the placeholder texts.
AccountHeader::AccountHeader(QWidget* parent) : QFrame(parent) {
  _build();
  set_account(AccountState::subscriber());
}

void AccountHeader::_build() {
  setObjectName(QStringLiteral("appHeader"));
  setFixedHeight(72);
  // Gives width() a value before any layout has run. 1180 equals COMPACT_WIDTH and the test
  // against it is a strict less-than, so the first set_account treats the header as medium, not
  // compact.
  resize(1180, 72);

  auto* outer = new QVBoxLayout(this);
  outer->setSizeConstraint(QLayout::SetNoConstraint);
  outer->setContentsMargins(16, 0, 12, 0);
  outer->setSpacing(0);

  // Created without a parent; addWidget reparents it to the header, which then owns it.
  legal_link_bar = new LegalLinkBar;
  legal_link_bar->setFixedHeight(18);
  outer->addWidget(legal_link_bar, 0, Qt::AlignRight | Qt::AlignTop);

  auto* root = new QHBoxLayout;
  // Of the 72 pixels of height, the link bar takes 18 and this bottom margin 2, which leaves 52
  // for a row whose tallest fixed part, the cluster, needs 48.
  root->setContentsMargins(0, 0, 0, 2);
  root->setSpacing(10);
  outer->addLayout(root, 1);

  mark = new QLabel(this);
  mark->setFixedSize(34, 34);
  mark->setAlignment(Qt::AlignCenter);
  show_icon(mark, QStringLiteral("brand"), 30, QString::fromLatin1(VELKO_BLUE), QString::fromLatin1(VELKO_ORANGE));
  root->addWidget(mark, 0, Qt::AlignVCenter);

  auto* brand_column = new QVBoxLayout;
  brand_column->setSpacing(1);
  // Stretch 1 here against 0 for the right-hand row sends surplus width to the brand column.
  root->addLayout(brand_column, 1);
  auto* brand_row = new QHBoxLayout;
  brand_row->setSpacing(0);
  brand = make_label(QStringLiteral("Velko"), QStringLiteral("brandName"), this);
  brand_ai = make_label(QStringLiteral("Ai"), QStringLiteral("brandAi"), this);
  brand_tail = make_label(QStringLiteral("Downloader"), QStringLiteral("brandName"), this);
  brand_row->addWidget(brand);
  brand_row->addWidget(brand_ai);
  brand_row->addWidget(brand_tail);
  brand_row->addStretch();
  brand_column->addLayout(brand_row);
  subtitle = make_label(QStringLiteral("AI视频素材智能获取工具 · 批量原画优先"), QStringLiteral("brandSubtitle"), this);
  brand_column->addWidget(subtitle);

  auto* right = new QHBoxLayout;
  right->setSpacing(7);
  right->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  root->addLayout(right, 0);

  account_cluster = new QFrame(this);
  account_cluster->setObjectName(QStringLiteral("accountStatusCluster"));
  account_cluster->setProperty("variant", QStringLiteral("member"));
  // The width is the exact sum of the parts, as there are no margins or spacing: 247 for identity,
  // 1 for a divider, 168 for today's quota, 1 for the second divider and 136 for the permanent
  // quota make 553. If one part changes, this number has to follow.
  account_cluster->setFixedSize(553, 48);
  account_cluster->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  auto* cluster_layout = new QHBoxLayout(account_cluster);
  cluster_layout->setContentsMargins(0, 0, 0, 0);
  cluster_layout->setSpacing(0);

  identity_frame = new QPushButton(account_cluster);
  identity_frame->setObjectName(QStringLiteral("identityBlock"));
  identity_frame->setFixedSize(247, 48);
  identity_frame->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  show_tooltip_as_plain_text(identity_frame);
  auto* identity_layout = new QHBoxLayout(identity_frame);
  identity_layout->setContentsMargins(8, 0, 8, 0);
  identity_layout->setSpacing(9);

  account_avatar = make_label(QString(), QStringLiteral("accountAvatar"), identity_frame);
  account_avatar->setFixedSize(28, 28);
  account_avatar->setAlignment(Qt::AlignCenter);
  show_icon(account_avatar, QStringLiteral("user"), 14, COLORS["brand"]);
  // Mouse events pass through to the button, so pressing the avatar acts on the identity block.
  // The other labels in the block are set the same way.
  account_avatar->setAttribute(Qt::WA_TransparentForMouseEvents);
  identity_layout->addWidget(account_avatar, 0, Qt::AlignVCenter);

  auto* identity_meta = new QVBoxLayout;
  // 7 above, two lines of 17 and 7 below add up to the block's 48 pixels, so neither line can grow
  // without taking from the margins.
  identity_meta->setContentsMargins(0, 7, 0, 7);
  identity_meta->setSpacing(0);
  identity_layout->addLayout(identity_meta, 1);

  account_email_label = new ElidedLabel(identity_frame);
  account_email_label->setObjectName(QStringLiteral("accountIdentity"));
  // Margins of 8 on both sides, the 28-pixel avatar and a spacing of 9 leave 247 - 16 - 28 - 9 =
  // 194 pixels for this column, inside the range of 112 to 200. Longer addresses are elided.
  account_email_label->setMinimumWidth(112);
  account_email_label->setMaximumWidth(200);
  account_email_label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  account_email_label->setFixedHeight(17);
  account_email_label->setAttribute(Qt::WA_TransparentForMouseEvents);
  identity_meta->addWidget(account_email_label);

  account_status_row = new QFrame(identity_frame);
  account_status_row->setObjectName(QStringLiteral("accountStatusRow"));
  account_status_row->setFixedHeight(17);
  auto* status_row = new QHBoxLayout(account_status_row);
  status_row->setContentsMargins(0, 0, 0, 0);
  status_row->setSpacing(5);
  account_status_dot = make_label(QString(), QStringLiteral("accountStatusDot"), account_status_row);
  account_status_dot->setFixedSize(6, 6);
  account_status_dot->setAttribute(Qt::WA_TransparentForMouseEvents);
  status_row->addWidget(account_status_dot, 0, Qt::AlignVCenter);
  account_expiry = make_label(QString(), QStringLiteral("accountExpiry"), account_status_row);
  account_expiry->setTextFormat(Qt::PlainText);
  account_expiry->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  account_expiry->setAttribute(Qt::WA_TransparentForMouseEvents);
  // Stays hidden until set_account has text for it; a hidden widget takes no room in the row.
  account_expiry->hide();
  status_row->addWidget(account_expiry);
  status_row->addStretch();
  identity_meta->addWidget(account_status_row);
  cluster_layout->addWidget(identity_frame);

  account_divider = make_divider(QStringLiteral("accountDivider"), account_cluster);
  cluster_layout->addWidget(account_divider, 0, Qt::AlignVCenter);

  quota_frame = new QFrame(account_cluster);
  quota_frame->setObjectName(QStringLiteral("quotaBlock"));
  quota_frame->setFixedSize(168, 48);
  quota_frame->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  auto* quota_layout = new QHBoxLayout(quota_frame);
  quota_layout->setContentsMargins(8, 0, 8, 0);
  quota_layout->setSpacing(4);
  quota_caption = make_label(QStringLiteral("今日额度"), QStringLiteral("quotaCaption"), quota_frame);
  quota_caption->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  quota_remaining_label = make_label(QStringLiteral("0"), QStringLiteral("quotaRemaining"), quota_frame);
  quota_total_label = make_label(QStringLiteral("/ 100"), QStringLiteral("quotaTotal"), quota_frame);
  quota_layout->addWidget(quota_caption);
  quota_layout->addStretch(1);
  quota_layout->addWidget(quota_remaining_label);
  quota_layout->addWidget(quota_total_label);
  cluster_layout->addWidget(quota_frame);

  permanent_quota_divider = make_divider(QStringLiteral("permanentQuotaDivider"), account_cluster);
  cluster_layout->addWidget(permanent_quota_divider, 0, Qt::AlignVCenter);

  permanent_quota_frame = new QFrame(account_cluster);
  permanent_quota_frame->setObjectName(QStringLiteral("permanentQuotaBlock"));
  permanent_quota_frame->setFixedSize(136, 48);
  permanent_quota_frame->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  auto* permanent_quota_layout = new QHBoxLayout(permanent_quota_frame);
  permanent_quota_layout->setContentsMargins(8, 0, 8, 0);
  permanent_quota_layout->setSpacing(4);
  permanent_quota_caption =
      make_label(QStringLiteral("永久额度"), QStringLiteral("permanentQuotaCaption"), permanent_quota_frame);
  permanent_quota_caption->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  permanent_quota_value = new ElidedLabel(permanent_quota_frame);
  permanent_quota_value->setObjectName(QStringLiteral("permanentQuotaValue"));
  // A long figure is elided at this width, while full_text and the tooltip still give every digit.
  permanent_quota_value->setFixedWidth(55);
  permanent_quota_value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  permanent_quota_value->set_full_text(NO_PERMANENT_QUOTA);
  permanent_quota_layout->addWidget(permanent_quota_caption);
  permanent_quota_layout->addStretch(1);
  permanent_quota_layout->addWidget(permanent_quota_value);
  cluster_layout->addWidget(permanent_quota_frame);
  right->addWidget(account_cluster);

  subscription_button = make_button(QStringLiteral("购买订阅"), QStringLiteral("subscriptionButton"), {88, 40}, this);
  account_button = make_button(QStringLiteral("用户中心"), QStringLiteral("userCenterButton"), {86, 40}, this);
  logout_button = make_button(QStringLiteral("退出"), QStringLiteral("logoutButton"), {62, 40}, this);
  preview_button = new QPushButton(this);
  preview_button->setProperty("variant", QStringLiteral("icon"));
  preview_button->setFixedSize(36, 40);
  preview_button->setIcon(painted_icon(QStringLiteral("settings"), 16, COLORS["muted"]));
  preview_button->setToolTip(QStringLiteral("切换原型状态"));
  preview_button->setAccessibleName(QStringLiteral("切换原型状态"));
  right->addWidget(subscription_button);
  right->addWidget(account_button);
  right->addWidget(logout_button);
  right->addWidget(preview_button);

  // Built but never placed: hidden children, so they live exactly as long as the header.
  service_frame = new QFrame(this);
  service_frame->setObjectName(QStringLiteral("serviceChip"));
  auto* service_layout = new QHBoxLayout(service_frame);
  service_layout->setContentsMargins(8, 4, 8, 4);
  service_layout->setSpacing(5);
  service_icon = new QLabel(service_frame);
  service_icon->setFixedSize(15, 15);
  service_label = make_label(QStringLiteral("云服务正常"), QStringLiteral("serviceText"), service_frame);
  service_label->setTextFormat(Qt::PlainText);
  service_layout->addWidget(service_icon);
  service_layout->addWidget(service_label);
  // Needed although the frame is in no layout: Qt shows a child together with its parent unless it
  // was hidden explicitly.
  service_frame->hide();

  account_label = make_label(QStringLiteral("未登录"), QStringLiteral("accountEmail"), this);
  account_label->setTextFormat(Qt::PlainText);
  account_label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  account_label->setMaximumWidth(132);
  show_tooltip_as_plain_text(account_label);
  account_label->hide();

  badge_label = make_label(QStringLiteral("订阅已激活"), QStringLiteral("accountBadge"), this);
  badge_label->setTextFormat(Qt::PlainText);
  badge_label->hide();

  // The identity block and the user-centre button raise the same signal, signed in or not, so the
  // receiver has to tell logging in from opening the centre. The block has no width rule, so the
  // request stays reachable when the button is hidden.
  connect(identity_frame, &QPushButton::clicked, this, [this] { emit account_requested(); });
  connect(account_button, &QPushButton::clicked, this, [this] { emit account_requested(); });
  connect(subscription_button, &QPushButton::clicked, this, [this] { emit subscription_requested(); });
  connect(logout_button, &QPushButton::clicked, this, [this] { emit logout_requested(); });
  connect(preview_button, &QPushButton::clicked, this, [this] { emit scenario_requested(); });
}

// Later steps read back texts that earlier ones set, such as the expiry line and the quota labels,
// so moving a step can put stale text into tooltips or accessible names.
void AccountHeader::set_account(const AccountState& account) {
  // What depends on the state alone is already on screen for an equal state (the width rules
  // also follow the width); each step below also leaves alone what it would not change, so a
  // quota update touches only its figures.
  if (_shown && *_shown == account) {
    _update_responsive_visibility();
    return;
  }
  const AccountMode mode = account.mode;
  const EntitlementMode entitlement = account.entitlement_mode;
  // Both conditions must hold. CLOUD_ERROR with FREE therefore still counts as signed in and keeps
  // its logout button, while an entitlement other than these two counts as signed out whatever the
  // mode.
  const bool signed_in = mode != AccountMode::SIGNED_OUT &&
                         (entitlement == EntitlementMode::SUBSCRIBER || entitlement == EntitlementMode::FREE);
  const bool subscriber_entitlement = entitlement == EntitlementMode::SUBSCRIBER;
  const bool cloud_error = mode == AccountMode::CLOUD_ERROR;
  const QString email = to_qstring(account.email);
  const QString shown_email = email.isEmpty() ? CURRENT_ACCOUNT : email;

  // Identity lines.
  if (cloud_error) {
    // Tested before sign-in because a cloud error can coincide with a signed-in account. The
    // identity line then still shows the address, while these two texts report the status as
    // unavailable.
    set_text(account_label, QStringLiteral("账号状态暂不可用"));
    set_text(account_expiry, QStringLiteral("云端状态暂不可用"));
  } else if (!signed_in) {
    set_text(account_label, QStringLiteral("尚未登录"));
    set_text(account_expiry, QString());
  } else {
    set_text(account_label, shown_email);
    set_text(account_expiry, to_qstring(account.expires_text));
  }
  account_expiry->setVisible(!account_expiry->text().isEmpty());

  const QString identity = signed_in ? shown_email : QStringLiteral("登录");
  account_email_label->set_full_text(identity);

  QString entitlement_text;
  if (subscriber_entitlement) {
    entitlement_text = QStringLiteral("订阅用户");
  } else if (!signed_in) {
    entitlement_text = QStringLiteral("未登录");
  } else {
    entitlement_text = QStringLiteral("未订阅");
  }
  // Collected once so that the tooltip and the accessible name agree. A free account without an
  // expiry text gives two entries, the address and 未订阅. The tooltip puts them on separate lines
  // and adds a click hint; the accessible name joins them with commas and omits the hint.
  QStringList details{identity, entitlement_text};
  if (!account_expiry->text().isEmpty()) details << account_expiry->text();
  set_tooltip(identity_frame, details.join(QLatin1Char('\n')) + QLatin1Char('\n') +
                                  (signed_in ? QStringLiteral("点击进入用户中心") : QStringLiteral("点击登录")));
  set_accessible_name(identity_frame, details.join(QStringLiteral("，")));

  // Entitlement alone decides, so a subscriber in EXHAUSTED or CLOUD_ERROR mode is still offered
  // renewal.
  const QString action = subscriber_entitlement ? QStringLiteral("续费订阅") : QStringLiteral("购买订阅");
  if (subscription_button->text() != action) subscription_button->setText(action);
  set_accessible_name(subscription_button, action);
  set_tooltip(subscription_button, QStringLiteral("打开 VelkoAiDownloader ") + action);
  set_style_property(subscription_button, "entitlement",
                     subscriber_entitlement ? QStringLiteral("renew") : QStringLiteral("purchase"));

  const QString user_centre = QStringLiteral("用户中心");
  if (account_button->text() != user_centre) account_button->setText(user_centre);
  set_tooltip(account_button, signed_in ? QStringLiteral("打开 Velko 用户中心") : QStringLiteral("登录并进入用户中心"));
  set_accessible_name(account_button, user_centre);

  // Stored because resizes and preview changes reapply the width rules without an AccountState at
  // hand. It has to be set before the call that ends this method.
  _signed_in = signed_in;
  // Provisional, as it ignores the width: _update_responsive_visibility hides the button again in
  // a compact header.
  logout_button->setVisible(signed_in);
  set_tooltip(logout_button, QStringLiteral("退出当前 Velko 账号"));
  set_accessible_name(logout_button, QStringLiteral("退出登录"));

  set_tooltip(account_label, account_label->text());

  // Figures as they come, unclamped; QString::number so the zh_CN locale adds no grouping.
  set_text(quota_caption, QStringLiteral("今日额度"));
  set_text(quota_remaining_label, QString::number(account.remaining));
  set_text(quota_total_label, QStringLiteral("/ ") + QString::number(account.limit));
  // Built from the labels just written, so it cannot disagree with them: 30 remaining of 100 reads
  // 今日额度 30 / 100.
  const QString quota_summary = quota_caption->text() + QLatin1Char(' ') + quota_remaining_label->text() +
                                QLatin1Char(' ') + quota_total_label->text();
  set_tooltip(quota_frame, quota_summary);
  set_accessible_name(quota_frame, quota_summary);
  set_accessible_description(quota_frame, QStringLiteral("服务器返回的今日订阅额度"));
  set_accessible_name(quota_caption, quota_caption->text());
  set_accessible_name(quota_remaining_label, QStringLiteral("剩余 ") + quota_remaining_label->text());
  set_accessible_name(quota_total_label, QStringLiteral("上限 ") + QString::number(account.limit));

  const auto& permanent = account.permanent_remaining;
  // A value of 0 is a real figure and shows as 0. A missing value, a signed-out account or a cloud
  // error gives the double hyphen, so a figure that arrives with an error state is not displayed.
  const bool permanent_available = signed_in && !cloud_error && permanent.has_value();
  const QString permanent_value = permanent_available ? QString::number(*permanent) : NO_PERMANENT_QUOTA;
  permanent_quota_value->set_full_text(permanent_value);
  set_tooltip(permanent_quota_frame, QStringLiteral("永久额度 ") + permanent_value);
  set_accessible_name(permanent_quota_frame, QStringLiteral("永久额度 ") + permanent_value);
  set_accessible_description(permanent_quota_frame,
                             QStringLiteral("服务器返回的账号永久额度，不可用时显示双横线"));
  set_accessible_name(permanent_quota_caption, QStringLiteral("永久额度"));
  // The comparison is unambiguous: QString::number puts digits after a minus sign, so no figure
  // can read as two hyphens.
  set_accessible_name(permanent_quota_value, permanent_value == NO_PERMANENT_QUOTA
                                                 ? QStringLiteral("永久额度不可用")
                                                 : QStringLiteral("剩余 ") + permanent_value);

  set_text(badge_label, to_qstring(account.badge_text));
  QString badge_mode;
  // Exhaustion affects the badge but not the status dot below, which turns to error for cloud
  // errors only. An exhausted subscriber thus has an error badge and a subscriber dot.
  if (mode == AccountMode::EXHAUSTED || cloud_error) {
    badge_mode = QStringLiteral("error");
  } else {
    badge_mode = subscriber_entitlement ? QStringLiteral("subscriber") : QStringLiteral("free");
  }
  set_style_property(badge_label, "mode", badge_mode);

  QString dot_state;
  if (cloud_error) {
    dot_state = QStringLiteral("error");
  } else {
    dot_state = subscriber_entitlement ? QStringLiteral("subscriber") : QStringLiteral("free");
  }
  set_style_property(account_status_dot, "state", dot_state);

  set_text(service_label, to_qstring(account.service_text).remove(QStringLiteral("Velko AI ")));
  // The icon is painted anew only when the service's state changes.
  if (!_shown || (_shown->mode == AccountMode::CLOUD_ERROR) != cloud_error) {
    show_icon(service_icon, QStringLiteral("cloud"), 15, COLORS[cloud_error ? "error" : "success"]);
  }
  set_style_property(service_frame, "mode", cloud_error ? QStringLiteral("error") : QStringLiteral("normal"));

  _shown = account;
  _update_responsive_visibility();
}

// False hides the preview button at any width; true shows it only while the header is not compact.
// The flag persists across account updates and resizes.
void AccountHeader::set_preview_available(bool available) {
  _preview_available = available;
  _update_responsive_visibility();
}

void AccountHeader::resizeEvent(QResizeEvent* event) {
  QFrame::resizeEvent(event);
  _update_responsive_visibility();
}

// The limits are strict. Signed in and with preview available, a width of 1179 hides all four
// buttons, 1180 shows all but the user-centre button, and 1280 shows that one too.
void AccountHeader::_update_responsive_visibility() {
  const bool compact = width() < COMPACT_WIDTH;
  const bool medium = width() < MEDIUM_WIDTH;
  subscription_button->setVisible(!compact);
  account_button->setVisible(_signed_in && !medium);
  logout_button->setVisible(_signed_in && !compact);
  preview_button->setVisible(_preview_available && !compact);
}

// isHidden reports whether the widget itself is hidden, not whether it is on screen, so the result
// does not depend on the window having been shown.
QString AccountHeader::visible_text() const {
  QStringList parts{
      account_email_label->full_text(),
      account_expiry->isHidden() ? QString() : account_expiry->text(),
      quota_caption->text(),
      quota_remaining_label->text(),
      quota_total_label->text(),
      permanent_quota_caption->text(),
      permanent_quota_value->full_text(),
  };
  if (!service_frame->isHidden()) parts << service_label->text();
  for (const QPushButton* button : {subscription_button, account_button, logout_button}) {
    if (!button->isHidden()) parts << button->text();
  }
  if (!badge_label->isHidden()) parts << badge_label->text();
  // Null and empty strings compare equal in Qt, so this removes both kinds and the join adds no
  // doubled spaces.
  parts.removeAll(QString());
  return parts.join(QLatin1Char(' '));
}

}  // namespace velko::ui
