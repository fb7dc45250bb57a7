# What the Linux library links: FFmpeg, PulseAudio, ALSA, PortAudio (cmake/portaudio.cmake) and
# the threads and dl libraries, as TONVELA_DEPS. The library's tree and the fuzz build (fuzz/)
# both take it from here.
find_package(PkgConfig REQUIRED)
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil libswresample)
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
pkg_check_modules(ALSA REQUIRED IMPORTED_TARGET alsa)
find_package(Threads REQUIRED)
include(${CMAKE_CURRENT_LIST_DIR}/portaudio.cmake)

set(TONVELA_DEPS PkgConfig::FFMPEG ${TONVELA_PORTAUDIO_TARGETS} PkgConfig::PULSE PkgConfig::ALSA
  Threads::Threads ${CMAKE_DL_LIBS})
