// The audio library's host API as the module sees it: its device list and the devices behind a
// stream. (Grows with device selection.)
#pragma once

// Makes the platform's audio stack quiet on the standard streams; once per process.
void up_wave_quiet_once();
