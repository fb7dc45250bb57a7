// The fixtures are what their table says: tests that loop over the table rely on it.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libswresample/swresample.h>
}
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>

#include "media/ffmpeg_ptr.h"
#include "support/fixtures.h"
#include "support/signal.h"

namespace tvtest {
// Lives in the namespace of FixtureInfo so that gtest finds it by argument-dependent lookup; a
// failing case is then shown by its fixture name instead of a dump of the struct's bytes.
void PrintTo(const FixtureInfo& f, std::ostream* os) {
    *os << f.name;
}
}  // namespace tvtest

namespace {
using tvtest::FixtureInfo;

// Returns null when the container cannot be opened or its streams cannot be probed. A failed
// avformat_open_input frees the context itself, so raw needs an owner only after it succeeds; from
// then on f closes it on every return.
InputFormatPtr Open(const std::string& path) {
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) return nullptr;
    InputFormatPtr f(raw);
    if (avformat_find_stream_info(f.get(), nullptr) < 0) return nullptr;
    return f;
}

// Gives the index of the first audio stream past after, or -1. The default starts at stream 0;
// passing an earlier result finds the next one, so after = 0 starts looking at stream 1.
int FirstAudio(AVFormatContext* f, int after = -1) {
    for (unsigned i = after + 1; i < f->nb_streams; ++i)
        if (f->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) return static_cast<int>(i);
    return -1;
}

// What DecodeStream found. samples counts per channel, and sampleFormat names the decoder's own
// output format, before the conversion to float that fills mono. ok stays false when no decoder
// opened or no sample came out.
struct Decoded {
    std::string sampleFormat;
    int64_t samples = 0;
    int rate = 0;
    std::vector<float> mono;
    bool ok = false;
};

// Decodes one stream to its end (a truncated file ends early, not with an error).
Decoded DecodeStream(AVFormatContext* f, int index) {
    Decoded d;
    const AVCodecParameters* par = f->streams[index]->codecpar;
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    if (!codec) return d;
    CodecContextPtr ctx(avcodec_alloc_context3(codec));
    if (avcodec_parameters_to_context(ctx.get(), par) < 0 ||
        avcodec_open2(ctx.get(), codec, nullptr) < 0)
        return d;
    PacketPtr pkt(av_packet_alloc());
    FramePtr frame(av_frame_alloc());
    // Set up at the first decoded frame, because the sample format and channel layout are taken
    // from the frame itself. Input and output rates are the same, so swr only mixes down and
    // changes the format.
    SwrPtr swr;
    auto drain = [&] {
        // Takes every frame the decoder has ready: one packet can yield none or several. The loop
        // ends when the decoder wants more input or has reached its end.
        while (avcodec_receive_frame(ctx.get(), frame.get()) == 0) {
            d.samples += frame->nb_samples;
            d.rate = frame->sample_rate;
            auto format = static_cast<AVSampleFormat>(frame->format);
            d.sampleFormat = av_get_sample_fmt_name(format);
            if (!swr) {
                SwrContext* raw = nullptr;
                AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
                if (swr_alloc_set_opts2(&raw, &mono, AV_SAMPLE_FMT_FLT, d.rate, &frame->ch_layout,
                                        format, d.rate, 0, nullptr) < 0 ||
                    swr_init(raw) < 0) {
                    swr_free(&raw);
                    return;
                }
                swr.reset(raw);
            }
            size_t at = d.mono.size();
            // Grows mono by a full frame, converts straight into the new tail, then cuts it to
            // what was really written. An error from swr_convert is negative and counts as zero
            // samples.
            d.mono.resize(at + frame->nb_samples);
            uint8_t* out = reinterpret_cast<uint8_t*>(d.mono.data() + at);
            int got =
                swr_convert(swr.get(), &out, frame->nb_samples,
                            const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
            d.mono.resize(at + std::max(got, 0));
        }
    };
    while (av_read_frame(f, pkt.get()) >= 0) {
        // Packets of other streams are skipped, but they are unreferenced below like the rest,
        // since av_read_frame hands over a new reference each time.
        if (pkt->stream_index == index && avcodec_send_packet(ctx.get(), pkt.get()) == 0) drain();
        av_packet_unref(pkt.get());
    }
    // A null packet tells the decoder that the input is over, so it releases the frames it still
    // holds back; without it the end of the tone would be missing from the count.
    avcodec_send_packet(ctx.get(), nullptr);
    drain();
    d.ok = d.samples > 0;
    return d;
}

class Fixture : public ::testing::TestWithParam<FixtureInfo> {
  protected:
    // Keeps FFmpeg's own messages about odd or cut-off files out of the test output.
    static void SetUpTestSuite() { av_log_set_level(AV_LOG_QUIET); }
};

TEST_P(Fixture, MatchesItsDescription) {
    const FixtureInfo& info = GetParam();
    std::string path = tvtest::FixturePath(info.kind);
    ASSERT_TRUE(std::filesystem::exists(path)) << path;
    EXPECT_EQ(std::filesystem::path(path).extension(), info.extension);

    InputFormatPtr f = Open(path);
    // A file that does not open at all gives -1 too, so a fixture without audio may either fail to
    // open or open without an audio stream.
    int audio = f ? FirstAudio(f.get()) : -1;
    if (!info.opensAsAudio) {
        EXPECT_EQ(audio, -1) << path << " has an audio stream";
        return;
    }
    ASSERT_TRUE(f) << "cannot open " << path;
    ASSERT_EQ(audio, info.audioStream);
    const AVCodecParameters* par = f->streams[audio]->codecpar;
    EXPECT_STREQ(avcodec_get_name(par->codec_id), info.codec);
    EXPECT_EQ(par->sample_rate, info.sampleRate);
    EXPECT_EQ(par->ch_layout.nb_channels, info.channels);
    int second = FirstAudio(f.get(), audio);
    // A second audio stream has to exist exactly when the table gives it a tone.
    EXPECT_EQ(second >= 0, info.secondToneHz > 0);
    if (second >= 0) {
        // Which stream played shows in the output format too.
        const AVCodecParameters* other = f->streams[second]->codecpar;
        EXPECT_NE(other->sample_rate, par->sample_rate);
        EXPECT_NE(other->ch_layout.nb_channels, par->ch_layout.nb_channels);
        Decoded d2 = DecodeStream(f.get(), second);
        EXPECT_NEAR(tvtest::DominantHz(d2.mono, d2.rate), info.secondToneHz, 2.0);
        // DecodeStream has read the file to its end, so it must be rewound here; otherwise
        // decoding the first audio stream below would find no packets.
        av_seek_frame(f.get(), -1, 0, AVSEEK_FLAG_BACKWARD);
    }

    Decoded d = DecodeStream(f.get(), audio);
    ASSERT_TRUE(d.ok) << "nothing decoded from " << path;
    EXPECT_EQ(d.sampleFormat, info.sampleFormat);
    EXPECT_EQ(d.rate, info.sampleRate);
    EXPECT_NEAR(tvtest::DominantHz(d.mono, d.rate), info.toneHz, 2.0);
    // samples is per channel, so the channel count does not enter: 96000 samples at 48000 Hz are
    // 2000 ms.
    double ms = 1000.0 * static_cast<double>(d.samples) / d.rate;
    if (info.kind == tvtest::FixtureKind::TruncatedMp3) {
        // The cut need not fall at an exact point: for a nominal 2000 ms, anything between 600 and
        // 1400 ms passes.
        EXPECT_GT(ms, 0.3 * info.durationMs);
        EXPECT_LT(ms, 0.7 * info.durationMs);
    } else {
        // Encoders pad to whole frames.
        EXPECT_NEAR(ms, info.durationMs, 80.0) << path;
    }
}

TEST_P(Fixture, IsMadeOnceThenCached) {
    const FixtureInfo& info = GetParam();
    std::string path = tvtest::FixturePath(info.kind);
    // The first call may have made the file. The second must return the same path and leave the
    // modification time alone, which a rewrite would change.
    auto made = std::filesystem::last_write_time(path);
    EXPECT_EQ(tvtest::FixturePath(info.kind), path);
    EXPECT_EQ(std::filesystem::last_write_time(path), made);
}

TEST(FixtureTable, CoversEveryKindWithDistinctTones) {
    const auto& all = tvtest::Fixtures();
    std::vector<double> tones;
    for (size_t i = 0; i < all.size(); ++i) {
        // Each kind's numeric value must equal its position in the table, so a missing, doubled or
        // misplaced entry shows up here.
        EXPECT_EQ(static_cast<size_t>(all[i].kind), i) << all[i].name << " out of order";
        // Zero means no tone and is left out, or two silent fixtures would count as a clash. First
        // and second tones share one list, so a measured frequency points to one stream of one
        // fixture.
        if (all[i].toneHz > 0) tones.push_back(all[i].toneHz);
        if (all[i].secondToneHz > 0) tones.push_back(all[i].secondToneHz);
    }
    for (size_t i = 0; i < tones.size(); ++i)
        for (size_t j = i + 1; j < tones.size(); ++j) EXPECT_NE(tones[i], tones[j]);
}

INSTANTIATE_TEST_SUITE_P(All, Fixture, ::testing::ValuesIn(tvtest::Fixtures()),
                         [](const ::testing::TestParamInfo<FixtureInfo>& p) {
                             // Names each case after its fixture instead of a number. gtest
                             // requires these names to be unique and made of letters, digits and
                             // underscores.
                             return std::string(p.param.name);
                         });
}  // namespace
