// LoadingOverlay: its content and, while loading, a veil over all of it (black at 10 % opacity
// with a spinner of stroke 3 in the primary colour at its centre). The veil takes the pointer,
// and keys sent to the content are dropped while it is up, so nothing under it is pressed twice
// while an operation runs.
#pragma once

#include <QWidget>

namespace fe {

class Spinner;

class LoadingOverlay : public QWidget {
  Q_OBJECT
 public:
  explicit LoadingOverlay(QWidget* content, QWidget* parent = nullptr);

  void setLoading(bool loading);
  bool isLoading() const { return loading_; }
  QWidget* content() const { return content_; }
  // The veil (hidden while not loading), for tests.
  QWidget* veil() const { return veil_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget* content_;
  QWidget* veil_;
  Spinner* spinner_;
  bool loading_ = false;
};

}  // namespace fe
