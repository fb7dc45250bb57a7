// Bad input from the host: paths with non-ASCII text and paths too long for the narrow buffer,
// files that are no sound file, and handles that are not the live player or recorder.
#include <sys/stat.h>

#include <future>

#include "faults_support.h"
#include "support/fixtures.h"

namespace {
using namespace tvfaults;
constexpr int kRate = 48000;

class BadInput : public ModuleOnRig {
  protected:
    // Opens and plays `path`: -1 at the open, or a playback that ends by itself. Anything else
    // (a hang, a playback that does not end) fails.
    void ExpectRefusedOrEnds(const std::u16string& path, int endsWithinMs) {
        auto opened = std::async(std::launch::async, [&] {
            int error = 7;
            TvPlayer* p = PhoneOpenSoundFile(path.c_str(), 0, &error, window);
            return std::make_pair(p, error);
        });
        ASSERT_EQ(opened.wait_for(std::chrono::seconds(10)), std::future_status::ready)
            << "PhoneOpenSoundFile hangs";
        auto [player, error] = opened.get();
        if (!player) {
            EXPECT_EQ(error, TV_ERR_FAILED);
        } else {
            EXPECT_EQ(error, TV_OK);
            PhonePlaySoundFile(player);
            EXPECT_TRUE(AwaitMessage(window, MsgStreamFinished, endsWithinMs))
                << "the playback did not end";
        }
        EXPECT_TRUE(WaitFor(1000, [] { return ModuleModeNow() == ModeIdle; }));
    }
};

struct NamedPath {
    const char* label;
    const char* name;  // UTF-8
};
void PrintTo(const NamedPath& n, std::ostream* os) {
    *os << n.label;
}

class NonAsciiPath : public BadInput, public ::testing::WithParamInterface<NamedPath> {};

TEST_P(NonAsciiPath, PlaysAndRecords) {
    const fs::path played = folder / (std::string(GetParam().name) + ".wav");
    fs::copy_file(tvtest::FixturePath(tvtest::FixtureKind::WavU8Mono8k), played);
    int error = 7;
    TvPlayer* player = PhoneOpenSoundFile(Utf16(played.string()).c_str(), 0, &error, window);
    ASSERT_NE(player, nullptr) << error;
    ASSERT_NE(PhonePlaySoundFile(player), 0);
    EXPECT_TRUE(WaitFor(3000, StreamPublished)) << "nothing played";
    EXPECT_TRUE(AwaitMessage(window, MsgStreamFinished, 4000));

    const fs::path recorded = folder / (std::string(GetParam().name) + " rec.wav");
    TvRecorder* recorder = PhoneRecordFile(Utf16(recorded.string()).c_str(), kRate, 2, 0, &error);
    ASSERT_NE(recorder, nullptr) << error;
    ASSERT_TRUE(WaitFor(6000, [&] { return fs::file_size(recorded) > kRate * 4; }))
        << "no audio under the name asked for";
    PhoneStopRecord(recorder);
    Decoded d = DecodeFile(recorded.string());
    EXPECT_TRUE(d.opened);
    EXPECT_GT(d.decodedMs, 500);
    // Exactly two files: nothing was written under a mangled name.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2);
}

INSTANTIATE_TEST_SUITE_P(BadInput, NonAsciiPath,
                         ::testing::Values(NamedPath{"accents", "Mélodie d'été"},
                                           NamedPath{"cjk", "電話の着信音"},
                                           NamedPath{"surrogate_pair", "voix 🎵 𝄞"}),
                         [](const ::testing::TestParamInfo<NamedPath>& info) {
                             return std::string(info.param.label);
                         });

// A real file whose path needs more than 511 bytes: refused, never opened or written under a cut
// name.
TEST_F(BadInput, PathsLongerThan511BytesFailWithMinusOne) {
    struct Case {
        const char* label;
        std::string component;  // repeated into folders until the path is long enough
    };
    const Case cases[] = {{"ascii", std::string(100, 'a')},
                          {"two_byte", std::string(50, 'a') + "éééééééééééééééééééééééé"},
                          {"four_byte", "🎵🎵🎵🎵🎵🎵🎵🎵🎵🎵🎵🎵🎵🎵🎵🎵🎵🎵🎵🎵"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::path deep = folder / c.label;
        while (deep.string().size() < 520) deep /= c.component;
        fs::create_directories(deep);
        const fs::path played = deep / "tone.wav";
        fs::copy_file(tvtest::FixturePath(tvtest::FixtureKind::WavU8Mono8k), played);
        ASSERT_GT(played.string().size(), 511u);

        int error = 7;
        EXPECT_EQ(PhoneOpenSoundFile(Utf16(played.string()).c_str(), 0, &error, window), nullptr);
        EXPECT_EQ(error, TV_ERR_FAILED);
        EXPECT_EQ(ModuleModeNow(), ModeIdle);

        error = 7;
        const fs::path recorded = deep / "rec.wav";
        EXPECT_EQ(PhoneRecordFile(Utf16(recorded.string()).c_str(), kRate, 2, 0, &error), nullptr);
        EXPECT_EQ(error, TV_ERR_FAILED);
        EXPECT_EQ(ModuleModeNow(), ModeIdle);
        EXPECT_FALSE(fs::exists(recorded));
    }
}

TEST_F(BadInput, FilesThatAreNoSoundFileAreRefusedOrEnd) {
    using tvtest::FixtureKind;
    const fs::path fifo = folder / "fifo.wav";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        const char* label;
        std::string path;
    };
    const Case cases[] = {
        {"directory", folder.string()},
        {"fifo", fifo.string()},
        {"empty", tvtest::FixturePath(FixtureKind::Empty)},
        {"random_bytes", tvtest::FixturePath(FixtureKind::RandomBytes)},
        {"truncated", tvtest::FixturePath(FixtureKind::TruncatedMp3)},
        {"no_audio", tvtest::FixturePath(FixtureKind::NoAudio)},
        {"missing", (folder / "missing.wav").string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ExpectRefusedOrEnds(Utf16(c.path), 5000);
    }
}

// Handles that are not the live player or recorder, given to every export that takes one, while
// a playback or a recording runs: nothing happens to the live one, and nothing is dereferenced
// (ASan sees it).
class ForeignHandles : public BadInput {
  protected:
    void SetUp() override {
        BadInput::SetUp();
        void* block = std::malloc(64);
        dangling = block;
        std::free(block);
        // A handle that was valid once: a playback that has ended since.
        int error = 7;
        stale =
            PhoneOpenSoundFile(Utf16(tvtest::FixturePath(tvtest::FixtureKind::WavU8Mono8k)).c_str(),
                               0, &error, nullptr);
        ASSERT_NE(stale, nullptr);
        PhoneStopPlay(stale);
    }
    std::vector<void*> Handles() { return {nullptr, dangling, &local, stale}; }
    void* dangling = nullptr;
    TvPlayer* stale = nullptr;
    int local = 0;
};

TEST_F(ForeignHandles, PlaybackExportsTreatThemAsNoPlayer) {
    TvPlayer* live = nullptr;
    ASSERT_NO_FATAL_FAILURE(PlayTone(folder / "long.wav", 30, window, &live));
    ASSERT_TRUE(WaitFor(5000, StreamPublished));

    for (void* h : Handles()) {
        SCOPED_TRACE(h);
        auto* p = static_cast<TvPlayer*>(h);
        int64_t v = 99;
        EXPECT_EQ(PhonePlaySoundFile(p), 0);
        EXPECT_EQ(PausePlay(p), TV_OK);
        EXPECT_EQ(ResumePlay(p), TV_OK);
        EXPECT_EQ(GetCurPos(p, &v), TV_OK);
        EXPECT_EQ(v, 0);
        EXPECT_EQ(SetCurPos(p, 0), TV_ERR_DURATION);
        EXPECT_EQ(GetDuration(p, &v), TV_ERR_DURATION);
        PhoneStopPlay(p);
        PhoneStopRecord(static_cast<TvRecorder*>(h));
        EXPECT_EQ(ModuleModeNow(), ModePlaying) << "a foreign handle ended the live playback";
    }
    // The live player still answers to its own handle.
    int64_t duration = 0;
    EXPECT_EQ(GetDuration(live, &duration), TV_OK);
    EXPECT_NEAR(duration, 30000, 50);
    PhoneStopPlay(live);
    EXPECT_EQ(ModuleModeNow(), ModeIdle);
    // With no playback the module is idle, and every one of them is refused.
    for (void* h : Handles()) {
        int64_t v = 0;
        EXPECT_EQ(PausePlay(static_cast<TvPlayer*>(h)), TV_ERR_STATE);
        EXPECT_EQ(GetCurPos(static_cast<TvPlayer*>(h), &v), TV_ERR_STATE);
        EXPECT_EQ(GetDuration(static_cast<TvPlayer*>(h), &v), TV_ERR_STATE);
    }
}

TEST_F(ForeignHandles, StopRecordIgnoresThemDuringARecording) {
    const fs::path file = folder / "rec.wav";
    int error = 7;
    TvRecorder* live = PhoneRecordFile(Utf16(file.string()).c_str(), kRate, 2, 0, &error);
    ASSERT_NE(live, nullptr) << error;
    // One beside the live handle.
    std::vector<void*> handles = Handles();
    handles.push_back(reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(live) + 1));
    for (void* h : handles) {
        SCOPED_TRACE(h);
        PhoneStopRecord(static_cast<TvRecorder*>(h));
        PhoneStopPlay(static_cast<TvPlayer*>(h));
        EXPECT_EQ(ModuleModeNow(), ModeRecording) << "a foreign handle ended the recording";
    }
    PhoneStopRecord(live);
    EXPECT_EQ(ModuleModeNow(), ModeIdle);
    // Its handle is stale now: a new recording is not stopped by it.
    TvRecorder* next = PhoneRecordFile(Utf16(file.string()).c_str(), kRate, 2, 0, &error);
    ASSERT_NE(next, nullptr) << error;
    PhoneStopRecord(live);
    EXPECT_EQ(ModuleModeNow(), ModeRecording) << "a stale handle stopped the next recording";
    PhoneStopRecord(next);
    EXPECT_EQ(ModuleModeNow(), ModeIdle);
}

}  // namespace
