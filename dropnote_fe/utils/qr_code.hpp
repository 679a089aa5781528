// QR codes of chunk contents: encoding with libqrencode, rendering to an image, decoding with zxing.
//
// A content is encoded as one 8-bit byte-mode segment without ECI, at level L, in the smallest
// version that holds it; content too large for version 40 yields QrEncodeError::tooLarge, never a
// crash. Images are drawn at a whole number of pixels per module with a quiet zone: a code
// scaled by a fraction did not decode. Decoding returns the code's content bytes as they were
// encoded, whatever their character set.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QImage>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

#include "utils/result.hpp"

namespace fe {

// Four modules of light margin, as ISO/IEC 18004 asks for.
inline constexpr int kQrQuietZoneModules = 4;

struct QrSymbol {
  int version = 0;
  int width = 0;                // modules per side
  std::vector<bool> dark;       // row by row, width * width

  bool isDark(int x, int y) const { return dark[static_cast<std::size_t>(y) * width + x]; }
};

enum class QrEncodeError { tooLarge, failed };

// What the share dialog shows in place of a code that could not be made.
QString qrEncodeErrorText(QrEncodeError error);

Result<QrSymbol, QrEncodeError> encodeQrSymbol(QByteArrayView content);

// The largest whole number of pixels per module at which the symbol and its quiet zone fit into a
// square of `sidePixels`; at least 1.
int qrPixelsPerModule(const QrSymbol& symbol, int sidePixels);

// Black modules on white, quiet zone included: (width + 2 * quiet zone) * pixelsPerModule square.
QImage renderQrSymbol(const QrSymbol& symbol, int pixelsPerModule);

// The content bytes of the first QR code found in a luminance plane (one byte a pixel), or none.
std::optional<QByteArray> decodeQrLuminance(const std::uint8_t* pixels, int width, int height, int rowStride);
std::optional<QByteArray> decodeQrImage(const QImage& image);

}  // namespace fe
