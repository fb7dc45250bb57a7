# tonvela.exe: the same commands over the Windows pieces of win32/, linked against tonvela.dll's
# import library like any Windows host. Included from tools/CMakeLists.txt for WIN32 builds.
set(CLI_WIN32_SOURCES
  win32/console.cpp
  win32/devices.cpp
  win32/files.cpp
  win32/window.cpp)
add_executable(tonvela_cli main.cpp ${CLI_SOURCES} ${CLI_WIN32_SOURCES})
set_target_properties(tonvela_cli PROPERTIES OUTPUT_NAME tonvela)
target_include_directories(tonvela_cli PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}
  ${CMAKE_SOURCE_DIR}/include ${TONVELA_DEP_INCLUDE})
target_compile_definitions(tonvela_cli PRIVATE NOMINMAX WIN32_LEAN_AND_MEAN
  _WIN32_WINNT=0x0601 TONVELA_PORTAUDIO_DLL="${TONVELA_PORTAUDIO_DLL}"
  TONVELA_TOOL_VERSION="${PROJECT_VERSION}")
target_compile_options(tonvela_cli PRIVATE ${TONVELA_WARNINGS})
# The compiler's runtime is linked in: beside the exe a user needs only tonvela.dll and its DLLs.
target_link_options(tonvela_cli PRIVATE -static)
target_link_libraries(tonvela_cli PRIVATE tonvela ole32 winmm user32 shell32)

# A copy of the DLL beside the exe, so that it starts from its own folder.
add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/tonvela.dll
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:tonvela> ${CMAKE_CURRENT_BINARY_DIR}/tonvela.dll
  DEPENDS tonvela
  VERBATIM)
add_custom_target(tonvela_cli_dll ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/tonvela.dll)

if(BUILD_TESTING AND TONVELA_WINE64)
  include(${CMAKE_SOURCE_DIR}/tests/wine/tool.cmake)
endif()
