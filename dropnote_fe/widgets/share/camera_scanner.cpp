/*
 * Reads QR codes from the default camera. Each frame goes from the video sink through onFrame to
 * FrameDecoder::offer, which copies out a packed grey plane and decodes it on a single worker
 * thread; the content comes back as a signal on the decoder's own thread and is passed on while
 * scanning is active. The busy_ flag allows one frame in work at a time, and frames arriving
 * meanwhile are dropped, not queued. view() has to succeed before start(), because it creates the
 * camera.
 */
#include "widgets/share/camera_scanner.hpp"

#include "utils/qr_code.hpp"

#include <QCamera>
#include <QCameraDevice>
#include <QMediaCaptureSession>
#include <QMediaDevices>
#include <QMetaObject>
#include <QVideoFrame>
#include <QVideoSink>
#include <QVideoWidget>

namespace fe {

FrameDecoder::FrameDecoder(QObject* parent) : QObject(parent) { worker_.setMaxThreadCount(1); }

// A decode in flight refers to this object when it answers.
FrameDecoder::~FrameDecoder() { worker_.waitForDone(); }

// False means only that the frame was dropped because another was in work. A frame that cannot be
// mapped or has an unsupported format still returns true, after busy_ is released for the next
// one.
bool FrameDecoder::offer(const QVideoFrame& frame) {
  if (busy_.exchange(true)) {
    ++dropped_;
    return false;
  }
  // map() is not const, so it needs a frame object of its own.
  QVideoFrame copy(frame);
  LuminancePlane plane;
  if (copy.map(QVideoFrame::ReadOnly)) {
    // The mapped bytes are valid only until unmap, so the pixels are copied out here and the
    // worker gets its own plane.
    plane = luminanceOf(copy);
    copy.unmap();
  }
  if (plane.pixels.empty()) {
    busy_ = false;
    return true;
  }
  ++decoded_;
  worker_.start([this, plane = std::move(plane)] {
    auto content = decodeQrLuminance(plane.pixels.data(), plane.width, plane.height, plane.width);
    busy_ = false;
    if (content) {
      // Queued, so that detected is emitted on this object's thread and not on the worker. busy_
      // is already clear by then, so a code held before the camera can be reported repeatedly.
      QMetaObject::invokeMethod(this, [this, bytes = *content] { emit detected(bytes); }, Qt::QueuedConnection);
    }
  });
  return true;
}

CameraScanner::CameraScanner(QObject* parent) : QObject(parent) {
  connect(&decoder_, &FrameDecoder::detected, this, [this](const QByteArray& content) {
    // A decode still running at stop() can answer afterwards; its result is swallowed here.
    if (active_) emit detected(content);
  });
}

CameraScanner::~CameraScanner() { stop(); }

bool CameraScanner::cameraAvailable() { return !QMediaDevices::videoInputs().isEmpty(); }

// Builds view, camera and session together on the first call that finds a camera; later calls
// return the same view and ignore `parent`. Null means no camera was found, and a later call tries
// again.
QWidget* CameraScanner::view(QWidget* parent) {
  if (view_) return view_;
  const auto inputs = QMediaDevices::videoInputs();
  if (inputs.isEmpty()) return nullptr;
  view_ = new QVideoWidget(parent);
  view_->setAspectRatioMode(Qt::KeepAspectRatioByExpanding);
  camera_ = std::make_unique<QCamera>(QMediaDevices::defaultVideoInput());
  session_ = std::make_unique<QMediaCaptureSession>();
  session_->setCamera(camera_.get());
  session_->setVideoOutput(view_);
  connect(view_->videoSink(), &QVideoSink::videoFrameChanged, this, &CameraScanner::onFrame);
  connect(camera_.get(), &QCamera::errorOccurred, this,
          [this](QCamera::Error, const QString& text) { emit failed(text); });
  return view_;
}

void CameraScanner::start() {
  // Does nothing before view() has made the camera, or when already running.
  if (!camera_ || active_) return;
  active_ = true;
  camera_->start();
}

void CameraScanner::stop() {
  if (!camera_ || !active_) return;
  active_ = false;
  camera_->stop();
}

void CameraScanner::onFrame(const QVideoFrame& frame) {
  if (active_) decoder_.offer(frame);
}

// An empty plane stands for any frame that cannot be read; offer tests for that. The frame must be
// mapped while this runs.
LuminancePlane luminanceOf(const QVideoFrame& frame) {
  LuminancePlane out;
  const int width = frame.width();
  const int height = frame.height();
  if (width <= 0 || height <= 0 || frame.planeCount() < 1) return out;
  const uchar* bits = frame.bits(0);
  const int stride = frame.bytesPerLine(0);
  if (!bits) return out;
  // Where the luminance (or, for RGB frames, green: close enough for black and white codes)
  // sits within a pixel, and how many bytes a pixel takes in plane 0.
  int offset = 0;
  int step = 1;
  switch (frame.pixelFormat()) {
    case QVideoFrameFormat::Format_NV12:
    case QVideoFrameFormat::Format_NV21:
    case QVideoFrameFormat::Format_YUV420P:
    case QVideoFrameFormat::Format_YUV422P:
    case QVideoFrameFormat::Format_YV12:
    case QVideoFrameFormat::Format_IMC1:
    case QVideoFrameFormat::Format_IMC2:
    case QVideoFrameFormat::Format_IMC3:
    case QVideoFrameFormat::Format_IMC4:
    case QVideoFrameFormat::Format_Y8:
      break;
    case QVideoFrameFormat::Format_YUYV:
      // Bytes run Y U Y V, so luminance sits at 0, 2, 4; in UYVY below it sits at 1, 3, 5.
      step = 2;
      break;
    case QVideoFrameFormat::Format_UYVY:
      offset = 1;
      step = 2;
      break;
    case QVideoFrameFormat::Format_ARGB8888:
    case QVideoFrameFormat::Format_ARGB8888_Premultiplied:
    case QVideoFrameFormat::Format_XRGB8888:
    case QVideoFrameFormat::Format_ABGR8888:
    case QVideoFrameFormat::Format_XBGR8888:
      // Green is the third byte both in A R G B and in A B G R; in the group below, B G R A and R
      // G B A, it is the second.
      offset = 2;
      step = 4;
      break;
    case QVideoFrameFormat::Format_BGRA8888:
    case QVideoFrameFormat::Format_BGRA8888_Premultiplied:
    case QVideoFrameFormat::Format_BGRX8888:
    case QVideoFrameFormat::Format_RGBA8888:
    case QVideoFrameFormat::Format_RGBX8888:
      offset = 1;
      step = 4;
      break;
    default:
      return out;
  }
  // Keeps the reads below inside each row: a YUYV frame 640 wide needs at least 1280 bytes per
  // line.
  if (stride < width * step) return out;
  out.width = width;
  out.height = height;
  out.pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  for (int y = 0; y < height; ++y) {
    // Source rows advance by stride, which may include padding, while the target is packed at
    // exactly `width` bytes per row. That is why offer passes plane.width again as the last
    // argument to the decoder.
    const uchar* row = bits + static_cast<std::ptrdiff_t>(y) * stride + offset;
    std::uint8_t* target = out.pixels.data() + static_cast<std::size_t>(y) * width;
    if (step == 1) {
      std::copy(row, row + width, target);
    } else {
      for (int x = 0; x < width; ++x) target[x] = row[x * step];
    }
  }
  return out;
}

}  // namespace fe
