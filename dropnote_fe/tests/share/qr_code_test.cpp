// QR codes made by libqrencode, drawn, and read back by zxing.
#include <gtest/gtest.h>

#include <ZXing/DecodeHints.h>
#include <ZXing/ImageView.h>
#include <ZXing/ReadBarcode.h>

#include "models/qr_chunk.hpp"
#include "utils/qr_code.hpp"
#include "support/qt_printing.hpp"

namespace fe {
namespace {

// Turns content bytes into QR symbols, draws them and reads the images back, expecting the same
// bytes. encodeQrSymbol picks the version or reports tooLarge, renderQrSymbol draws at a whole
// number of pixels per module, and decodeQrImage gives the bytes or no value. The bytes made here
// step by 31, an odd number, so 256 in a row hold every byte value once.
QByteArray everyByte(int size) {
  QByteArray bytes;
  for (int i = 0; i < size; ++i) bytes.append(static_cast<char>((i * 31 + 7) & 0xff));
  return bytes;
}

// An encoding failure and an unreadable image both give nullopt, so a comparison with the content
// fails in either case.
std::optional<QByteArray> throughImage(const QByteArray& content, int pixelsPerModule = 3) {
  const auto symbol = encodeQrSymbol(content);
  if (symbol.isFailure()) return std::nullopt;
  return decodeQrImage(renderQrSymbol(symbol.value(), pixelsPerModule));
}

TEST(QrCode, FullBinaryChunkIsVersion37AtLevelLAndReadsBackExactly) {
  // 2600 bytes leave the first piece full: its 2500 bytes after 31 of header and bar make 2531.
  const auto chunks = splitToChunks(ShareData{ShareDataBinary{everyByte(2600)}});
  ASSERT_EQ(chunks.size(), 2u);
  const QByteArray content = chunkContent(chunks[0]);
  ASSERT_EQ(content.size(), 2531);
  const auto symbol = encodeQrSymbol(content);
  ASSERT_TRUE(symbol.isSuccess());
  EXPECT_EQ(symbol.value().version, 37);
  EXPECT_EQ(symbol.value().width, 17 + 4 * 37);
  const QImage image = renderQrSymbol(symbol.value(), 2);
  // Four quiet modules on each side: (165 + 8) * 2 = 346 pixels.
  EXPECT_EQ(image.width(), (symbol.value().width + 8) * 2);
  EXPECT_EQ(decodeQrImage(image), content);
  // The level is in the symbol's format information, which zxing reads back.
  const ZXing::Result read = ZXing::ReadBarcode(
      ZXing::ImageView(image.constBits(), image.width(), image.height(), ZXing::ImageFormat::Lum,
                       static_cast<int>(image.bytesPerLine())),
      ZXing::DecodeHints().setFormats(ZXing::BarcodeFormat::QRCode));
  ASSERT_TRUE(read.isValid());
  EXPECT_EQ(read.ecLevel(), "L");
}

TEST(QrCode, SmallestVersionHoldsTheContent) {
  // Byte-mode capacity at level L: version 1 holds 17 bytes, version 2 holds 32, version 40 holds 2953.
  const struct { int size; int version; } cases[] = {{17, 1}, {18, 2}, {32, 2}, {2953, 40}};
  for (const auto& c : cases) {
    const auto symbol = encodeQrSymbol(everyByte(c.size));
    ASSERT_TRUE(symbol.isSuccess()) << c.size;
    EXPECT_EQ(symbol.value().version, c.version) << c.size;
  }
  // One byte more than version 40, the largest, can hold.
  EXPECT_EQ(encodeQrSymbol(everyByte(2954)).error(), QrEncodeError::tooLarge);
}

TEST(QrCode, TextPieceOfTwoByteCharactersIsTooLargeInsteadOfACrash) {
  const auto chunks = splitToChunks(ShareData{ShareDataString{QString(2500, QChar(0xe9))}});
  ASSERT_EQ(chunks.size(), 1u);
  const QByteArray content = chunkContent(chunks[0]);
  // By UTF-16 units this is one chunk, but each é takes two bytes in UTF-8: 5031 in all, far above
  // the 2953 that fit.
  EXPECT_EQ(content.size(), 31 + 5000);
  const auto symbol = encodeQrSymbol(content);
  ASSERT_FALSE(symbol.isSuccess());
  EXPECT_EQ(symbol.error(), QrEncodeError::tooLarge);
  EXPECT_FALSE(qrEncodeErrorText(symbol.error()).isEmpty());
}

TEST(QrCode, DecodingGivesContentBytesNotAGuessedText) {
  const QByteArray contents[] = {
      QByteArray("{\"index\":0,\"total\":1,\"type\":0}|h\xc3\xa9llo \xe2\x82\xac"),  // UTF-8 text
      QByteArray("{\"index\":0,\"total\":1,\"type\":1}|\x00\xff\x7c\x80\xa4", 36),   // Latin-1 lookalikes, NUL
      QByteArray("\x1b\x7c\xc3", 3),
  };
  for (const auto& content : contents) EXPECT_EQ(throughImage(content), content) << content.toHex().toStdString();
}

TEST(QrCode, RendersAtWholePixelsPerModuleWithAQuietZone) {
  const auto symbol = encodeQrSymbol(QByteArray("{\"index\":0,\"total\":1,\"type\":0}|x"));
  ASSERT_TRUE(symbol.isSuccess());
  const int modules = symbol.value().width + 2 * kQrQuietZoneModules;
  // 32 bytes of content give version 2, 25 modules wide and 33 with the quiet zone. 169 pixels
  // hold 33 modules five times with 4 to spare; 10 pixels do not hold them once, and the result is
  // still 1.
  EXPECT_EQ(qrPixelsPerModule(symbol.value(), modules * 5 + 4), 5);
  EXPECT_EQ(qrPixelsPerModule(symbol.value(), 10), 1);
  const QImage image = renderQrSymbol(symbol.value(), 4);
  // The quiet zone is white, the top-left finder pattern's corner module black.
  const int quiet = kQrQuietZoneModules * 4;
  for (int i = 0; i < quiet; ++i) EXPECT_EQ(qGray(image.pixel(i, i)), 255);
  EXPECT_EQ(qGray(image.pixel(quiet, quiet)), 0);
  // At 4 pixels per module this is the far corner of the same black module.
  EXPECT_EQ(qGray(image.pixel(quiet + 3, quiet + 3)), 0);
  for (int scale : {1, 2, 5}) EXPECT_TRUE(decodeQrImage(renderQrSymbol(symbol.value(), scale)).has_value()) << scale;
  QImage blank(64, 64, QImage::Format_Grayscale8);
  blank.fill(255);
  // An image without a code and a null image both give no value.
  EXPECT_FALSE(decodeQrImage(blank).has_value());
  EXPECT_FALSE(decodeQrImage(QImage()).has_value());
}

}  // namespace
}  // namespace fe
