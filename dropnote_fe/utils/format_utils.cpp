#include "utils/format_utils.hpp"

namespace fe {

QString FormatUtils::formatFileSize(qint64 bytes) {
  if (bytes < 1000) return QString::number(bytes) + QStringLiteral(" B");
  const double value = static_cast<double>(bytes);
  if (bytes < 1000000) return QString::number(value / 1000, 'f', 1) + QStringLiteral(" KB");
  // Two divisions, as the text has always been computed: its rounding follows from them.
  return QString::number(value / 1000 / 1000, 'f', 1) + QStringLiteral(" MB");
}

}  // namespace fe
