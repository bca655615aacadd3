/*
 * Checks the legal link table, its exact-match allow list and the widget that shows the links as
 * one rich-text label. Expected addresses come from url(), which puts a path behind the host
 * constant, so a new host needs no edit here, while a new path or caption does. The widget tests
 * read the label directly and emit its linkActivated signal by hand; the bar is expected to pass
 * an address on through link_requested only if it is in the table.
 */
#include "app/ui/widgets/legal_link_bar.h"

#include "app/domain/service_host.h"
#include "app/ui/qt_text.h"

#include <QHBoxLayout>
#include <QLabel>
#include <gtest/gtest.h>

namespace velko::ui {
namespace {

QString host() { return to_qstring(SERVICE_WEB_HOST); }
QString url(const char* path) { return QStringLiteral("https://") + host() + QString::fromUtf8(path); }

TEST(LegalLinks, AreTheFourPagesOfTheOneHostAndFormTheAllowList) {
  const std::array<std::pair<const char*, const char*>, 4> expected{{
      {"邀请好友获取时长奖励", "/user/invite"},
      {"《用户服务协议》", "/terms"},
      {"《免责声明》", "/disclaimer"},
      {"《隐私政策》", "/privacy"},
  }};
  // Compared as a set with ALLOWED_LEGAL_URLS below: an extra address in the allow list fails just
  // as a missing one does.
  QSet<QString> urls;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(LEGAL_LINKS[i].label, QString::fromUtf8(expected[i].first));
    EXPECT_EQ(LEGAL_LINKS[i].url, url(expected[i].second));
    EXPECT_TRUE(is_allowed_legal_url(LEGAL_LINKS[i].url));
    urls.insert(LEGAL_LINKS[i].url);
  }
  EXPECT_EQ(ALLOWED_LEGAL_URLS, urls);
}

TEST(LegalLinks, AllowListComparesExactly) {
  const QString h = host();
  // Some of these lead to the same page in a browser, such as the upper-case host or the explicit
  // port 443, yet must be refused. Normalising an address before the comparison would break this
  // test.
  const QStringList refused{
      url("/terms/"),
      url("/Terms"),
      QStringLiteral("HTTPS://") + h + QStringLiteral("/terms"),
      QStringLiteral("https://") + h.toUpper() + QStringLiteral("/terms"),
      QStringLiteral("https://") + h + QStringLiteral(":443/terms"),
      QStringLiteral("https://user@") + h + QStringLiteral("/terms"),
      url("/terms?x"),
      url("/terms#x"),
      QStringLiteral("http://") + h + QStringLiteral("/terms"),
      QStringLiteral(" ") + url("/terms"),
      url("/terms") + QStringLiteral(" "),
      url("/other"),
      QString(),
  };
  for (const QString& candidate : refused) EXPECT_FALSE(is_allowed_legal_url(candidate)) << candidate.toStdString();
}

TEST(LegalLinkBar, BuildsOneRichLabelOfStyledAnchors) {
  LegalLinkBar bar;
  EXPECT_EQ(bar.objectName(), QStringLiteral("legalLinkBar"));
  EXPECT_EQ(bar.layout()->contentsMargins(), QMargins(0, 0, 0, 0));
  ASSERT_NE(bar.link_label, nullptr);
  EXPECT_EQ(bar.link_label->parentWidget(), &bar);
  EXPECT_EQ(bar.link_label->textFormat(), Qt::RichText);
  EXPECT_EQ(bar.link_label->textInteractionFlags(), Qt::TextBrowserInteraction);
  // With this on, QLabel would open the address itself and not emit linkActivated, so
  // link_requested would have nothing to follow.
  EXPECT_FALSE(bar.link_label->openExternalLinks());
  EXPECT_EQ(bar.link_label->accessibleName(), QStringLiteral("邀请好友、用户服务协议、免责声明和隐私政策"));
  EXPECT_TRUE(bar.link_label->objectName().isEmpty());
  EXPECT_TRUE(bar.link_label->toolTip().isEmpty());

  // Starts with the quote that closes href, so it is appended straight after the address. The
  // first link has its own colour, weight and size.
  const QString minor = QStringLiteral("\" style=\"color:#64748B;text-decoration:none;font-weight:400;font-size:11px;\">");
  const QString sep = QStringLiteral("&nbsp;&nbsp;｜&nbsp;&nbsp;");
  const QString expected =
      QStringLiteral("<a href=\"") + url("/user/invite") +
      QStringLiteral("\" style=\"color:#2563EB;text-decoration:none;font-weight:600;font-size:12px;\">邀请好友获取时长奖励</a>") +
      sep + QStringLiteral("<a href=\"") + url("/terms") + minor + QStringLiteral("《用户服务协议》</a>") + sep +
      QStringLiteral("<a href=\"") + url("/disclaimer") + minor + QStringLiteral("《免责声明》</a>") + sep +
      QStringLiteral("<a href=\"") + url("/privacy") + minor + QStringLiteral("《隐私政策》</a>");
  EXPECT_EQ(bar.link_label->text(), expected);
  EXPECT_EQ(bar.link_label->text().count(sep), 3);
}

TEST(LegalLinkBar, RequestsOnlyTheKnownAddresses) {
  LegalLinkBar bar;
  QStringList requested;
  QObject::connect(&bar, &LegalLinkBar::link_requested, [&](const QString& u) { requested << u; });
  for (const LegalLink& link : LEGAL_LINKS) {
    emit bar.link_label->linkActivated(link.url);
    // takeFirst() needs a filled list and leaves it empty, so each pass again expects exactly one
    // signal.
    ASSERT_EQ(requested.size(), 1);
    EXPECT_EQ(requested.takeFirst(), link.url);
  }
  for (const QString& other : {url("/terms/"), QStringLiteral("https://evil.example/terms"),
                               QStringLiteral("file:///etc/passwd"), QString()}) {
    emit bar.link_label->linkActivated(other);
  }
  EXPECT_TRUE(requested.isEmpty());
}

}  // namespace
}  // namespace velko::ui
