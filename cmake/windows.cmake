# The Windows build (mingw-w64, see cmake/mingw-w64.cmake): tonvela.dll with its import library,
# the export-table check, and the Wine lane's tests. Included by the top-level CMakeLists.txt.
option(TONVELA_WERROR "Treat warnings as errors" ON)
set(TONVELA_PORTAUDIO_DLL "portaudio_x64.dll" CACHE STRING
    "The PortAudio DLL that a host ships beside tonvela.dll")
set(TONVELA_WARNINGS -Wall -Wextra)
if(TONVELA_WERROR)
  list(APPEND TONVELA_WARNINGS -Werror)
endif()

find_program(TONVELA_NM NAMES ${TONVELA_MINGW_TRIPLE}-nm REQUIRED)
find_program(TONVELA_DLLTOOL NAMES ${TONVELA_MINGW_TRIPLE}-dlltool REQUIRED)
find_program(TONVELA_OBJDUMP NAMES ${TONVELA_MINGW_TRIPLE}-objdump REQUIRED)
find_program(TONVELA_HOST_NM NAMES nm REQUIRED NO_CMAKE_FIND_ROOT_PATH)

# Debian's headers of FFmpeg and PortAudio, through a folder that holds only them: the rest of
# the multiarch folder is Linux's and must stay off the Windows include path.
set(_host_include_dirs /usr/include/x86_64-linux-gnu /usr/include)
find_path(TONVELA_FFMPEG_INCLUDE libavformat/avformat.h PATHS ${_host_include_dirs}
          NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
find_path(TONVELA_PORTAUDIO_INCLUDE portaudio.h PATHS ${_host_include_dirs}
          NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
set(TONVELA_DEP_INCLUDE ${CMAKE_BINARY_DIR}/dep-include)
file(MAKE_DIRECTORY ${TONVELA_DEP_INCLUDE})
foreach(_lib libavformat libavcodec libavutil libswresample)
  file(CREATE_LINK ${TONVELA_FFMPEG_INCLUDE}/${_lib} ${TONVELA_DEP_INCLUDE}/${_lib} SYMBOLIC)
endforeach()
file(CREATE_LINK ${TONVELA_PORTAUDIO_INCLUDE}/portaudio.h ${TONVELA_DEP_INCLUDE}/portaudio.h
     SYMBOLIC)

# The Linux builds of the same FFmpeg release say which library each function lives in.
set(_host_lib_dirs /usr/lib/x86_64-linux-gnu /usr/lib)
set(TONVELA_FFMPEG_DLLS "")
foreach(_pair avformat:avformat-59 avcodec:avcodec-59 avutil:avutil-57 swresample:swresample-4)
  string(REPLACE ":" ";" _pair ${_pair})
  list(GET _pair 0 _name)
  list(GET _pair 1 _dll)
  find_file(TONVELA_LINUX_${_name} lib${_name}.so PATHS ${_host_lib_dirs}
            NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  list(APPEND TONVELA_FFMPEG_DLLS "${_dll}.dll=${TONVELA_LINUX_${_name}}")
  list(APPEND TONVELA_IMPORT_BASES ${_dll})
endforeach()
string(REGEX REPLACE "\\.dll$" "" _pa_base ${TONVELA_PORTAUDIO_DLL})
list(APPEND TONVELA_IMPORT_BASES ${_pa_base})

file(GLOB_RECURSE TONVELA_PORTABLE_SOURCES CONFIGURE_DEPENDS
  src/core/*.cpp src/playback/*.cpp src/record/*.cpp src/mixer/*.cpp src/devices/*.cpp)
# The device report is a Linux diagnostic (include/tonvela.h declares it there only).
list(REMOVE_ITEM TONVELA_PORTABLE_SOURCES ${CMAKE_SOURCE_DIR}/src/devices/device_report.cpp)
file(GLOB TONVELA_WIN32_SOURCES CONFIGURE_DEPENDS src/port/common/*.cpp src/port/win32/*.cpp)
list(REMOVE_ITEM TONVELA_WIN32_SOURCES ${CMAKE_SOURCE_DIR}/src/port/win32/dll_main.cpp)

set(TONVELA_WIN32_LIBS ole32 oleaut32 uuid winmm user32)

add_library(tonvela_objects OBJECT ${TONVELA_PORTABLE_SOURCES} ${TONVELA_WIN32_SOURCES})
target_include_directories(tonvela_objects PUBLIC include src ${TONVELA_DEP_INCLUDE})
target_compile_definitions(tonvela_objects PUBLIC TONVELA_BUILD NOMINMAX _WIN32_WINNT=0x0601)
target_compile_options(tonvela_objects PRIVATE ${TONVELA_WARNINGS})

# Import libraries for FFmpeg and PortAudio, from what the objects call.
set(TONVELA_IMPORTS ${CMAKE_BINARY_DIR}/imports)
file(GENERATE OUTPUT ${TONVELA_IMPORTS}/objects.txt
     CONTENT "$<JOIN:$<TARGET_OBJECTS:tonvela_objects>,\n>\n")
set(TONVELA_IMPORT_LIBS "")
set(TONVELA_DELAY_LIBS "")
foreach(_base ${TONVELA_IMPORT_BASES})
  list(APPEND TONVELA_IMPORT_LIBS ${TONVELA_IMPORTS}/lib${_base}.dll.a)
  list(APPEND TONVELA_DELAY_LIBS ${TONVELA_IMPORTS}/lib${_base}.delay.a)
endforeach()
add_custom_command(
  OUTPUT ${TONVELA_IMPORT_LIBS} ${TONVELA_DELAY_LIBS}
  COMMAND bash ${CMAKE_SOURCE_DIR}/cmake/make-import-libs ${TONVELA_IMPORTS} ${TONVELA_NM}
          ${TONVELA_DLLTOOL} ${TONVELA_HOST_NM} ${TONVELA_IMPORTS}/objects.txt
          ${TONVELA_PORTAUDIO_DLL} ${TONVELA_FFMPEG_DLLS}
  DEPENDS $<TARGET_OBJECTS:tonvela_objects> ${CMAKE_SOURCE_DIR}/cmake/make-import-libs
          ${TONVELA_IMPORTS}/objects.txt
  COMMENT "Import libraries of FFmpeg and PortAudio"
  VERBATIM)
add_custom_target(tonvela_imports DEPENDS ${TONVELA_IMPORT_LIBS} ${TONVELA_DELAY_LIBS})

# tonvela.dll and its import library tonvela.lib. Everything the compiler's runtime needs is
# linked in, so a host ships only FFmpeg's and PortAudio's DLLs beside it.
add_library(tonvela SHARED $<TARGET_OBJECTS:tonvela_objects> src/port/win32/dll_main.cpp
            ${TONVELA_MODULE_DEF})
add_dependencies(tonvela tonvela_imports)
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
