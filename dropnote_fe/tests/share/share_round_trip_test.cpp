// Share codes through real QR images: payload -> chunks -> libqrencode -> image -> zxing ->
// collector -> payload, with the chunks scanned out of order. (The same with a real node's contact
// card and identity: node/share_codes_node_test.cpp.)
#include <gtest/gtest.h>

#include "share/qr_travel.hpp"
#include "support/qt_printing.hpp"

namespace fe {
namespace {

TEST(ShareRoundTrip, IdentitySizedBytesAndAShareTextComeBackIdentical) {
  QByteArray bytes;
  for (int i = 0; i < 7600; ++i) bytes.append(static_cast<char>((i * 131) >> 3));
  const auto binary = throughQrImages(ShareDataBinary{bytes});
  EXPECT_EQ(binary.chunks, 4u);
  EXPECT_EQ(binary.versions, (std::vector<int>{6, 37, 37, 37}));
  EXPECT_EQ(binary.payload, ShareData{ShareDataBinary{bytes}});

  const QString text = DropnoteShareData{QString::fromUtf8("Holiday \"pics\" | \u00e9t\u00e9 \U0001F600"), "12D3KooWPeer",
                                         "0f8fad5b-d9cb-469f-a165-70867728950e"}.toJsonString();
  const auto shared = throughQrImages(ShareDataString{text});
  EXPECT_EQ(shared.chunks, 1u);
  ASSERT_TRUE(shared.payload.has_value());
  const auto parsed = fromJsonString(sharableString(*shared.payload));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(std::get<DropnoteShareData>(*parsed).toJsonString(), text);
}

}  // namespace
}  // namespace fe
