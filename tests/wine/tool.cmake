# tonvela.exe under wine64: its help, `devices` over the audio rig, and command-line errors.
# Included from tools/win32/tool.cmake, so tests/wine/CMakeLists.txt need not know of it.
set(TONVELA_TOOL_DLL_DIRS "${TONVELA_DEP_BIN}" CACHE STRING
    "Folders (;-separated) of the DLLs tonvela.dll loads, for the tool's Wine tests")
string(REPLACE ";" "\\;" _tool_dll_dirs "${TONVELA_TOOL_DLL_DIRS}")
add_test(NAME wine_tool
         COMMAND bash ${CMAKE_SOURCE_DIR}/tests/wine/tool-test ${TONVELA_WINE64}
                 $<TARGET_FILE:tonvela_cli> ${CMAKE_SOURCE_DIR}/scripts/audio-rig
                 "${_tool_dll_dirs}")
set_tests_properties(wine_tool PROPERTIES
  ENVIRONMENT "WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix;WINEDEBUG=-all"
  FIXTURES_REQUIRED wine LABELS "wine;rig" RESOURCE_LOCK rig TIMEOUT 300)
