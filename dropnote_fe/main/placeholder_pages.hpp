// Stand-ins for the pages that are not built yet: each shows its title and icon, so that the
// shell, its navigation and its screens work end to end. Replaced one by one by the real pages.
#pragma once

#include "widgets/material_icons.hpp"

#include <QList>
#include <QString>
#include <QWidget>

namespace fe {

class PlaceholderPage : public QWidget {
  Q_OBJECT
 public:
  PlaceholderPage(MaterialIcon icon, const QString& title, QWidget* parent = nullptr);
};

// The screen opened over the home page for files shared to the application.
class SharedFilesScreen : public QWidget {
  Q_OBJECT
 public:
  explicit SharedFilesScreen(QList<QString> paths, QWidget* parent = nullptr);
  const QList<QString>& paths() const { return paths_; }

 signals:
  void closeRequested();

 private:
  QList<QString> paths_;
};

}  // namespace fe
