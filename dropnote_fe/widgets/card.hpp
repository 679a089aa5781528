// Card and ListTile: the surfaces lists are made of. A Card is a white rounded panel with a
// thin outline holding one layout of rows; a ListTile is one row: a leading widget, a title with
// any number of lines beneath it, and trailing widgets.
#pragma once

#include <QWidget>

#include <vector>

class QLabel;
class QVBoxLayout;
class QHBoxLayout;

namespace fe {

class Card : public QWidget {
  Q_OBJECT
 public:
  explicit Card(QWidget* parent = nullptr);
  QVBoxLayout* body() const { return body_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QVBoxLayout* body_;
};

class ListTile : public QWidget {
  Q_OBJECT
 public:
  explicit ListTile(const QString& title, QWidget* parent = nullptr);

  void setLeading(QWidget* leading);
  QLabel* addSubtitle(const QString& text);
  // A widget beneath the title, in place of a subtitle line.
  void addBelowTitle(QWidget* widget);
  void addTrailing(QWidget* trailing);

  QString title() const;
  QStringList subtitles() const;
  QWidget* leading() const { return leading_; }

 private:
  QHBoxLayout* row_;
  QVBoxLayout* texts_;
  QLabel* title_;
  QWidget* leading_ = nullptr;
  std::vector<QLabel*> subtitles_;
};

}  // namespace fe
