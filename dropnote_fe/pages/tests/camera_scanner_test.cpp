// The camera path's one piece that runs without a camera: taking the luminance plane out of a
// video frame, in the pixel formats cameras deliver, so that zxing reads the code from it.
#include "widgets/share/camera_scanner.hpp"

#include "models/qr_chunk.hpp"
#include "utils/qr_code.hpp"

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

}  // namespace
}  // namespace fe
