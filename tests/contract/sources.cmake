# The contract tests of the platform boundary, which every platform's lane runs (tests/unit on
# Linux, tests/wine under Wine).
set(TONVELA_CONTRACT_TEST_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/support_layer_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/text_test.cpp)
