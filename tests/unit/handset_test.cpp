/*
 * Runs the choice of the library's default devices, and the moves of the system defaults that go
 * with it, against fake endpoints and fake wave devices. A table of layouts and flag values is run
 * for input and for output; single tests cover name matching, failures and the start and
 * termination of the audio library. A test sets up endpoints, wave devices and flags before it
 * initialises, because the choice is made from what it finds then. Flags and catalogue are
 * process-wide, so both are put back between tests.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "devices/audio_library.h"
#include "devices/endpoint_catalogue.h"
#include "devices/handset_preference.h"
#include "fakes/fake_endpoints.h"
#include "fakes/fake_wave.h"
#include "port/device_set.h"
#include "support/rig.h"

namespace {
// Endpoints are found by containment, so these wave names have to be part of the friendly names
// that AddEndpoints gives; otherwise no switch could reach an endpoint.
const std::string kHandset = tvtest::kHandsetDevice;
const std::string kBuiltin = tvtest::kBuiltinDevice;

// Sets the four flags through their exports and puts the initial values back afterwards.
struct Flags {
    // The setters return the value they stored, also for values outside 0 and 1 such as 5 or -1.
    // The first two flags choose the library's devices, the last two decide whether a system
    // default moves.
    Flags(int curInput, int curOutput, int defaultInput, int defaultOutput) {
        EXPECT_EQ(PhoneSetCurInputDevice(curInput), curInput);
        EXPECT_EQ(PhoneSetCurOutputDevice(curOutput), curOutput);
        EXPECT_EQ(PhoneSetDefaultInputDevice(defaultInput), defaultInput);
        EXPECT_EQ(PhoneSetDefaultOutputDevice(defaultOutput), defaultOutput);
    }
    // The flags outlive a test. Tests without a Flags object count on these initial values: 0 for
    // the current devices, 1 for the defaults.
    ~Flags() {
        PhoneSetCurInputDevice(0);
        PhoneSetCurOutputDevice(0);
        PhoneSetDefaultInputDevice(1);
        PhoneSetDefaultOutputDevice(1);
    }
};

class HandsetBase : public ::testing::Test {
  protected:
    // Makes the first initialisation of a test enumerate its own endpoints instead of keeping an
    // earlier test's catalogue.
    void SetUp() override { FreeEndpointCatalogue(); }
    void TearDown() override { FreeEndpointCatalogue(); }

    // The handset and the built-in device on both flows.
    void AddEndpoints() {
        endpoints.Add(u"sink.handset", up_direction::output, u"QUIVEK USB PHONE Analog Stereo");
        endpoints.Add(u"sink.builtin", up_direction::output, u"Built-in Audio Analog Stereo");
        endpoints.Add(u"source.handset", up_direction::input, u"QUIVEK USB PHONE Mono");
        endpoints.Add(u"source.builtin", up_direction::input, u"Built-in Audio Microphone");
    }

    HostDeviceChoice Initialise() {
        HostDeviceChoice choice;
        EXPECT_EQ(InitialiseHostDevices(&choice), 0);
        return choice;
    }

    // The index is a position in the entry list, which holds both sides, and not a wave id. -1,
    // the value for no device, gives "(none)" instead of an access outside the list.
    std::string NameAt(const HostDeviceChoice& choice, int32_t index) {
        if (index < 0 || size_t(index) >= choice.entries.size()) return "(none)";
        return choice.entries[index].name;
    }

    FakeEndpointServices endpoints;
    FakeWaveApi wave;
    // The two installers come after the fakes they refer to, so they are destroyed before them.
    ScopedEndpointServices installedEndpoints{endpoints};
    ScopedWaveApi installedWave{wave};
};

// ---- The outcome table, for each direction ------------------------------------------------

enum class Layout {
    HandsetIsDefault,       // handset, built-in; the handset is the system default
    BuiltinIsDefault,       // handset, built-in; the built-in device is the system default
    HandsetLastIsDefault,   // built-in, handset: no device follows the handset on its side
    AlternativeSilent,      // handset (default), then a device without channels on this side
    HandsetWithoutChannels  // a handset entry without channels, built-in (default)
};
// What happens to the system default of the side under test; Unchanged means that no switch is
// made at all.
enum class System { Unchanged, ToBuiltin, ToHandset };
enum class Library { Handset, Builtin };

struct Row {
    const char* label;
    Layout layout;
    // 1 moves the system default away from the handset if a usable device follows it, 0 moves it
    // to the handset if it is elsewhere, and the other values tried, 2 and -1, move nothing.
    int endpointFlag;
    // A value above 0 takes the other device, 0 or below takes the handset. Without a usable
    // alternative the handset is taken even at 1, and without a usable handset the system default
    // stands even at 0.
    int currentFlag;
    System system;
    Library library;
};

// The label gives the layout and the two flags, with m1 for -1; it becomes part of the test's name
// and has to be unique. For example d_alt_flag1_cur0 has the handset as default with an
// alternative: flag 1 moves the system to the built-in device, while current flag 0 keeps the
// library on the handset.
const Row kRows[] = {
    // The handset is the default and has an alternative.
    {"d_alt_flag1_cur1", Layout::HandsetIsDefault, 1, 1, System::ToBuiltin, Library::Builtin},
    {"d_alt_flag1_cur5", Layout::HandsetIsDefault, 1, 5, System::ToBuiltin, Library::Builtin},
    {"d_alt_flag1_cur0", Layout::HandsetIsDefault, 1, 0, System::ToBuiltin, Library::Handset},
    {"d_alt_flag1_curm1", Layout::HandsetIsDefault, 1, -1, System::ToBuiltin, Library::Handset},
    {"d_alt_flag0_cur1", Layout::HandsetIsDefault, 0, 1, System::Unchanged, Library::Builtin},
    {"d_alt_flag2_cur1", Layout::HandsetIsDefault, 2, 1, System::Unchanged, Library::Builtin},
    {"d_alt_flagm1_cur5", Layout::HandsetIsDefault, -1, 5, System::Unchanged, Library::Builtin},
    {"d_alt_flag0_cur0", Layout::HandsetIsDefault, 0, 0, System::Unchanged, Library::Handset},
    {"d_alt_flag2_cur0", Layout::HandsetIsDefault, 2, 0, System::Unchanged, Library::Handset},
    {"d_alt_flagm1_curm1", Layout::HandsetIsDefault, -1, -1, System::Unchanged, Library::Handset},
    // The handset is the default without an alternative.
    {"d_last_flag1_cur1", Layout::HandsetLastIsDefault, 1, 1, System::Unchanged, Library::Handset},
    {"d_last_flag0_cur0", Layout::HandsetLastIsDefault, 0, 0, System::Unchanged, Library::Handset},
    {"d_silent_flag1_cur1", Layout::AlternativeSilent, 1, 1, System::Unchanged, Library::Handset},
    // The handset is not the default.
    {"nd_flag0_cur1", Layout::BuiltinIsDefault, 0, 1, System::ToHandset, Library::Builtin},
    {"nd_flag0_cur5", Layout::BuiltinIsDefault, 0, 5, System::ToHandset, Library::Builtin},
    {"nd_flag0_cur0", Layout::BuiltinIsDefault, 0, 0, System::ToHandset, Library::Handset},
    {"nd_flag0_curm1", Layout::BuiltinIsDefault, 0, -1, System::ToHandset, Library::Handset},
    {"nd_flag1_cur1", Layout::BuiltinIsDefault, 1, 1, System::Unchanged, Library::Builtin},
    {"nd_flag2_cur5", Layout::BuiltinIsDefault, 2, 5, System::Unchanged, Library::Builtin},
    {"nd_flagm1_cur1", Layout::BuiltinIsDefault, -1, 1, System::Unchanged, Library::Builtin},
    {"nd_flag1_cur0", Layout::BuiltinIsDefault, 1, 0, System::Unchanged, Library::Handset},
    {"nd_flag2_cur0", Layout::BuiltinIsDefault, 2, 0, System::Unchanged, Library::Handset},
    {"nd_flagm1_curm1", Layout::BuiltinIsDefault, -1, -1, System::Unchanged, Library::Handset},
    // No handset entry with channels.
    {"none_flag0_cur0", Layout::HandsetWithoutChannels, 0, 0, System::Unchanged, Library::Builtin},
    {"none_flag1_cur1", Layout::HandsetWithoutChannels, 1, 1, System::Unchanged, Library::Builtin},
};

// Found by gtest through argument-dependent lookup, so a failing case shows its label and not the
// raw bytes of the row.
void PrintTo(const Row& row, std::ostream* os) {
    *os << row.label;
}

class OutcomeTable : public HandsetBase,
                     public ::testing::WithParamInterface<std::tuple<Row, up_direction>> {
  protected:
    // Lays out the side under test as the row says; the other side has both devices with the
    // built-in one as its default, and its endpoint flag (2) never switches anything.
    void Arrange(Layout layout, up_direction side) {
        AddEndpoints();
        std::vector<FakeWaveDevice> tested, other = {{kHandset}, {kBuiltin}};
        bool handsetDefault = true;
        switch (layout) {
            case Layout::HandsetIsDefault:
                tested = {{kHandset}, {kBuiltin}};
                break;
            case Layout::BuiltinIsDefault:
                tested = {{kHandset}, {kBuiltin}};
                handsetDefault = false;
                break;
            case Layout::HandsetLastIsDefault:
                // The order is the point: an alternative is looked for after the handset, so a
                // built-in device before it does not count.
                tested = {{kBuiltin}, {kHandset}};
                break;
            case Layout::AlternativeSilent:
                tested = {{kHandset}, {kBuiltin, 0}};
                // The 0 is the channel count. The device is listed but cannot serve as an
                // alternative.
                break;
            case Layout::HandsetWithoutChannels:
                tested = {{kHandset, 0}, {kBuiltin}};
                handsetDefault = false;
                break;
        }
        bool input = side == up_direction::input;
        // The first list is the inputs, the second the outputs.
        wave.SetDevices(input ? tested : other, input ? other : tested);
        std::u16string handsetId = input ? u"source.handset" : u"sink.handset";
        std::u16string builtinId = input ? u"source.builtin" : u"sink.builtin";
        (input ? endpoints.captureDefault : endpoints.renderDefault) =
            handsetDefault ? handsetId : builtinId;
        (input ? endpoints.renderDefault : endpoints.captureDefault) =
            input ? u"sink.builtin" : u"source.builtin";
    }
};

TEST_P(OutcomeTable, ChoosesTheLibraryDefaultAndMovesTheSystemDefault) {
    const Row& row = std::get<0>(GetParam());
    const up_direction side = std::get<1>(GetParam());
    const bool input = side == up_direction::input;
    Arrange(row.layout, side);
    // The flags for the system defaults are crossed: the default output flag governs the capture
    // endpoint and the default input flag the render endpoint. The current-device flags are not
    // crossed. Row d_alt_flag1_cur5 thus becomes Flags(5, 0, 2, 1) for input and Flags(0, 5, 1, 2)
    // for output, where 2 keeps the other side's default still.
    Flags flags(input ? row.currentFlag : 0, input ? 0 : row.currentFlag,
                input ? 2 : row.endpointFlag, input ? row.endpointFlag : 2);

    HostDeviceChoice choice = Initialise();

    int32_t chosen = input ? choice.defaultInputDevice : choice.defaultOutputDevice;
    int32_t handset = wave.IndexOf(side, kHandset);
    int32_t builtin = wave.IndexOf(side, kBuiltin);
    // A device missing from the list has index -1 and would compare equal to a choice of nothing,
    // so both must be found before the comparison.
    ASSERT_GE(handset, 0);
    ASSERT_GE(builtin, 0);
    EXPECT_EQ(chosen, row.library == Library::Handset ? handset : builtin)
        << "chosen " << NameAt(choice, chosen);
    EXPECT_EQ(choice.entries[chosen].side, side);

    // Stays empty for Unchanged. The comparison covers the whole list of switches, so a move on
    // the other side or a repeated one fails too.
    std::vector<up_text16> expected;
    if (row.system == System::ToBuiltin) expected = {input ? u"source.builtin" : u"sink.builtin"};
    if (row.system == System::ToHandset) expected = {input ? u"source.handset" : u"sink.handset"};
    EXPECT_EQ(endpoints.switches, expected);
    if (!expected.empty()) {
        // The fake takes over a switch as its new default, which lets later initialisations see
        // the moved state.
        EXPECT_EQ(input ? endpoints.captureDefault : endpoints.renderDefault, expected.front());
    }

    // The other side's rule runs on its own flags: current-device flag 0 takes the handset.
    int32_t otherChosen = input ? choice.defaultOutputDevice : choice.defaultInputDevice;
    // That side's system default is the built-in device, so getting the handset here shows that
    // the flag and not the system default decided.
    EXPECT_EQ(otherChosen,
              wave.IndexOf(input ? up_direction::output : up_direction::input, kHandset));
}

// Gives names such as input_d_alt_flag1_cur1. The side has to be in the name because each label
// occurs once per side.
std::string RowName(const ::testing::TestParamInfo<std::tuple<Row, up_direction>>& info) {
    return std::string(std::get<1>(info.param) == up_direction::input ? "input_" : "output_") +
           std::get<0>(info.param).label;
}

// Combines the 25 rows with both directions, which makes 50 tests.
INSTANTIATE_TEST_SUITE_P(Rows, OutcomeTable,
                         ::testing::Combine(::testing::ValuesIn(kRows),
                                            ::testing::Values(up_direction::input,
                                                              up_direction::output)),
                         RowName);

// ---- Cases beside the table -------------------------------------------------------------

class Handset : public HandsetBase {};

TEST_F(Handset, InitialFlagsUseTheHandsetAndMoveTheSystemDefaultsAwayFromIt) {
    AddEndpoints();
    wave.SetDevices({{kHandset}, {kBuiltin}}, {{kHandset}, {kBuiltin}});
    endpoints.renderDefault = u"sink.handset";
    endpoints.captureDefault = u"source.handset";
    // No Flags object here: the choice runs on the initial values, 0 and 0 for the current devices
    // and 1 and 1 for the defaults.
    HostDeviceChoice choice = Initialise();
    EXPECT_EQ(choice.defaultInputDevice, wave.IndexOf(up_direction::input, kHandset));
    EXPECT_EQ(choice.defaultOutputDevice, wave.IndexOf(up_direction::output, kHandset));
    // The order in the list is checked as well: the capture default moves before the render
    // default.
    EXPECT_EQ(endpoints.switches, (std::vector<up_text16>{u"source.builtin", u"sink.builtin"}));

    // The next initialisation sees the moved defaults: the handset is no longer the default
    // and nothing moves again.
    endpoints.switches.clear();
    // Without this the second initialisation would work from the old catalogue, in which the
    // handset is still the default on both sides.
    FreeEndpointCatalogue();
    choice = Initialise();
    EXPECT_EQ(choice.defaultInputDevice, wave.IndexOf(up_direction::input, kHandset));
    EXPECT_EQ(choice.defaultOutputDevice, wave.IndexOf(up_direction::output, kHandset));
    EXPECT_TRUE(endpoints.switches.empty());
}

TEST_F(Handset, TheFirstHandsetEntryWithChannelsDecides) {
    endpoints.Add(u"source.one", up_direction::input, u"QUIVEK USB PHONE One Mono");
    endpoints.Add(u"source.two", up_direction::input, u"QUIVEK USB PHONE Two Mono");
    endpoints.Add(u"source.builtin", up_direction::input, u"Built-in Audio Microphone");
    const std::string one = kHandset + " One", two = kHandset + " Two";
    const struct {
        const char* what;
        std::vector<FakeWaveDevice> inputs;
        const char16_t* systemDefault;
        // It stands beside input devices because this flag governs the capture default. 0 sends
        // the default to the deciding handset entry, 1 sends it from that entry to the next usable
        // device.
        int defaultOutputFlag;
        std::string library;
        std::vector<up_text16> switches;
    } cases[] = {
        {"both usable, neither the default",
         {{kBuiltin}, {one}, {two}},
         u"source.builtin",
         0,
         one,
         {u"source.one"}},
        {"the first without channels",
         {{kBuiltin}, {one, 0}, {two}},
         u"source.builtin",
         0,
         two,
         {u"source.two"}},
        {"the first is the default: the second is its alternative",
         {{one}, {two}, {kBuiltin}},
         u"source.one",
         1,
         one,
         {u"source.two"}},
        {"the second is the default: the first still decides",
         {{one}, {two}, {kBuiltin}},
         u"source.two",
         1,
         one,
         {}},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.what);
        wave.SetDevices(t.inputs, {{kBuiltin}});
        endpoints.captureDefault = t.systemDefault;
        endpoints.switches.clear();
        FreeEndpointCatalogue();
        // The current-device flags are 0, so the library takes the deciding handset entry. In the
        // last case that is One; the default is Two, so flag 1 finds nothing to move away from the
        // deciding entry.
        Flags flags(0, 0, 1, t.defaultOutputFlag);
        HostDeviceChoice choice = Initialise();
        EXPECT_EQ(NameAt(choice, choice.defaultInputDevice), t.library);
        EXPECT_EQ(endpoints.switches, t.switches);
    }
}

TEST_F(Handset, WithoutAHandsetTheSystemDefaultsStandAndNothingMoves) {
    AddEndpoints();
    // The handset endpoints exist, but no wave device has the handset's name, and that is what
    // counts. The built-in device comes second, so taking the first device of a side would fail
    // the test.
    wave.SetDevices({{"Webcam"}, {kBuiltin}}, {{"HDMI"}, {kBuiltin}});
    endpoints.renderDefault = u"sink.builtin";
    endpoints.captureDefault = u"source.builtin";
    // 0 would move a default to a handset and 1 away from it; with no handset neither has anything
    // to act on.
    for (int flag : {0, 1}) {
        SCOPED_TRACE(flag);
        Flags flags(flag, flag, flag, flag);
        FreeEndpointCatalogue();
        HostDeviceChoice choice = Initialise();
        EXPECT_EQ(NameAt(choice, choice.defaultInputDevice), kBuiltin);
        EXPECT_EQ(NameAt(choice, choice.defaultOutputDevice), kBuiltin);
        EXPECT_TRUE(endpoints.switches.empty());
    }
}

TEST_F(Handset, MatchingTakesTheLowestWaveIdTheDefaultNameContains) {
    endpoints.Add(u"source.array", up_direction::input, u"Built-in Audio Microphone Array");
    endpoints.Add(u"sink.builtin", up_direction::output, u"Built-in Audio Analog Stereo");
    endpoints.captureDefault = u"source.array";
    endpoints.renderDefault = u"sink.builtin";
    wave.SetDevices({{kHandset}, {"Microphone"}, {kBuiltin}}, {{kHandset}, {kBuiltin}});
    // The capture default's name contains the names of wave inputs 1 and 2 but not that of 0, so
    // the search ends at 1. If reading device 1 fails, the search goes on to 2; if memory runs out
    // it stops and gives -1, although 2 would match. In the last case output 0 runs out of memory,
    // which costs the output its match at 1 and leaves the input at 1.
    const struct {
        const char* what;
        // Keyed by side and wave id, with the error that reading this device's name returns.
        std::map<std::pair<up_direction, int32_t>, int> failures;
        int32_t input;
        int32_t output;
    } cases[] = {
        {"two names contained: the lower id", {}, 1, 1},
        {"an unreadable device is passed over", {{{up_direction::input, 1}, UP_WAVE_FAILED}}, 2, 1},
        {"out of memory ends the search", {{{up_direction::input, 1}, UP_WAVE_NOMEM}}, -1, 1},
        {"each side searches on its own", {{{up_direction::output, 0}, UP_WAVE_NOMEM}}, 1, -1},
    };
    // One catalogue serves every case, since they differ in the wave failures alone. It is built
    // here because the matching does not build one itself.
    ASSERT_EQ(BuildEndpointCatalogue(), 0);
    for (const auto& t : cases) {
        SCOPED_TRACE(t.what);
        wave.nameFailures = t.failures;
        PreferredDevices preferred = MatchSystemDefaultDevices();
        EXPECT_EQ(preferred.preferredInputId, t.input);
        EXPECT_EQ(preferred.preferredOutputId, t.output);
    }
}

TEST_F(Handset, MatchingNeedsARealDefaultEndpoint) {
    // Record 0 carries the handset's name, but no endpoint is the default capture endpoint.
    AddEndpoints();
    endpoints.renderDefault = u"sink.builtin";
    wave.SetDevices({{kHandset}, {kBuiltin}}, {{kHandset}, {kBuiltin}});
    ASSERT_EQ(BuildEndpointCatalogue(), 0);
    // Index 0 points at sink.handset, whose name contains that of wave input 0. Matching by the
    // index alone would give 0; the empty default id is what must lead to -1.
    EXPECT_EQ(CurrentEndpointCatalogue()->captureDefaultIndex, 0);
    PreferredDevices preferred = MatchSystemDefaultDevices();
    EXPECT_EQ(preferred.preferredInputId, -1);
    EXPECT_EQ(preferred.preferredOutputId, 1);

    FreeEndpointCatalogue();
    EXPECT_EQ(MatchSystemDefaultDevices().preferredOutputId, -1);  // no catalogue: no match
}

TEST_F(Handset, WithoutPreferredDevicesTheMapperEntriesAreTheDefaults) {
    wave.SetDevices({{kBuiltin}}, {{kBuiltin}});
    HostDeviceChoice choice;
    choice.entries = wave.entries;
    // The default-made value prefers no device on either side, which leaves the mapper entry of
    // each side as its default.
    ChooseDefaultDevices(choice, PreferredDevices{});
    EXPECT_EQ(choice.defaultInputDevice, 0);
    EXPECT_EQ(NameAt(choice, choice.defaultInputDevice), wave.inputMapperName);
    EXPECT_EQ(NameAt(choice, choice.defaultOutputDevice), wave.outputMapperName);

    // These zeros are wave ids, counted per side, and not entry positions. Entry 0 is the input
    // mapper, yet wave id 0 leads to the built-in device's entry.
    ChooseDefaultDevices(choice, PreferredDevices{0, 0});
    EXPECT_EQ(choice.defaultInputDevice, wave.IndexOf(up_direction::input, kBuiltin));
    EXPECT_EQ(choice.defaultOutputDevice, wave.IndexOf(up_direction::output, kBuiltin));

    choice.entries.clear();
    // With no entries there is nothing to fall back on, so the indexes from the call before must
    // be replaced by -1.
    ChooseDefaultDevices(choice, PreferredDevices{0, 0});
    EXPECT_EQ(choice.defaultInputDevice, -1);
    EXPECT_EQ(choice.defaultOutputDevice, -1);
}

TEST_F(Handset, WithoutACatalogueTheHandsetIsStillChosenAndNothingMoves) {
    AddEndpoints();
    // The build fails at enumeration. The handset is still recognised because its name is read
    // from the wave devices; the endpoint ids needed for a switch are what is missing.
    endpoints.enumerateResult = UP_ENDPOINT_UNREACHABLE;
    wave.SetDevices({{kBuiltin}, {kHandset}}, {{kBuiltin}, {kHandset}});
    Flags flags(0, 0, 0, 0);  // would move both defaults to the handset
    // The helper also expects a result of 0 here: a missing catalogue does not fail the
    // initialisation.
    HostDeviceChoice choice = Initialise();
    EXPECT_EQ(NameAt(choice, choice.defaultInputDevice), kHandset);
    EXPECT_EQ(NameAt(choice, choice.defaultOutputDevice), kHandset);
    EXPECT_TRUE(endpoints.switches.empty());
    EXPECT_GE(endpoints.enumerateCalls, 2);  // the lookups tried to build the catalogue again
    EXPECT_EQ(CurrentEndpointCatalogue(), nullptr);
}

TEST_F(Handset, AFailingDeviceListChoosesNothing) {
    AddEndpoints();
    wave.SetDevices({{kHandset}}, {{kHandset}});
    wave.hostDevicesResult = -1;
    HostDeviceChoice choice;
    // Called directly because Initialise expects success. A failed device list must leave the
    // choice without entries and defaults, and it must not move a system default on the way.
    EXPECT_LT(InitialiseHostDevices(&choice), 0);
    EXPECT_TRUE(choice.entries.empty());
    EXPECT_EQ(choice.defaultInputDevice, -1);
    EXPECT_EQ(choice.defaultOutputDevice, -1);
    EXPECT_TRUE(endpoints.switches.empty());
}

TEST_F(Handset, SwitchingToNoEndpointDoesNothing) {
    // Null is what FindEndpointId returns when nothing matches, so its result can be passed on
    // unchecked.
    SwitchSystemDefaultEndpoint(nullptr);
    EXPECT_TRUE(endpoints.switches.empty());
    SwitchSystemDefaultEndpoint(u"sink.x");
    EXPECT_EQ(endpoints.switches, std::vector<up_text16>{u"sink.x"});
}

// The fresh start runs the choice after initialising the audio library and keeps the audio
// library's device indexes of the chosen entries; the termination forgets them.
TEST_F(Handset, FreshStartKeepsTheChosenDevicesAndTerminationFreesTheCatalogue) {
    AddEndpoints();
    endpoints.renderDefault = u"sink.builtin";
    endpoints.captureDefault = u"source.builtin";
    wave.SetDevices({{kHandset}, {kBuiltin}}, {{kHandset}, {kBuiltin}});
    // Makes the audio library's device indexes differ from the entry positions. Otherwise a start
    // that stored the position instead of the index would pass.
    for (up_wave_entry& e : wave.entries) e.audioDevice += 100;
    Flags flags(1, 0, 1, 1);  // the input side takes the built-in device

    // A catalogue left from before must not stand in for the new one.
    ASSERT_EQ(BuildEndpointCatalogue(), 0);
    // Changed after the old catalogue was built, so a start that kept it would see the built-in
    // device as the render default and switch nothing.
    endpoints.renderDefault = u"sink.handset";

    ASSERT_EQ(AudioLibraryFreshStart(), 0);
    EXPECT_EQ(AudioLibraryDefaultInputDevice(), 100 + wave.IndexOf(up_direction::input, kBuiltin));
    EXPECT_EQ(AudioLibraryDefaultOutputDevice(),
              100 + wave.IndexOf(up_direction::output, kHandset));
    ASSERT_NE(CurrentEndpointCatalogue(), nullptr);
    // The catalogue still names the handset although the switch checked below has moved the
    // default: it records the state from before the choice.
    EXPECT_EQ(std::u16string(CurrentEndpointCatalogue()->renderDefaultId), u"sink.handset");
    EXPECT_EQ(endpoints.switches, std::vector<up_text16>{u"sink.builtin"});

    AudioLibraryTerminate();
    EXPECT_EQ(CurrentEndpointCatalogue(), nullptr);
    EXPECT_EQ(AudioLibraryDefaultInputDevice(), -1);
    EXPECT_EQ(AudioLibraryDefaultOutputDevice(), -1);
}

// A start takes the last choice again, without enumerating the endpoints, only while the device
// set, the system defaults and the four flags are those it was made with, and only when that
// choice moved no default: whatever a change, the choice is the one a full start makes.
TEST_F(Handset, AFreshStartRenewsTheChoiceWhenWhatItDependsOnChanged) {
    struct Case {
        const char* what;
        std::function<void(FakeEndpointServices&)> change;
        bool renewed;       // a catalogue of its own, or none
        std::string input;  // the module's devices after the start
        std::string output;
        std::vector<up_text16> switches;
        bool nextRenewed;  // the start after, with nothing changed meanwhile
    };
    // Where a start moved a default, the next one is renewed too, but it finds the default already
    // moved and adds no switch. The default input flag set to 0 moves the render default, to
    // sink.handset, because that flag governs the render side. With the render default unreadable
    // there is no catalogue, so both starts count as renewed while the handset is still chosen by
    // its wave name.
    const Case cases[] = {
        {"nothing", [](FakeEndpointServices&) {}, false, kHandset, kHandset, {}, false},
        {"the render default moved to the handset",
         [](FakeEndpointServices& e) { e.renderDefault = u"sink.handset"; },
         true,
         kHandset,
         kHandset,
         {u"sink.builtin"},
         true},
        {"the capture default moved to the handset",
         [](FakeEndpointServices& e) { e.captureDefault = u"source.handset"; },
         true,
         kHandset,
         kHandset,
         {u"source.builtin"},
         true},
        {"the current output flag",
         [](FakeEndpointServices&) { PhoneSetCurOutputDevice(1); },
         true,
         kHandset,
         kBuiltin,
         {},
         false},
        {"the default input flag",
         [](FakeEndpointServices&) { PhoneSetDefaultInputDevice(0); },
         true,
         kHandset,
         kHandset,
         {u"sink.handset"},
         true},
        {"the device set",
         [](FakeEndpointServices&) { up_device_set_invalidate(); },
         true,
         kHandset,
         kHandset,
         {},
         false},
        {"the render default unreadable",
         [](FakeEndpointServices& e) { e.renderDefaultResult = UP_ENDPOINT_FAILED; },
         true,
         kHandset,
         kHandset,
         {},
         true},
    };
    AddEndpoints();
    wave.SetDevices({{kHandset}, {kBuiltin}}, {{kHandset}, {kBuiltin}});
    auto nameOf = [this](int device) -> std::string {
        for (const up_wave_entry& e : wave.entries) {
            // Entries with a negative hostDeviceId are passed over, so a mapper entry cannot give
            // its name to the result.
            if (e.audioDevice == device && e.hostDeviceId >= 0) return e.name;
        }
        return "(none)";
    };
    // Whether the start made its own catalogue (or has none); a kept one was not enumerated.
    uint64_t last = 0;
    auto start = [this, &last]() {
        const int before = endpoints.enumerateCalls;
        EXPECT_EQ(AudioLibraryFreshStart(), 0);
        const EndpointCatalogue* catalogue = CurrentEndpointCatalogue();
        // The serial identifies the catalogue where its address could not, since a new one may be
        // placed where a freed one was. A start that takes the last choice again shows the old
        // serial, even with a termination in between.
        const bool renewed = !catalogue || catalogue->serial != last;
        if (!renewed) {
            // An unchanged serial has to go with an unchanged count of enumerations, or the choice
            // was not really taken over without the work.
            EXPECT_EQ(endpoints.enumerateCalls, before);
        }
        last = catalogue ? catalogue->serial : 0;
        return renewed;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Built anew in each round, which also undoes a flag that the case before changed.
        Flags flags(0, 0, 1, 1);
        endpoints.renderDefault = u"sink.builtin";
        endpoints.captureDefault = u"source.builtin";
        endpoints.renderDefaultResult = 0;
        // The result is not checked, as it depends on how the case before ended. With built-in
        // defaults and flags of 1 this start moves nothing, which is what lets the next one take
        // its choice again.
        start();
        AudioLibraryTerminate();
        endpoints.switches.clear();

        c.change(endpoints);
        EXPECT_EQ(start(), c.renewed);
        EXPECT_EQ(nameOf(AudioLibraryDefaultInputDevice()), c.input);
        EXPECT_EQ(nameOf(AudioLibraryDefaultOutputDevice()), c.output);
        EXPECT_EQ(endpoints.switches, c.switches);
        AudioLibraryTerminate();
        EXPECT_EQ(start(), c.nextRenewed);
        EXPECT_EQ(nameOf(AudioLibraryDefaultInputDevice()), c.input);
        EXPECT_EQ(nameOf(AudioLibraryDefaultOutputDevice()), c.output);
        // The list was not cleared between the two starts, so equality means that the second one
        // made no further switch.
        EXPECT_EQ(endpoints.switches, c.switches);
        AudioLibraryTerminate();
    }
}
}  // namespace
