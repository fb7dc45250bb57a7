// What the shared cases need to know of the lane they run in. Each lane (the Linux unit tests,
// the Wine lane) defines ThisLane() once.
#pragma once

namespace contract {

enum class CodePage {
    Utf8,      // Linux: up_text_to_narrow writes UTF-8
    Ansi1252,  // Windows with the ANSI code page 1252 (the Wine lane's)
    Unknown,   // an ANSI code page the text cases have no expectations for: they skip
};

struct Lane {
    const char* name;
    CodePage narrow;
};

const Lane& ThisLane();

}  // namespace contract
