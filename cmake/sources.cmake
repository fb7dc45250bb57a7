# The library's sources, one list per folder of src/. The Linux library, the Windows tree
# (cmake/windows.cmake) and the fuzz build (fuzz/) all take them from here: a new file goes into
# its folder's list.
cmake_path(GET CMAKE_CURRENT_LIST_DIR PARENT_PATH _tonvela_top)

# tonvela_source_list(VAR folder files...): VAR is the files of src/<folder>, as full paths.
function(tonvela_source_list var folder)
  set(_files ${ARGN})
  list(TRANSFORM _files PREPEND ${_tonvela_top}/src/${folder}/)
  set(${var} ${_files} PARENT_SCOPE)
endfunction()

tonvela_source_list(TONVELA_CORE_SOURCES core
  module.cpp)
tonvela_source_list(TONVELA_DEVICES_SOURCES devices
  audio_job.cpp
  audio_library.cpp
  device_flags.cpp
  device_report.cpp
  endpoint_catalogue.cpp
  handset_preference.cpp
  library_lock.cpp
  stream_end.cpp)
tonvela_source_list(TONVELA_EXPORTS_SOURCES exports
  module_exports.cpp)
tonvela_source_list(TONVELA_MEDIA_SOURCES media
  media_file.cpp)
tonvela_source_list(TONVELA_MIXER_SOURCES mixer
  mixer.cpp
  volume_access.cpp
  volume_exports.cpp
  volume_poll.cpp)
tonvela_source_list(TONVELA_PLAYBACK_SOURCES playback
  audio_file_reader.cpp
  playback_exports.cpp
  sound_player.cpp)
tonvela_source_list(TONVELA_RECORD_SOURCES record
  audio_file_writer.cpp
  recording_exports.cpp
  sound_recorder.cpp)
tonvela_source_list(TONVELA_PORT_COMMON_SOURCES port/common
  device_set.cpp
  endpoints.cpp
  stream_notes.cpp
  up_log.cpp
  up_sys.cpp
  up_sys_event.cpp
  utf8.cpp
  wave_dispatch.cpp)
tonvela_source_list(TONVELA_PORT_POSIX_SOURCES port/posix
  device_set_alsa.cpp
  endpoints_pulse.cpp
  pulse_connection.cpp
  pulse_defaults.cpp
  pulse_tracking.cpp
  text.cpp
  up_log.cpp
  up_sys.cpp
  up_sys_event.cpp
  wave_alsa.cpp
  wave_quiet.cpp
  window.cpp)
tonvela_source_list(TONVELA_PORT_WIN32_SOURCES port/win32
  default_endpoint.cpp
  device_set_mmdevice.cpp
  endpoints_mmdevice.cpp
  inert_msvc.cpp
  text.cpp
  up_log.cpp
  up_sys.cpp
  up_sys_event.cpp
  wave_winmm.cpp
  window.cpp
  winmm.cpp)
# The DLL's entry point: in tonvela.dll only, not in the objects the Wine lane's tests link.
tonvela_source_list(TONVELA_PORT_WIN32_DLL_SOURCES port/win32/dll
  dll_main.cpp)

# What every platform builds; each adds its src/port/<platform> list.
set(TONVELA_PORTABLE_SOURCES
  ${TONVELA_CORE_SOURCES}
  ${TONVELA_DEVICES_SOURCES}
  ${TONVELA_EXPORTS_SOURCES}
  ${TONVELA_MEDIA_SOURCES}
  ${TONVELA_MIXER_SOURCES}
  ${TONVELA_PLAYBACK_SOURCES}
  ${TONVELA_PORT_COMMON_SOURCES}
  ${TONVELA_RECORD_SOURCES})
