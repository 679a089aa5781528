// Texts for numbers the pages show.
#pragma once

#include <QString>

namespace fe {

struct FormatUtils {
  // Decimal units, nothing above MB: "999 B", "1.5 KB" (one digit after the point), "5000.0 MB".
  // Negative counts read as bytes.
  static QString formatFileSize(qint64 bytes);
};

}  // namespace fe
