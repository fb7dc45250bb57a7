#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "port/posix/wave_names.h"
#include "support/rig.h"

namespace {

TEST(WaveNames, ADescriptionIsCutTo31BytesWithoutSplittingACharacter) {
    const struct {
        const char* what;
        std::string text;
        std::string name;
    } cases[] = {
        {"short", "QUIVEK USB PHONE Analog Stereo", "QUIVEK USB PHONE Analog Stereo"},
        {"exactly 31", std::string(31, 'a'), std::string(31, 'a')},
        {"longer", std::string(40, 'b'), std::string(31, 'b')},
        // "é" is two bytes: at bytes 30 and 31 it would be split, so it goes whole.
        {"two-byte character across the cut", std::string(30, 'c') + "\xC3\xA9" + "d",
         std::string(30, 'c')},
        {"three-byte character across the cut", std::string(29, 'e') + "\xE2\x82\xAC" + "f",
         std::string(29, 'e')},
        {"character ending at the cut", std::string(29, 'g') + "\xC3\xA9" + "h",
         std::string(29, 'g') + "\xC3\xA9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        char out[UP_WAVE_NAME_CAPACITY];
        std::memset(out, '#', sizeof out);
        up_cut_wave_name(c.text.c_str(), c.text.size(), out);
        EXPECT_EQ(std::string(out), c.name);
        EXPECT_EQ(out[UP_WAVE_NAME_CAPACITY - 1], '\0');
    }
}

TEST(WaveNames, AServersDeviceNameNeverChangesWhatThePcmStringOpens) {
    const struct {
        const char* pcm;
        std::string name;
        std::string opens;
    } cases[] = {
        {"pulse", tvtest::kHandsetSink, std::string("pulse:DEVICE=") + tvtest::kHandsetSink},
        {"pipewire", tvtest::kBuiltinSource,
         std::string("pipewire:NODE=") + tvtest::kBuiltinSource},
        // Argument separators and quotes are kept inside one quoted value.
        {"pulse", "a,DEVICE=other", "pulse:DEVICE=\"a,DEVICE=other\""},
        {"pipewire", "my sink", "pipewire:NODE=\"my sink\""},
        {"pulse", "say \"hi\"\\", "pulse:DEVICE=\"say \\\"hi\\\"\\\\\""},
        {"pulse", "}{", "pulse:DEVICE=\"}{\""},
        // Nothing can carry these.
        {"pulse", "", ""},
        {"pulse", "line\nbreak", ""},
        {"pipewire", std::string("nul\0x", 5), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(up_server_device_string(c.pcm, c.name), c.opens);
    }
}

}  // namespace
