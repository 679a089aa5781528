// CopyableText: a text filling its row and a small copy button (16 px icon) beside it. A text
// too long for the row is shortened in the middle on screen (the full text is its tooltip);
// the button always hands over the whole text.
#pragma once

#include <QWidget>

#include <functional>

class QToolButton;

namespace fe {

class ElidedLabel : public QWidget {
  Q_OBJECT
 public:
  explicit ElidedLabel(const QString& text, QWidget* parent = nullptr);
  void setText(const QString& text);
  QString text() const { return text_; }
  // What is drawn at the current width.
  QString shownText() const;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString text_;
};

class CopyableText : public QWidget {
  Q_OBJECT
 public:
  using CopyCallback = std::function<void(const QString&)>;
  CopyableText(const QString& text, CopyCallback onCopy, QWidget* parent = nullptr);

  QString text() const;
  void setText(const QString& text);
  QToolButton* copyButton() const { return button_; }

 private:
  ElidedLabel* label_;
  QToolButton* button_;
  CopyCallback onCopy_;
};

}  // namespace fe
