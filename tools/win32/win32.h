// Between the Windows files of the tool.
#pragma once

#include <windows.h>

#include <string>

#include "platform.h"

namespace cli {

// Moves the messages posted to this thread into the window's queue (others are dispatched);
// true when the window holds messages.
bool PumpWindow(HostWindow& window);

// UTF-16 from and to UTF-8; false for what does not convert.
bool Widen(const std::string& text, std::wstring* out);
std::string Narrow(const wchar_t* text);

// The system's text for an error code, without the final period and line break.
std::string SystemMessage(DWORD error);

}  // namespace cli
