# Share codes and multi-part QR codes: their sources sit in models/ and utils/ and are part of
# dropnote_fe_core; this adds what they need (QImage, JSON, libqrencode, zxing-cpp) and their tests.
find_package(PkgConfig REQUIRED)
find_package(Qt6 6.4 REQUIRED COMPONENTS Gui)
find_package(ZXing REQUIRED)
find_package(nlohmann_json REQUIRED)
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)

target_link_libraries(dropnote_fe_core
  PUBLIC Qt6::Gui nlohmann_json::nlohmann_json
  PRIVATE ZXing::ZXing PkgConfig::QRENCODE)
# zxing-cpp 1.4 warns unless told which text() it is to give; only bytes() is used.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/utils/qr_code.cpp PROPERTIES COMPILE_DEFINITIONS ZX_USE_UTF8)

file(GLOB share_test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/tests/share/*.cpp)
add_executable(dropnote_fe_share_tests ${share_test_sources} ${CMAKE_CURRENT_LIST_DIR}/tests/support/test_main.cpp)
target_include_directories(dropnote_fe_share_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/tests)
# Some tests read facts (the error-correction level) straight from zxing.
target_link_libraries(dropnote_fe_share_tests PRIVATE dropnote_fe_core ZXing::ZXing GTest::gtest)
target_compile_definitions(dropnote_fe_share_tests PRIVATE ZX_USE_UTF8)
unoptimised_test_code(dropnote_fe_share_tests)
gtest_discover_tests(dropnote_fe_share_tests TEST_PREFIX "fe.share." DISCOVERY_TIMEOUT 60)
fe_discovered_tests_environment(dropnote_fe_share_tests "QT_QPA_PLATFORM=offscreen;NO_COLOR=1")

# With a real node: the whole program runs in a private network namespace and starts the node there.
if(TARGET dropnote_be)
  add_executable(dropnote_fe_share_node_tests ${CMAKE_CURRENT_LIST_DIR}/tests/share/node/share_codes_node_test.cpp
                                              ${CMAKE_CURRENT_LIST_DIR}/tests/support/test_main.cpp)
  target_include_directories(dropnote_fe_share_node_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/tests)
  target_link_libraries(dropnote_fe_share_node_tests PRIVATE dropnote_fe_core GTest::gtest)
  unoptimised_test_code(dropnote_fe_share_node_tests)
  add_dependencies(dropnote_fe_share_node_tests dropnote_be)
  add_test(NAME fe.share.node COMMAND ${CMAKE_SOURCE_DIR}/tools/netns.sh $<TARGET_FILE:dropnote_fe_share_node_tests>)
  set_tests_properties(fe.share.node PROPERTIES
    ENVIRONMENT "DROPNOTE_BE=$<TARGET_FILE:dropnote_be>;QT_QPA_PLATFORM=offscreen;NO_COLOR=1"
    TIMEOUT 300)
endif()
