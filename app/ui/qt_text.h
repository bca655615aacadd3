#pragma once

// The one crossing between the core's UTF-8 text and Qt's UTF-16 QString. Both directions
// refuse text they cannot carry unchanged (invalid UTF-8, lone surrogates) rather than
// replace characters, so nothing is silently altered at the boundary.

#include <QString>
#include <QStringDecoder>

#include <stdexcept>
#include <string>
#include <string_view>

namespace velko::ui {

// UTF-8 -> QString; throws std::invalid_argument on bytes that are not well-formed UTF-8.
// A leading byte-order mark is kept as the character U+FEFF, like any other character.
inline QString to_qstring(std::string_view utf8) {
  QStringDecoder decoder(QStringConverter::Utf8,
                         QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom);
  QString text = decoder.decode(QByteArrayView(utf8.data(), static_cast<qsizetype>(utf8.size())));
  if (decoder.hasError()) throw std::invalid_argument("text is not valid UTF-8");
  return text;
}

// QString -> UTF-8; throws std::invalid_argument when the text holds a lone surrogate.
inline std::string to_utf8(const QString& text) {
  const qsizetype n = text.size();
  for (qsizetype i = 0; i < n; ++i) {
    const QChar c = text.at(i);
    if (c.isHighSurrogate()) {
      if (i + 1 < n && text.at(i + 1).isLowSurrogate()) {
        ++i;
        continue;
      }
      throw std::invalid_argument("text holds a lone surrogate");
    }
    if (c.isLowSurrogate()) throw std::invalid_argument("text holds a lone surrogate");
  }
  const QByteArray bytes = text.toUtf8();
  return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

}  // namespace velko::ui
