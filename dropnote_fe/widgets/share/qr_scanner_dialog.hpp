// QRScannerDialog: takes a multi-part share code, one QR code at a time, from the camera or from
// pasted chunk texts, and closes with the payload once every piece is in.
//
// The judging of each chunk is QrChunkCollector's; this dialog shows its state: the count and
// progress once a header has read, the status of the last good or duplicate code, and during the
// one-second pause after each a veil over the camera with "Paste" disabled (input then is
// dropped). Refusals show as 8-second snack bars inside the dialog. Without a camera the camera
// area says so and points to the paste entries of the page that opened the scanner.
//
// Detections reach the dialog through handleDetection, the camera's one way in; tests call it
// directly with the contents of rendered codes.
#pragma once

#include "models/share_data.hpp"
#include "utils/qr_chunk_collector.hpp"

#include <QDialog>
#include <QTimer>

#include <functional>
#include <optional>

class QLabel;
class QProgressBar;
class QPushButton;
class QStackedWidget;

namespace fe {

class CameraScanner;
class IconLabel;

class QRScannerDialog : public QDialog {
  Q_OBJECT
 public:
  // `useCamera` false leaves the camera alone (as if there were none).
  explicit QRScannerDialog(QWidget* parent, bool useCamera = true);
  ~QRScannerDialog() override;
  // Window-modal over `parent`; `done` gets the payload or none, unless `parent` went first.
  static QRScannerDialog* openOver(QWidget* parent, std::function<void(std::optional<ShareData>)> done);
  // The choice between "Scan QR Code" and pasting (`pasteLabel`) over `page`: `scanned` gets the
  // scanner's payload or none, `paste` runs for the second entry. Neither runs once the page is
  // gone or no longer shown (it was left while a dialog was open).
  static void scanOrPaste(QWidget* page, const QString& title, const QString& pasteLabel,
                          std::function<void(std::optional<ShareData>)> scanned, std::function<void()> paste);

  const std::optional<ShareData>& result() const { return result_; }
  const QrChunkCollector& collector() const { return collector_; }
  bool hasCamera() const { return camera_ != nullptr; }
  bool isPaused() const { return collector_.isPaused(); }

  // One detected code's content, as the camera reports it. Ignored while paused.
  void handleDetection(const QByteArray& content);
  // Reads the clipboard and takes its text as one chunk.
  void paste();

  QPushButton* pasteButton() const { return paste_; }

 protected:
  void done(int result) override;

 private:
  void handle(const QrChunkCollector::Outcome& outcome);
  void refresh();

  QrChunkCollector collector_;
  std::optional<ShareData> result_;
  CameraScanner* camera_ = nullptr;
  QTimer pauseEnd_;

  QLabel* title_;
  QLabel* count_;
  QProgressBar* progress_;
  QWidget* statusBox_;
  IconLabel* statusIcon_;
  QLabel* status_;
  QStackedWidget* cameraArea_;
  QWidget* veil_;
  QWidget* noCameraContent_ = nullptr;
  QLabel* veilText_;
  QPushButton* paste_;
};

}  // namespace fe
