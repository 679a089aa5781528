// Readable Qt texts in GoogleTest's failure messages.
#pragma once

#include <QString>
#include <QStringList>

#include <ostream>

// GoogleTest finds PrintTo by argument-dependent lookup, so both overloads must sit in the
// namespace Qt's own types are declared in.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }
inline void PrintTo(const QStringList& texts, std::ostream* out) {
  *out << '{';
  for (const auto& text : texts) *out << "\n  \"" << text.toStdString() << '"';
  *out << " }";
}
QT_END_NAMESPACE
