# tonvela.exe under wine64: its help, `devices` over the audio rig, and command-line errors.
# Included from tools/win32/tool.cmake, so tests/wine/CMakeLists.txt need not know of it.
set(TONVELA_TOOL_DLL_DIRS "${TONVELA_DEP_BIN}" CACHE STRING
    "Folders (;-separated) of the DLLs tonvela.dll loads, for the tool's Wine tests")
string(REPLACE ";" "\\;" _tool_dll_dirs "${TONVELA_TOOL_DLL_DIRS}")
add_test(NAME wine_tool
         COMMAND bash ${CMAKE_SOURCE_DIR}/tests/wine/tool-test ${TONVELA_WINE64}
                 $<TARGET_FILE:tonvela_cli> ${CMAKE_SOURCE_DIR}/scripts/audio-rig
                 "${_tool_dll_dirs}")
# The prefix is shared: wine_unit registers the policy object in it, which moves the defaults a
# run of the tool would read.
set_tests_properties(wine_tool PROPERTIES
  ENVIRONMENT "WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix;WINEDEBUG=-all"
  FIXTURES_REQUIRED wine LABELS "wine;rig" RESOURCE_LOCK "rig;wine_registry" TIMEOUT 300)

# The window and the wait of tools/win32, without the library.
if(TARGET GTest::gtest_main)
  add_executable(tonvela_tool_wine ${CMAKE_CURRENT_LIST_DIR}/tool/host_window_test.cpp
                 ${CMAKE_SOURCE_DIR}/tools/win32/window.cpp
                 ${CMAKE_SOURCE_DIR}/tools/win32/console.cpp ${CMAKE_SOURCE_DIR}/tools/keys.cpp)
  target_include_directories(tonvela_tool_wine PRIVATE ${CMAKE_SOURCE_DIR}/tools
                             ${CMAKE_SOURCE_DIR}/include)
  target_compile_definitions(tonvela_tool_wine PRIVATE NOMINMAX WIN32_LEAN_AND_MEAN
                             _WIN32_WINNT=0x0601)
  target_compile_options(tonvela_tool_wine PRIVATE ${TONVELA_WARNINGS})
  target_link_options(tonvela_tool_wine PRIVATE -static)
  target_link_libraries(tonvela_tool_wine PRIVATE user32 shell32 GTest::gtest GTest::gtest_main)
  add_test(NAME wine_tool_window COMMAND ${TONVELA_WINE64} $<TARGET_FILE:tonvela_tool_wine>
           --gtest_color=no)
  set_tests_properties(wine_tool_window PROPERTIES
    ENVIRONMENT "WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix;WINEDEBUG=-all"
    FIXTURES_REQUIRED wine LABELS wine TIMEOUT 120)
endif()
