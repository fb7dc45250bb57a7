# PortAudio for Linux: the static ALSA-only build of scripts/build-portaudio, linked into the
# library and hidden there, which lets the library silence PortAudio's diagnostics
# (TONVELA_PORTAUDIO=its prefix, as the project's scripts configure); or, without it, the system's
# shared PortAudio, whose diagnostics reach standard error and which tries a JACK server too.
set(TONVELA_PORTAUDIO "" CACHE PATH "Prefix of scripts/build-portaudio; empty: the system's PortAudio")
if(TONVELA_PORTAUDIO)
  foreach(_f lib/libportaudio.a include/portaudio.h)
    if(NOT EXISTS ${TONVELA_PORTAUDIO}/${_f})
      message(FATAL_ERROR "TONVELA_PORTAUDIO=${TONVELA_PORTAUDIO} has no ${_f} (scripts/build-portaudio)")
    endif()
  endforeach()
  add_library(tonvela_portaudio STATIC IMPORTED)
  set_target_properties(tonvela_portaudio PROPERTIES
    IMPORTED_LOCATION ${TONVELA_PORTAUDIO}/lib/libportaudio.a
    INTERFACE_INCLUDE_DIRECTORIES ${TONVELA_PORTAUDIO}/include
    INTERFACE_COMPILE_DEFINITIONS TONVELA_OWN_PORTAUDIO
    INTERFACE_LINK_LIBRARIES "PkgConfig::ALSA;Threads::Threads;m")
  set(TONVELA_PORTAUDIO_TARGETS tonvela_portaudio)
  message(STATUS "PortAudio: ${TONVELA_PORTAUDIO} (static, ALSA)")
else()
  pkg_check_modules(PORTAUDIO REQUIRED IMPORTED_TARGET portaudio-2.0)
  set(TONVELA_PORTAUDIO_TARGETS PkgConfig::PORTAUDIO)
  message(STATUS "PortAudio: the system's (its diagnostics reach standard error)")
endif()
