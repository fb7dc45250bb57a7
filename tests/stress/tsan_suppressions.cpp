// The audio library's ALSA pulse plugin runs PulseAudio's threaded main loop inside the process;
// those libraries are not built for ThreadSanitizer and hand memory between their threads in ways
// it cannot see. Their own reports are silenced; races in this project's code are still reported.
extern "C" const char* __tsan_default_suppressions() {
    return "race:libpulsecommon-*.so\n"
           "race:libpulse.so*\n"
           "race:libasound_module_pcm_pulse.so\n";
}
