// ShareDialog: a share code offered for the clipboard or as a numbered series of QR codes.
//
// Two views: the options view (title, an optional warning, "Copy to Clipboard", "Show QR
// Code(s)", "Cancel") and the QR view (back, title, close; "QR Code i of n" and the paging row
// only for a series; the code; "Copy All", "Close"). The chunks are cut once and each QR code is
// made the first time it is shown, then kept for the life of the dialog.
//
// Size of a code: drawn at the largest whole number of pixels per module whose square (quiet
// zone included) fits the bound min(0.7 × width, 0.5 × height) of the window the dialog was
// opened over; a code drawn by a fraction did not decode. Below 2 pixels per module a phone
// camera cannot read it, so a hint asks for a larger window. The size follows that window.
#pragma once

#include "models/qr_chunk.hpp"
#include "models/share_data.hpp"
#include "utils/qr_code.hpp"

#include <QDialog>
#include <QPointer>

#include <map>
#include <optional>

class QLabel;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QToolButton;

namespace fe {

enum class ShareDialogMode { options, qrCode };

class ShareDialog : public QDialog {
  Q_OBJECT
 public:
  ShareDialog(QString title, ShareData payload, std::optional<QString> warning, ShareDialogMode mode,
              QWidget* parent);
  // Opens the dialog window-modal over `parent`; it deletes itself when it closes.
  static ShareDialog* openOver(QWidget* parent, const QString& title, ShareData payload,
                           std::optional<QString> warning, ShareDialogMode mode);

  ShareDialogMode mode() const { return mode_; }
  int index() const { return index_; }
  int chunkCount() const { return static_cast<int>(chunks_.size()); }
  bool hasMultipleChunks() const { return chunks_.size() > 1; }
  const QString& sharableText() const { return sharable_; }
  // The image shown for the current code (null when it could not be made).
  QImage currentImage() const { return currentImage_; }
  int currentPixelsPerModule() const { return pixelsPerModule_; }
  // The side of the square a code may fill, from the window the dialog was opened over.
  int qrBound() const;

  void setIndex(int index);
  void setMode(ShareDialogMode mode);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget* buildOptionsView(const std::optional<QString>& warning);
  QWidget* buildQrView();
  void showCode();
  void fitAndCentre();
  void copyAndClose();
  void copyAll();
  const Result<QrSymbol, QrEncodeError>& symbolAt(int index);

  QString title_;
  ShareData payload_;
  QString sharable_;
  std::vector<QrChunk> chunks_;
  std::map<int, Result<QrSymbol, QrEncodeError>> symbols_;
  ShareDialogMode mode_;
  int index_ = 0;
  QImage currentImage_;
  int pixelsPerModule_ = 0;
  QPointer<QWidget> bounds_;

  QStackedWidget* views_;
  QLabel* position_ = nullptr;
  QLabel* code_ = nullptr;
  QToolButton* previous_ = nullptr;
  QToolButton* next_ = nullptr;
  QProgressBar* progress_ = nullptr;
};

}  // namespace fe
