// CameraScanner: QR codes from the system's first camera, through Qt Multimedia.
//
// Frames go to a video widget; from each frame only the luminance plane is copied (asking Qt
// for a QImage would make a GL context under X11) and handed to zxing on one worker thread.
// A frame that arrives while the worker is busy is dropped, never queued, so a slow decoder
// never falls behind the camera. The capture runs between start() and stop() only; the
// destructor stops it and waits for the worker, whose answers arrive on the GUI thread.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QThreadPool>

#include <atomic>
#include <memory>

class QCamera;
class QMediaCaptureSession;
class QVideoFrame;
class QVideoWidget;
class QWidget;

namespace fe {

// Decodes frames on one worker thread, one at a time: offer() takes a frame's luminance plane to
// the worker when it is idle and drops the frame (answering false) while it is busy. Answers
// arrive on the thread that made the decoder; the destructor waits for a decode in flight.
class FrameDecoder : public QObject {
  Q_OBJECT
 public:
  explicit FrameDecoder(QObject* parent = nullptr);
  ~FrameDecoder() override;
  bool offer(const QVideoFrame& frame);
  int framesDecoded() const { return decoded_; }
  int framesDropped() const { return dropped_; }

 signals:
  // The content of a QR code found in a frame.
  void detected(const QByteArray& content);

 private:
  QThreadPool worker_;
  std::atomic<bool> busy_{false};
  int decoded_ = 0;
  int dropped_ = 0;
};

class CameraScanner : public QObject {
  Q_OBJECT
 public:
  explicit CameraScanner(QObject* parent = nullptr);
  ~CameraScanner() override;

  // Whether the system offers any camera at all.
  static bool cameraAvailable();
  // The widget the frames are shown in; made on first call (null without a camera).
  QWidget* view(QWidget* parent);
  void start();
  void stop();
  bool isActive() const { return active_; }

 signals:
  void detected(const QByteArray& content);
  void failed(const QString& text);

 private:
  void onFrame(const QVideoFrame& frame);

  std::unique_ptr<QMediaCaptureSession> session_;
  std::unique_ptr<QCamera> camera_;
  QVideoWidget* view_ = nullptr;
  FrameDecoder decoder_;
  bool active_ = false;
};

// The luminance plane of a mapped frame's bytes, one byte a pixel, or an empty result for a pixel
// format it cannot take the plane from.
struct LuminancePlane {
  std::vector<std::uint8_t> pixels;
  int width = 0;
  int height = 0;
};
LuminancePlane luminanceOf(const QVideoFrame& mappedFrame);

}  // namespace fe
