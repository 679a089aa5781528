/*
 * Runs the dialog it is given and turns the chosen URLs into local paths, reporting a dialog that
 * throws on a snack bar.
 */
#include "widgets/remote/file_utils.hpp"

#include "utils/task.hpp"
#include "widgets/snack_bar.hpp"

#include <QFileDialog>

namespace fe {

QList<QUrl> FileUtils::nativeOpenDialog(QWidget* context) {
  return QFileDialog::getOpenFileUrls(context, QObject::tr("Select files"), QUrl(), QString(), nullptr,
                                      QFileDialog::Options(), {QStringLiteral("file")});
}

std::optional<QList<QString>> FileUtils::pickFiles(QWidget* context, const OpenDialog& open) {
  QList<QUrl> chosen;
  try {
    chosen = open(context);
  } catch (...) {
    showSnackBar(context, QObject::tr("Error picking files: ") + exceptionText(std::current_exception()));
    return std::nullopt;
  }
  if (chosen.isEmpty()) return std::nullopt;
  QList<QString> paths;
  // If no chosen URL has a local path the result is an empty list, not nullopt, so callers must
  // handle both.
  for (const QUrl& url : chosen) {
    const QString path = url.isLocalFile() ? url.toLocalFile() : QString();
    if (!path.isEmpty()) paths.append(path);
  }
  return paths;
}

}  // namespace fe
