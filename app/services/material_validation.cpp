/*
 * Links are found in two stages: a regular expression picks candidates out of the text, then
 * valid_candidate takes each one apart and checks its host, path and query. The search works on
 * QString and the public functions convert from and to UTF-8. Whether a material is valid follows
 * from first_valid_link alone, so the link returned and the numbers reported as invalid cannot
 * disagree.
 */
#include "app/services/material_validation.h"

#include <QRegularExpression>
#include <QString>

namespace velko::services {
namespace {

// The white-space set of the rest of the program; PCRE2's \s lacks U+001C..U+001F.
#define VELKO_WS u"\\x{9}-\\x{D}\\x{1C}-\\x{20}\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}"

// No case-insensitive matching: under it [A-Z] also takes the Kelvin sign and the long s,
// which fold onto "k" and "s". The classes spell both cases out instead.
constexpr QRegularExpression::PatternOptions OPTIONS = QRegularExpression::UseUnicodePropertiesOption;

// Compiled once per thread: the workers and the GUI thread never share a matcher.
const QRegularExpression& link_candidate() {
  // The look-behind keeps a match from starting inside a Latin word, yet a link directly after a
  // Chinese character is still found. The last group stops at white space, quotes, angle brackets
  // and Chinese punctuation, which often follow a link without a space.
  thread_local const QRegularExpression re(
      QString::fromUtf16(
          u"(?<![A-Za-z0-9_@])"
          u"([Hh][Tt][Tt][Pp][Ss]?://"
          u"(?:[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?\\.)+"
          u"[A-Za-z]{2,63}"
          u"(?::[0-9]{1,5})?"
          u"(?:[/?#][^" VELKO_WS u"<>\"'，。；：！？、（）【】《》“”‘’]*)?)"),
      OPTIONS);
  return re;
}

// Anchored, so the whole label must fit: 1 + 61 + 1 gives the limit of 63 characters, with no
// hyphen at either end.
const QRegularExpression& domain_label() {
  thread_local const QRegularExpression re(
      QRegularExpression::anchoredPattern(u"[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?"), OPTIONS);
  return re;
}

// Letters only, which also rules out numeric addresses such as 127.0.0.1.
const QRegularExpression& top_level_domain() {
  thread_local const QRegularExpression re(QRegularExpression::anchoredPattern(u"[A-Za-z]{2,63}"),
                                           OPTIONS);
  return re;
}

const QString& trailing_punctuation() {
  static const QString chars = QString::fromUtf16(u".,;:!?，。；：！？、)]}）］】〉》」』");
  return chars;
}

// Lower case in ASCII only: QString::toLower turns the Kelvin sign into "k".
QString ascii_lower(QString text) {
  for (QChar& c : text) {
    if (c >= u'A' && c <= u'Z') c = QChar(c.unicode() - u'A' + u'a');
  }
  return text;
}

// Checks scheme and labels again although the expression has matched them, because
// detail::is_valid_candidate comes here without the expression.
bool valid_candidate(const QString& candidate) {
  const qsizetype scheme_end = candidate.indexOf(u"://");
  if (scheme_end < 0) return false;
  const QString scheme = ascii_lower(candidate.left(scheme_end));
  if (scheme != u"http" && scheme != u"https") return false;

  const qsizetype host_start = scheme_end + 3;
  qsizetype host_end = host_start;
  while (host_end < candidate.size()) {
    const QChar c = candidate.at(host_end);
    if (c == u':' || c == u'/' || c == u'?' || c == u'#') break;
    ++host_end;
  }
  QString host = ascii_lower(candidate.mid(host_start, host_end - host_start));

  // The port (if any) runs to the first of "/?#"; its value is never looked at.
  qsizetype rest = host_end;
  while (rest < candidate.size()) {
    const QChar c = candidate.at(rest);
    if (c == u'/' || c == u'?' || c == u'#') break;
    ++rest;
  }
  const QString tail = candidate.mid(rest);
  qsizetype path_end = 0;
  while (path_end < tail.size() && tail.at(path_end) != u'?' && tail.at(path_end) != u'#') {
    ++path_end;
  }
  const QString path = tail.left(path_end);
  QString query;
  if (path_end < tail.size() && tail.at(path_end) == u'?') {
    const qsizetype query_end = tail.indexOf(u'#', path_end + 1);
    // A length of -1 takes everything to the end. For the tail "/a?b=1#c" the path is "/a" and the
    // query "b=1"; the fragment is dropped.
    query = tail.mid(path_end + 1, query_end < 0 ? -1 : query_end - path_end - 1);
  }

  // Counts code points, not UTF-16 units, and does so before trailing dots are removed.
  if (host.isEmpty() || host.toUcs4().size() > 253) return false;
  while (host.endsWith(u'.')) host.chop(1);
  const QStringList labels = host.split(u'.');
  if (labels.size() < 2) return false;
  if (!top_level_domain().match(labels.back()).hasMatch()) return false;
  // Doubled dots produce an empty label, which fails here.
  for (const QString& label : labels) {
    if (!domain_label().match(label).hasMatch()) return false;
  }
  const QString& second_level = labels.at(labels.size() - 2);
  bool has_letter = false;
  for (const QChar c : second_level) {
    if ((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z')) has_letter = true;
  }
  if (!has_letter) return false;

  // A bare home page is no share link: a path of "/" needs a query beside it, and a fragment does
  // not count.
  return (!path.isEmpty() && path != u"/") || !query.isEmpty();
}

QString first_link(const QString& material) {
  auto matches = link_candidate().globalMatch(material);
  while (matches.hasNext()) {
    QString candidate = matches.next().captured(1);
    // Trimming comes before validation, so a link ending in "/x)." is judged and returned as
    // ending in "/x".
    while (!candidate.isEmpty() && trailing_punctuation().contains(candidate.back())) {
      candidate.chop(1);
    }
    if (valid_candidate(candidate)) return candidate;
  }
  return {};
}

#undef VELKO_WS

}  // namespace

std::string first_valid_link(std::string_view material) {
  const QString found =
      first_link(QString::fromUtf8(material.data(), static_cast<qsizetype>(material.size())));
  const QByteArray bytes = found.toUtf8();
  return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

// An accepted link is never empty, so the empty string can only mean that none was found.
bool contains_valid_link(std::string_view material) { return !first_valid_link(material).empty(); }

std::vector<int> invalid_material_numbers(const std::vector<std::string>& items) {
  std::vector<int> numbers;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!contains_valid_link(items[i])) numbers.push_back(static_cast<int>(i) + 1);
  }
  return numbers;
}

namespace detail {
// Judges the text as given, with no search and no trimming of punctuation.
bool is_valid_candidate(std::string_view candidate) {
  return valid_candidate(
      QString::fromUtf8(candidate.data(), static_cast<qsizetype>(candidate.size())));
}
}  // namespace detail

}  // namespace velko::services
