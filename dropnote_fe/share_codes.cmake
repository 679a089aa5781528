# Share codes and multi-part QR codes of the front end: the formats, QR encoding and decoding,
# and the scanner's collecting logic. No widgets: the dialogs build on this library.
find_package(PkgConfig REQUIRED)
find_package(Qt6 REQUIRED COMPONENTS Core Gui)
find_package(ZXing REQUIRED)
find_package(nlohmann_json REQUIRED)
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)

set(share_dir ${CMAKE_CURRENT_LIST_DIR})
add_library(dropnote_fe_share STATIC
  ${share_dir}/src/models/share_data.cpp
  ${share_dir}/src/models/qr_chunk.cpp
  ${share_dir}/src/utils/qr_code.cpp
  ${share_dir}/src/utils/qr_chunk_collector.cpp)
target_include_directories(dropnote_fe_share PUBLIC ${share_dir}/src)
target_link_libraries(dropnote_fe_share
  PUBLIC Qt6::Core Qt6::Gui nlohmann_json::nlohmann_json dropnote_proto
  PRIVATE ZXing::ZXing PkgConfig::QRENCODE)
# zxing-cpp 1.4 warns unless told which text() it is to give; only bytes() is used here.
target_compile_definitions(dropnote_fe_share PRIVATE ZX_USE_UTF8)

add_executable(dropnote_fe_share_tests
  ${share_dir}/tests/share_data_test.cpp
  ${share_dir}/tests/qr_chunk_test.cpp
  ${share_dir}/tests/qr_code_test.cpp
  ${share_dir}/tests/qr_chunk_collector_test.cpp
  ${share_dir}/tests/share_round_trip_test.cpp)
# The tests read some facts (the error-correction level) straight from zxing.
target_link_libraries(dropnote_fe_share_tests PRIVATE dropnote_fe_share ZXing::ZXing GTest::gtest GTest::gtest_main)
target_compile_definitions(dropnote_fe_share_tests PRIVATE ZX_USE_UTF8)
unoptimised_test_code(dropnote_fe_share_tests)
# The round trip with a real node's share codes runs from the black-box test that fetches them.
gtest_discover_tests(dropnote_fe_share_tests DISCOVERY_TIMEOUT 60
  TEST_FILTER "-RealNodeShareCodes.*"
  PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
