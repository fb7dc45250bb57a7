# The Windows build (mingw-w64, see cmake/mingw-w64.cmake): tonvela.dll with its import library,
# the export-table check, and the Wine lane's tests. Included by the top-level CMakeLists.txt.
set(TONVELA_PORTAUDIO_DLL "portaudio_x64.dll" CACHE STRING
    "The PortAudio DLL that a host ships beside tonvela.dll")
find_program(TONVELA_DLLTOOL NAMES ${TONVELA_MINGW_TRIPLE}-dlltool REQUIRED)
find_program(TONVELA_OBJDUMP NAMES ${TONVELA_MINGW_TRIPLE}-objdump REQUIRED)

# FFmpeg 5.1 and PortAudio built for Windows (scripts/build-windows-deps): their headers, their
# import libraries and, for the tests, their DLLs.
set(TONVELA_WINDOWS_DEPS ${CMAKE_SOURCE_DIR}/build/windows-deps CACHE PATH
    "The prefix of the Windows builds of FFmpeg and PortAudio (bin, include, lib)")
if(NOT EXISTS ${TONVELA_WINDOWS_DEPS}/include/portaudio.h
   OR NOT EXISTS ${TONVELA_WINDOWS_DEPS}/lib/libavformat.dll.a)
  message(FATAL_ERROR "No Windows builds of FFmpeg and PortAudio in ${TONVELA_WINDOWS_DEPS}: "
                      "run scripts/build-windows-deps")
endif()
set(TONVELA_DEP_INCLUDE ${TONVELA_WINDOWS_DEPS}/include)
set(TONVELA_DEP_BIN ${TONVELA_WINDOWS_DEPS}/bin)
# PortAudio's own build, without the prefix's additions to its exports: the DLL must load with it.
set(TONVELA_STOCK_PORTAUDIO ${TONVELA_WINDOWS_DEPS}/portaudio-stock/bin/portaudio_x64.dll)
set(TONVELA_IMPORT_LIBS "")
foreach(_name avformat avcodec avutil swresample)
  list(APPEND TONVELA_IMPORT_LIBS ${TONVELA_WINDOWS_DEPS}/lib/lib${_name}.dll.a)
endforeach()
# PortAudio under another name: its import library made from the same export list.
if(TONVELA_PORTAUDIO_DLL STREQUAL "portaudio_x64.dll")
  list(APPEND TONVELA_IMPORT_LIBS ${TONVELA_WINDOWS_DEPS}/lib/libportaudio_x64.dll.a)
else()
  set(_pa_lib ${CMAKE_BINARY_DIR}/imports/lib${TONVELA_PORTAUDIO_DLL}.a)
  add_custom_command(OUTPUT ${_pa_lib}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/imports
    COMMAND ${TONVELA_DLLTOOL} -d ${TONVELA_WINDOWS_DEPS}/lib/portaudio_x64.def
            -D ${TONVELA_PORTAUDIO_DLL} -l ${_pa_lib}
    DEPENDS ${TONVELA_WINDOWS_DEPS}/lib/portaudio_x64.def VERBATIM)
  add_custom_target(tonvela_portaudio_import DEPENDS ${_pa_lib})
  list(APPEND TONVELA_IMPORT_LIBS ${_pa_lib})
endif()

# The DLL's entry point is in src/port/win32/dll: the test programs link the objects too.
target_sources(tonvela_objects PRIVATE ${TONVELA_PORT_WIN32_SOURCES})
target_include_directories(tonvela_objects PUBLIC ${TONVELA_DEP_INCLUDE})
target_compile_definitions(tonvela_objects PUBLIC NOMINMAX _WIN32_WINNT=0x0601)
target_compile_definitions(tonvela_objects PRIVATE
                           "TONVELA_PORTAUDIO_DLL=\"${TONVELA_PORTAUDIO_DLL}\"")
target_compile_options(tonvela_objects PRIVATE ${TONVELA_WARNINGS})
if(TARGET tonvela_portaudio_import)
  add_dependencies(tonvela_objects tonvela_portaudio_import)
endif()
set(TONVELA_WIN32_LIBS ole32 oleaut32 uuid winmm user32)

# tonvela.dll and its import library tonvela.lib. Everything the compiler's runtime needs is
# linked in, so a host ships only FFmpeg's and PortAudio's DLLs beside it.
add_library(tonvela SHARED $<TARGET_OBJECTS:tonvela_objects> ${TONVELA_PORT_WIN32_DLL_SOURCES}
            ${TONVELA_MODULE_DEF})
target_include_directories(tonvela PRIVATE include src)
target_compile_options(tonvela PRIVATE ${TONVELA_WARNINGS})
set_target_properties(tonvela PROPERTIES PREFIX "" IMPORT_PREFIX "" IMPORT_SUFFIX ".lib"
                      LINK_DEPENDS ${TONVELA_MODULE_DEF})
target_link_options(tonvela PRIVATE -static -Wl,--no-undefined)
target_link_libraries(tonvela PRIVATE ${TONVELA_IMPORT_LIBS} ${TONVELA_WIN32_LIBS})

include(CTest)
if(BUILD_TESTING AND EXISTS ${CMAKE_SOURCE_DIR}/tests/wine/CMakeLists.txt)
  add_subdirectory(tests/wine)
endif()

# tonvela.exe, the command-line host (tools/win32/tool.cmake).
add_subdirectory(tools)
