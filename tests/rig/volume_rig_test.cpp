// The volume and mute exports against the rig's PulseAudio server.
#include <gtest/gtest.h>
#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/module_fixture.h"
#include "support/process.h"
#include "support/rig.h"
#include "tonvela.h"
#include "volume_playing.h"

namespace {
using Clock = std::chrono::steady_clock;
using namespace tvtest;

// Measured on the steady clock, so a change of the system time cannot shorten or stretch a wait.
// Parts of a millisecond are cut off.
long MsSince(Clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Turns the exports' scale of 0 to 65535 into the rig's 0 to 1: 40000 becomes about 0.61.
double Fraction(int volume) {
    return volume / 65535.0;
}

// Waits up to ms for `ready`, looking every 20 ms.
bool WaitFor(int ms, const std::function<bool()>& ready) {
    Clock::time_point start = Clock::now();
    // The condition is tested before the time, so even a wait of 0 ms looks once. A slow condition
    // can carry the wait past its limit.
    for (;;) {
        if (ready()) return true;
        if (MsSince(start) >= ms) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// This process's sink-inputs on a sink.
std::vector<Stream> OurInputs(const std::string& sink) {
    // The process id matters because the rig and other programs may have streams on the same sink.
    std::vector<Stream> ours;
    for (const Stream& s : SinkInputs()) {
        if (s.device == sink && s.pid == getpid()) ours.push_back(s);
    }
    return ours;
}

// A stream of this process on a sink, playing silence until destroyed: the process's session
// there is live while it runs. It stays on its sink when the module moves the system default.
class LiveStream {
  public:
    // Set-up goes from the loop's thread to the connected context to the connected stream. Any
    // step that fails returns early with ok_ still false, and the destructor then releases
    // whatever was made.
    explicit LiveStream(const char* sink) : loop_(pa_threaded_mainloop_new()) {
        if (!loop_ || pa_threaded_mainloop_start(loop_) != 0) return;
        // From the start of the loop on, its thread works on the same objects, so every call on
        // the context or the stream goes through Locked.
        Locked([&] {
            context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "tonvela volume test");
            if (context_) pa_context_connect(context_, nullptr, PA_CONTEXT_NOFLAGS, nullptr);
        });
        if (!context_ || !WaitFor(2000, [&] {
                // The lock is taken for each look and released between looks. Holding it for the
                // whole wait would stop the loop's thread, and the state could never change.
                return Locked([&] { return pa_context_get_state(context_) == PA_CONTEXT_READY; });
            })) {
            return;
        }
        Locked([&] {
            pa_sample_spec sampleSpec{PA_SAMPLE_S16LE, 48000, 2};
            stream_ = pa_stream_new(context_, "live session", &sampleSpec, nullptr);
            if (!stream_) return;
            // The callback is set before connecting, so that the server's first request for data
            // finds it.
            pa_stream_set_write_callback(stream_, &LiveStream::Feed, nullptr);
            // No volume is asked for here, so the level at which the stream comes up is not this
            // class's doing; the session test depends on that.
            pa_stream_connect_playback(stream_, sink, nullptr, PA_STREAM_DONT_MOVE, nullptr,
                                       nullptr);
        });
        ok_ = stream_ && WaitFor(2000, [&] {
                  return Locked([&] { return pa_stream_get_state(stream_) == PA_STREAM_READY; });
              });
    }
    ~LiveStream() {
        if (!loop_) return;
        // The stream goes before the context it belongs to, both under the lock. The loop is
        // stopped after the lock is released, because the stop waits for a thread that may need
        // that lock.
        Locked([&] {
            if (stream_) {
                pa_stream_disconnect(stream_);
                pa_stream_unref(stream_);
            }
            if (context_) {
                pa_context_disconnect(context_);
                pa_context_unref(context_);
            }
        });
        pa_threaded_mainloop_stop(loop_);
        pa_threaded_mainloop_free(loop_);
    }
    LiveStream(const LiveStream&) = delete;
    LiveStream& operator=(const LiveStream&) = delete;
    bool ok() const { return ok_; }

  private:
    template <typename F>
    auto Locked(F f) -> decltype(f()) {
        pa_threaded_mainloop_lock(loop_);
        // Unlocking in a destructor lets the result be computed while the lock is still held, and
        // covers an exception as well.
        struct Unlock {
            pa_threaded_mainloop* loop;
            ~Unlock() { pa_threaded_mainloop_unlock(loop); }
        } unlock{loop_};
        return f();
    }
    static void Feed(pa_stream* stream, size_t bytes, void*) {
        // Zero bytes are silence in signed 16-bit samples. With no free callback given,
        // pa_stream_write copies the data, so the local buffer may go when this returns.
        std::vector<uint8_t> silence(bytes);
        pa_stream_write(stream, silence.data(), bytes, nullptr, 0, PA_SEEK_RELATIVE);
    }

    pa_threaded_mainloop* loop_;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    bool ok_ = false;
};

// The rig's control script, beside this checkout's tests.
std::string RigScript() {
    // Cuts the source path at its last "/tests/": /src/tests/rig/volume_rig_test.cpp leads to
    // /src/scripts/audio-rig. The compiler must therefore be given a path with a directory in
    // front of tests.
    std::string here = __FILE__;
    return here.substr(0, here.rfind("/tests/")) + "/scripts/audio-rig";
}

class VolumeRig : public tvtest::ModuleFixture {
  protected:
    VolumeRig() : ModuleFixture(kOnRig) {}
    // Collects the messages of one kind that arrive within ms.
    std::vector<TvMessage> Collect(unsigned int message, int ms) {
        std::vector<TvMessage> got;
        Clock::time_point start = Clock::now();
        TvMessage m;
        while (MsSince(start) < ms) {
            if (TvWindowGetMessage(window, 50, &m) == 1 && m.message == message) got.push_back(m);
        }
        return got;
    }
    // The first message of a kind within ms; false when none came.
    bool First(unsigned int message, int ms, TvMessage* out) {
        Clock::time_point start = Clock::now();
        while (MsSince(start) < ms) {
            if (TvWindowGetMessage(window, 50, out) == 1 && out->message == message) return true;
        }
        return false;
    }
};

TEST_F(VolumeRig, PhoneVolumeSetsTheHandsetSinkAndThisProcesssSession) {
    // The first value goes to the sink and the second to this process's session: 32768 of 65535 is
    // 0.5, 16384 is 0.25.
    ASSERT_EQ(SetPhoneVolume(32768, 16384), 0);
    EXPECT_NEAR(Sink(kHandsetSink).volume, 0.5, 0.0001);
    EXPECT_NEAR(Sink(kBuiltinSink).volume, 1.0, 0.0001);
    // No successful read gives -7, so an output that was left unwritten would show.
    int p = -7, s = -7;
    EXPECT_EQ(GetPhoneVolume(&p, &s), 0);
    EXPECT_EQ(p, 32768);
    EXPECT_EQ(s, 16384);

    // The session level holds for the process: a stream opened now starts at it.
    {
        LiveStream live(kHandsetSink);
        ASSERT_TRUE(live.ok());
        ASSERT_TRUE(WaitFor(2000, [] {
            std::vector<Stream> ours = OurInputs(kHandsetSink);
            return ours.size() == 1 && std::fabs(ours[0].volume - 0.25) < 0.001;
        })) << "this process's stream on the handset never came to 25 %";
        // And a stream that is live follows a change at once.
        ASSERT_EQ(SetPhoneVolume(65535, 49152), 0);
        // There is no wait here: the live stream must have the new level by the time
        // SetPhoneVolume returns.
        std::vector<Stream> ours = OurInputs(kHandsetSink);
        ASSERT_EQ(ours.size(), 1u);
        EXPECT_NEAR(ours[0].volume, 0.75, 0.001);
        EXPECT_NEAR(Sink(kHandsetSink).volume, 1.0, 0.0001);
        EXPECT_EQ(GetPhoneVolume(&p, &s), 0);
        EXPECT_EQ(p, 65535);
        EXPECT_EQ(s, 49152);
    }
    // The rig's own streams are not the process's session.
    for (const Stream& st : SinkInputs()) {
        if (st.pid != getpid()) {
            EXPECT_NEAR(st.volume, 1.0, 0.001) << st.application;
        }
    }
}

TEST_F(VolumeRig, VolumesReadBackAsSet) {
    // The server keeps volumes in 65536 steps, so some volumes set on a device read back one
    // lower; the session level, kept by the module while no stream is live, reads back exactly.
    const int volumes[] = {0, 1, 100, 12345, 21475, 32767, 32768, 50000, 65534, 65535};
    for (int v : volumes) {
        SCOPED_TRACE(v);
        // The session gets the opposite end of the scale, 65435 for a device volume of 100, so
        // mixing up the two values would show.
        ASSERT_EQ(SetPhoneVolume(v, 65535 - v), 0);
        ASSERT_EQ(SetMicVolume(v), 0);
        int p = -7, s = -7, m = -7;
        EXPECT_EQ(GetPhoneVolume(&p, &s), 0);
        EXPECT_EQ(GetMicVolume(&m), 0);
        // The difference may be 0 or 1 but not negative: 100 may read back as 100 or 99, not as
        // 101.
        EXPECT_LE(v - p, 1);
        EXPECT_GE(v - p, 0);
        EXPECT_LE(v - m, 1);
        EXPECT_GE(v - m, 0);
        EXPECT_EQ(s, 65535 - v);
    }
}

TEST_F(VolumeRig, MicVolumeSetsTheHandsetSource) {
    ASSERT_EQ(SetMicVolume(40000), 0);
    EXPECT_NEAR(Source(kHandsetSource).volume, Fraction(40000), 0.0001);
    EXPECT_NEAR(Source(kBuiltinSource).volume, 1.0, 0.0001);
    int m = -7;
    EXPECT_EQ(GetMicVolume(&m), 0);
    EXPECT_EQ(m, 40000);
    // A change outside is what the next read sees.
    SetSourceVolume(kHandsetSource, 0.25);
    EXPECT_EQ(GetMicVolume(&m), 0);
    // 0.25 of 65535 is 16383.75, so 16383 and 16384 both pass.
    EXPECT_NEAR(m, 0.25 * 65535, 1.0);
}

TEST_F(VolumeRig, ChangeMadeOutsideIsReportedWithinTwoSeconds) {
    // The first idle poll only takes the reference.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    TvMessage m;
    // Empties the queue without waiting, so that only a message caused by the change below can be
    // found.
    while (TvWindowGetMessage(window, 0, &m) == 1) {
    }
    Clock::time_point start = Clock::now();
    SetSinkVolume(kHandsetSink, 0.3);
    ASSERT_TRUE(First(MsgVolumeChanged, 2000, &m)) << "no MsgVolumeChanged within 2 s";
    EXPECT_LE(MsSince(start), 2000);
    // 0.3 of 65535 is 19660.5; the tolerance leaves room for rounding on the way through the
    // server.
    EXPECT_NEAR(static_cast<double>(m.wParam), 0.3 * 65535, 1.5);
    int p = 0, s = 0;
    ASSERT_EQ(GetPhoneVolume(&p, &s), 0);
    // wParam carries the device volume and lParam the session level, which must agree with what
    // GetPhoneVolume reads.
    EXPECT_NEAR(static_cast<double>(m.lParam), s, 1.0);
    // Nothing more while nothing changes.
    EXPECT_TRUE(Collect(MsgVolumeChanged, 1500).empty());
}

TEST_F(VolumeRig, MutedSinkIsReportedEverySecondWhileIdle) {
    SetSinkMute(kHandsetSink, true);
    EXPECT_EQ(GetPhoneMute(), 1);
    std::vector<TvMessage> muted = Collect(MsgMuted, 3500);
    // One report a second gives three or four in 3500 ms, depending on where in its second the
    // module was when the collecting began.
    EXPECT_GE(muted.size(), 3u);
    EXPECT_LE(muted.size(), 4u);
    for (const TvMessage& m : muted) {
        EXPECT_EQ(m.wParam, 0u);
        EXPECT_EQ(m.lParam, 0);
    }
    // The mute was set outside the module, and MutePhone must clear it all the same.
    MutePhone(0);
    EXPECT_FALSE(Sink(kHandsetSink).mute);
    EXPECT_EQ(GetPhoneMute(), 0);
    // The last poll may have been under way; after it, nothing.
    Collect(MsgMuted, 300);
    // 2200 ms cover at least two polls, each of which would have reported a mute that was still
    // there.
    EXPECT_TRUE(Collect(MsgMuted, 2200).empty());
}

TEST_F(VolumeRig, MutePhoneMutesAndUnmutesSinkAndSession) {
    LiveStream live(kHandsetSink);
    ASSERT_TRUE(live.ok());
    // The stream must be listed first, since at(0) below throws on an empty list.
    ASSERT_TRUE(WaitFor(2000, [] { return OurInputs(kHandsetSink).size() == 1; }));
    MutePhone(1);
    EXPECT_TRUE(Sink(kHandsetSink).mute);
    EXPECT_TRUE(OurInputs(kHandsetSink).at(0).mute);
    EXPECT_FALSE(Sink(kBuiltinSink).mute);
    EXPECT_EQ(GetPhoneMute(), 1);

    // Either mute alone counts.
    SetSinkMute(kHandsetSink, false);
    // The sink is open again, but the session is still muted from MutePhone(1).
    EXPECT_EQ(GetPhoneMute(), 1);
    MutePhone(0);
    EXPECT_FALSE(Sink(kHandsetSink).mute);
    EXPECT_FALSE(OurInputs(kHandsetSink).at(0).mute);
    EXPECT_EQ(GetPhoneMute(), 0);
    SetSinkMute(kHandsetSink, true);
    EXPECT_EQ(GetPhoneMute(), 1);
    MutePhone(0);
    EXPECT_EQ(GetPhoneMute(), 0);
}

TEST_F(VolumeRig, DuringPlaybackTheStreamsEndpointsChangeAndItPlaysOn) {
    // Eight seconds of tone must outlast the waits and the three-second capture; a tone that ended
    // early would look like a gap.
    HandsetPlayback playback(500.0, 8, window);
    ASSERT_TRUE(playback.ok());
    // On PipeWire the session manager links a new stream a moment after it starts.
    std::vector<Stream> ours;
    ASSERT_TRUE(WaitFor(2000,
                        [&] {
                            ours = OurInputs(kHandsetSink);
                            return ours.size() == 1;
                        }))
        << "the playback is not on the handset: " << ours.size() << " streams of ours there";

    AsyncCapture capture(SinkMonitor(kHandsetSink), 3000);
    ASSERT_EQ(SetPhoneVolume(32768, 16384), 0);
    EXPECT_NEAR(Sink(kHandsetSink).volume, 0.5, 0.0001);
    EXPECT_NEAR(OurInputs(kHandsetSink).at(0).volume, 0.25, 0.001);
    int p = -7, s = -7;
    EXPECT_EQ(GetPhoneVolume(&p, &s), 0);
    EXPECT_EQ(p, 32768);
    EXPECT_EQ(s, 16384);
    // Keep calling while the capture runs, at volumes that stay well audible.
    Clock::time_point start = Clock::now();
    // The calls stop half a second before the capture does. The session switches between about 0.8
    // and 0.9, so the stream's volume changes on every pass without coming near silence.
    for (int i = 0; MsSince(start) < 2500; ++i) {
        ASSERT_EQ(SetPhoneVolume(65535, i % 2 ? 58982 : 52428), 0);
        ASSERT_EQ(GetPhoneVolume(&p, &s), 0);
        EXPECT_EQ(p, 65535);
        // Here s only receives the microphone's volume; the point is that the call succeeds during
        // playback.
        ASSERT_EQ(GetMicVolume(&s), 0);
        ASSERT_GE(GetPhoneMute(), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    Capture got = capture.Take();
    EXPECT_TRUE(playback.ok());
    // One stream throughout, never re-opened, and sound in every 10 ms of the capture.
    EXPECT_EQ(OurInputs(kHandsetSink).size(), 1u);
    // The server gives a new stream a new index, so an unchanged one shows that the playback was
    // not closed and opened again.
    EXPECT_EQ(OurInputs(kHandsetSink).at(0).index, ours[0].index);
    EXPECT_GE(SoundFraction(got.Mono(), got.rate), 0.99);
    EXPECT_NEAR(DominantHz(got.Mono(), got.rate), 500.0, 2.0);
    EXPECT_TRUE(Collect(MsgStreamFinished, 100).empty());
}

TEST_F(VolumeRig, DuringRecordingTheMicrophoneIsTheRecordersSource) {
    char path[] = "/tmp/tonvela-volume-XXXXXX.wav";
    // The 4 is the length of ".wav", which mkstemps leaves in place behind the random letters.
    int fd = mkstemps(path, 4);
    ASSERT_GE(fd, 0);
    close(fd);
    std::string narrow = path;
    std::u16string wide(narrow.begin(), narrow.end());
    int error = 0;
    TvRecorder* recorder = PhoneRecordFile(wide.c_str(), 8000, 1, 0, &error);
    ASSERT_TRUE(recorder) << "error " << error;
    // The volume calls wait until the module has its active stream, so that they meet a recording
    // that is under way.
    EXPECT_TRUE(WaitFor(3000, [] {
        ModuleRef ctx = ModuleAcquire();
        return ctx && ctx->activeStream != nullptr;
    }));
    EXPECT_EQ(SetMicVolume(30000), 0);
    EXPECT_NEAR(Source(kHandsetSource).volume, Fraction(30000), 0.0001);
    EXPECT_NEAR(Source(kBuiltinSource).volume, 1.0, 0.0001);
    int m = -7;
    EXPECT_EQ(GetMicVolume(&m), 0);
    EXPECT_NEAR(m, 30000, 1.0);
    EXPECT_EQ(ModuleAcquire()->mode, ModeRecording);
    // The recording is stopped before its file is removed; a file that vanishes during a recording
    // would end it by itself.
    PhoneStopRecord(recorder);
    std::remove(path);
}

TEST_F(VolumeRig, NoMutedReportsWhilePlaying) {
    SetSinkMute(kHandsetSink, true);
    TvMessage m;
    // Shows first that the mute is being reported, without which the silence during playback would
    // prove nothing.
    ASSERT_TRUE(First(MsgMuted, 2500, &m)) << "no MsgMuted while idle";
    {
        // The playback lasts as long as this block. Its destructor stops it, the module becomes
        // idle, and the reports must start again.
        HandsetPlayback playback;
        ASSERT_TRUE(playback.ok());
        // A poll that ended as the playback began may have posted; after that, silence.
        while (TvWindowGetMessage(window, 0, &m) == 1) {
        }
        EXPECT_TRUE(Collect(MsgMuted, 2500).empty());
        EXPECT_EQ(GetPhoneMute(), 1);
    }
    EXPECT_TRUE(First(MsgMuted, 2500, &m)) << "no MsgMuted once idle again";
}

TEST_F(VolumeRig, WithoutTheServerEveryExportReturnsPromptly) {
    std::vector<std::string> stop = {RigScript(), "stop"};
    ProcessResult stopped = RunProcess(stop, 20000);
    ASSERT_EQ(stopped.exitCode, 0) << DescribeFailure(stop, stopped);

    struct Case {
        const char* name;
        std::function<void()> call;
    };
    // Starting at 7 shows that the failing getters really set their outputs to 0.
    int p = 7, s = 7, m = 7;
    // Without a server the getters return -1, while the volume setters still return 0.
    // GetVolumeMax gives its usual value.
    const Case cases[] = {
        {"GetPhoneVolume",
         [&] {
             EXPECT_EQ(GetPhoneVolume(&p, &s), -1);
             EXPECT_EQ(p, 0);
             EXPECT_EQ(s, 0);
         }},
        {"SetPhoneVolume", [] { EXPECT_EQ(SetPhoneVolume(1000, 1000), 0); }},
        {"SetDefaultAudioVolum", [] { EXPECT_EQ(SetDefaultAudioVolum(1000, 1000), 0); }},
        {"GetMicVolume",
         [&] {
             EXPECT_EQ(GetMicVolume(&m), -1);
             EXPECT_EQ(m, 0);
         }},
        {"SetMicVolume", [] { EXPECT_EQ(SetMicVolume(1000), 0); }},
        {"GetPhoneMute", [] { EXPECT_EQ(GetPhoneMute(), -1); }},
        {"MutePhone", [] { MutePhone(1); }},
        {"GetVolumeMax", [] { EXPECT_EQ(GetVolumeMax(), 65535); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Clock::time_point start = Clock::now();
        c.call();
        // The limit holds for each call by itself, so one that waits long for the absent server is
        // named by the trace.
        EXPECT_LT(MsSince(start), 2000);
    }
    // Nothing is posted about a server that is not there.
    EXPECT_TRUE(Collect(MsgMuted, 1200).empty());

    // The rig is started again while the module stays initialised, so the next read can succeed
    // only over a new connection.
    ASSERT_EQ(EnsureRig(), "");
    // The endpoint services reconnect by themselves.
    EXPECT_TRUE(WaitFor(5000, [&] { return GetPhoneVolume(&p, &s) == 0; }));
    // The volume of 1000 set while the server was away must not be applied afterwards: the sink is
    // at full volume.
    EXPECT_EQ(p, 65535);
}

}  // namespace
