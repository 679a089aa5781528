// The camera path's one piece that runs without a camera: taking the luminance plane out of a
// video frame, in the pixel formats cameras deliver, so that zxing reads the code from it.
#include "widgets/share/camera_scanner.hpp"

#include "models/qr_chunk.hpp"
#include "utils/qr_code.hpp"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QVideoFrame>
#include <QVideoFrameFormat>

#include <gtest/gtest.h>

#include <cstring>

namespace fe {
namespace {

TEST(CameraScanner, LuminanceOfCameraFormatsDecodesTheCodeInTheFrame) {
  const QByteArray content = chunkContent(QrChunk{StringQrChunk{0, 1, QStringLiteral("frame payload")}});
  const auto symbol = encodeQrSymbol(content);
  ASSERT_TRUE(symbol.isSuccess());
  const QImage code = renderQrSymbol(symbol.value(), 4).convertToFormat(QImage::Format_Grayscale8);
  const int w = code.width() + (code.width() % 2);  // even, for the subsampled formats
  const int h = code.height() + (code.height() % 2);

  struct Case {
    QVideoFrameFormat::PixelFormat format;
    int offset;  // of the luminance byte within a pixel of plane 0
    int step;    // bytes per pixel in plane 0
  };
  for (const Case& c : {Case{QVideoFrameFormat::Format_NV12, 0, 1}, Case{QVideoFrameFormat::Format_YUV420P, 0, 1},
                        Case{QVideoFrameFormat::Format_YUYV, 0, 2}, Case{QVideoFrameFormat::Format_UYVY, 1, 2},
                        Case{QVideoFrameFormat::Format_BGRA8888, 1, 4}, Case{QVideoFrameFormat::Format_XRGB8888, 2, 4}}) {
    SCOPED_TRACE(QVideoFrameFormat::pixelFormatToString(c.format).toStdString());
    QVideoFrame frame(QVideoFrameFormat(QSize(w, h), c.format));
    ASSERT_TRUE(frame.map(QVideoFrame::WriteOnly));
    // Everything else mid-grey (chroma, alpha), the code in the luminance bytes; white margin.
    for (int p = 0; p < frame.planeCount(); ++p) std::memset(frame.bits(p), 0x80, frame.mappedBytes(p));
    for (int y = 0; y < h; ++y) {
      uchar* row = frame.bits(0) + y * frame.bytesPerLine(0);
      for (int x = 0; x < w; ++x) {
        const bool inside = x < code.width() && y < code.height();
        row[x * c.step + c.offset] = inside ? code.constScanLine(y)[x] : 0xff;
      }
    }
    frame.unmap();
    ASSERT_TRUE(frame.map(QVideoFrame::ReadOnly));
    const LuminancePlane plane = luminanceOf(frame);
    frame.unmap();
    ASSERT_EQ(plane.width, w);
    ASSERT_EQ(plane.height, h);
    const auto decoded = decodeQrLuminance(plane.pixels.data(), plane.width, plane.height, plane.width);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, content);
  }

  // A format without a luminance plane it can take is skipped, not misread.
  QVideoFrame other(QVideoFrameFormat(QSize(w, h), QVideoFrameFormat::Format_Jpeg));
  if (other.map(QVideoFrame::ReadOnly)) {
    EXPECT_TRUE(luminanceOf(other).pixels.empty());
    other.unmap();
  }
}

// One frame is decoded at a time: a frame offered while the worker is busy is dropped, not queued,
// and the worker takes frames again once it is done.
TEST(CameraScanner, FramesArrivingWhileTheDecoderIsBusyAreDropped) {
  const QByteArray content = chunkContent(QrChunk{BinaryQrChunk{0, 2, QByteArray(1200, '\x5a')}});
  const auto symbol = encodeQrSymbol(content);
  ASSERT_TRUE(symbol.isSuccess());
  // A large frame, so that its decode surely outlasts the next offer.
  const QImage code = renderQrSymbol(symbol.value(), 6).convertToFormat(QImage::Format_Grayscale8);
  const QSize size(1920, 1440);
  ASSERT_LE(code.width(), size.width());
  QVideoFrame frame(QVideoFrameFormat(size, QVideoFrameFormat::Format_NV12));
  ASSERT_TRUE(frame.map(QVideoFrame::WriteOnly));
  std::memset(frame.bits(0), 0xff, frame.mappedBytes(0));
  std::memset(frame.bits(1), 0x80, frame.mappedBytes(1));
  for (int y = 0; y < code.height(); ++y) {
    std::memcpy(frame.bits(0) + (y + 100) * frame.bytesPerLine(0) + 100, code.constScanLine(y), code.width());
  }
  frame.unmap();

  FrameDecoder decoder;
  QList<QByteArray> found;
  QObject::connect(&decoder, &FrameDecoder::detected, [&](const QByteArray& c) { found.append(c); });
  EXPECT_TRUE(decoder.offer(frame));
  EXPECT_FALSE(decoder.offer(frame)) << "the worker is still on the first frame";
  EXPECT_FALSE(decoder.offer(frame));
  QElapsedTimer clock;
  clock.start();
  while (found.isEmpty() && clock.elapsed() < 20000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  ASSERT_EQ(found.size(), 1);
  EXPECT_EQ(found[0], content);
  EXPECT_EQ(decoder.framesDecoded(), 1);
  EXPECT_EQ(decoder.framesDropped(), 2);
  EXPECT_TRUE(decoder.offer(frame)) << "an idle worker takes the next frame";
}

}  // namespace
}  // namespace fe
