// FileUtils: picking local files for upload through the desktop's file-open dialog.
#pragma once

#include <QList>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

class QWidget;

namespace fe {

struct FileUtils {
  // Shows an open dialog for files of any type, several at once; returns the chosen files, an
  // empty list when cancelled; may throw. Replaced in tests.
  using OpenDialog = std::function<QList<QUrl>(QWidget* context)>;
  static QList<QUrl> nativeOpenDialog(QWidget* context);

  // Nothing when the user cancels or picking fails; otherwise the local paths of the chosen
  // files (a choice without a local path is skipped). A failure shows "Error picking files: "
  // and its text on a snack bar of `context`'s window.
  static std::optional<QList<QString>> pickFiles(QWidget* context, const OpenDialog& open = nativeOpenDialog);
};

}  // namespace fe
