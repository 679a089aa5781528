/*
 * Turns bytes into a grid of QR modules, the grid into a grayscale image, and pixels back into
 * bytes. encodeQrSymbol yields the grid, qrPixelsPerModule picks a scale for it and renderQrSymbol
 * draws it; decodeQrImage converts to one byte a pixel and leaves the reading to
 * decodeQrLuminance. Failures come back as a Result or an empty optional.
 */
#include "utils/qr_code.hpp"

#include <algorithm>
#include <cerrno>
#include <memory>

#include <qrencode.h>

#include <ZXing/DecodeHints.h>
#include <ZXing/ImageView.h>
#include <ZXing/ReadBarcode.h>

namespace fe {

QString qrEncodeErrorText(QrEncodeError error) {
  switch (error) {
    case QrEncodeError::tooLarge:
      return QStringLiteral("This part is too large for a QR code. Copy the data to the clipboard instead.");
    case QrEncodeError::failed:
      break;
  }
  return QStringLiteral("The QR code could not be created.");
}

Result<QrSymbol, QrEncodeError> encodeQrSymbol(QByteArrayView content) {
  // The encoder takes an int length; anything near it is far beyond version 40 (2953 bytes at L).
  if (content.size() > (1 << 20)) return Result<QrSymbol, QrEncodeError>::failure(QrEncodeError::tooLarge);
  // A null result does not say why encoding failed, errno does; clearing it first keeps an earlier
  // ERANGE from passing as tooLarge.
  errno = 0;
  // The data encoder, not the string functions: one byte-mode segment, NUL and any byte allowed.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeData(static_cast<int>(content.size()), reinterpret_cast<const unsigned char*>(content.data()),
                        0, QR_ECLEVEL_L),
      &QRcode_free);
  if (!code) return Result<QrSymbol, QrEncodeError>::failure(errno == ERANGE ? QrEncodeError::tooLarge : QrEncodeError::failed);
  QrSymbol symbol{code->version, code->width, {}};
  const auto modules = static_cast<std::size_t>(code->width) * code->width;
  symbol.dark.resize(modules);
  // Only the lowest bit of a module's byte is its colour; libqrencode uses the others to mark the
  // module's role.
  for (std::size_t i = 0; i < modules; ++i) symbol.dark[i] = (code->data[i] & 1) != 0;
  return Result<QrSymbol, QrEncodeError>::success(std::move(symbol));
}

int qrPixelsPerModule(const QrSymbol& symbol, int sidePixels) {
  const int modules = symbol.width + 2 * kQrQuietZoneModules;
  // A symbol 21 modules wide takes 29 with its margins: 300 pixels give 300 / 29 = 10 per module,
  // a 290-pixel image. Below 29 pixels the scale stays 1 and the image is larger than the square.
  return std::max(1, sidePixels / modules);
}

QImage renderQrSymbol(const QrSymbol& symbol, int pixelsPerModule) {
  const int scale = std::max(1, pixelsPerModule);
  const int side = (symbol.width + 2 * kQrQuietZoneModules) * scale;
  QImage image(side, side, QImage::Format_Grayscale8);
  image.fill(255);
  for (int y = 0; y < symbol.width; ++y) {
    for (int x = 0; x < symbol.width; ++x) {
      if (!symbol.isDark(x, y)) continue;
      const int left = (x + kQrQuietZoneModules) * scale;
      const int top = (y + kQrQuietZoneModules) * scale;
      // Each row is reached through scanLine because QImage pads rows to a multiple of four bytes:
      // 290 pixels occupy 292.
      for (int row = top; row < top + scale; ++row) std::fill_n(image.scanLine(row) + left, scale, std::uint8_t{0});
    }
  }
  return image;
}

std::optional<QByteArray> decodeQrLuminance(const std::uint8_t* pixels, int width, int height, int rowStride) {
  if (pixels == nullptr || width <= 0 || height <= 0) return std::nullopt;
  ZXing::DecodeHints hints;
  hints.setFormats(ZXing::BarcodeFormat::QRCode);
  hints.setTryHarder(true);
  const ZXing::ImageView view(pixels, width, height, ZXing::ImageFormat::Lum, rowStride);
  const ZXing::Result result = ZXing::ReadBarcode(view, hints);
  if (!result.isValid()) return std::nullopt;
  // bytes() is the content as encoded; text() would reinterpret it by a guessed character set.
  const auto& bytes = result.bytes();
  return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
}

std::optional<QByteArray> decodeQrImage(const QImage& image) {
  if (image.isNull()) return std::nullopt;
  const QImage gray = image.convertToFormat(QImage::Format_Grayscale8);
  // The stride has to be bytesPerLine(), padding included, and gray must live through the call, as
  // its buffer is read in place.
  return decodeQrLuminance(gray.constBits(), gray.width(), gray.height(), static_cast<int>(gray.bytesPerLine()));
}

}  // namespace fe
