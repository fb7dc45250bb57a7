// How the Linux device list names the server's devices and writes their pcm strings.
#pragma once

#include <cstddef>
#include <string>

#include "port/wave.h"

// `length` bytes of `text` as a wave name: at most 31 bytes, never half a UTF-8 character.
void up_cut_wave_name(const char* text, size_t length, char (&out)[UP_WAVE_NAME_CAPACITY]);

// The string that opens the server's device `name` through ALSA's pcm `pcm` ("pulse", whose
// argument is DEVICE, or "pipewire", whose argument is NODE): the name bare when it holds only
// letters, digits and "._-+@", else quoted; "" for an empty name or one with a control
// character, which no argument can carry without changing what the string opens.
std::string up_server_device_string(const std::string& pcm, const std::string& name);
