/*
 * Decodes the first audio stream of a media file into interleaved samples of one fixed format,
 * handed out in a buffer owned by the MediaFile. ReaderOpen sets up the container, decoder and
 * buffer; each ReaderDecodePacket call then takes a packet through the decoder and, where needed,
 * the converter. What does not fit the buffer waits in a pending store, which later calls empty
 * before reading on. At the end of the file decoder and converter are flushed once, and only a
 * seek starts reading again. The facts about the file are atomics that other threads may query,
 * while the decoding state has no lock and belongs to one thread.
 */
#include "playback/audio_file_reader.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "media/ffmpeg_ptr.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
}

namespace {

// Planar and interleaved variants share one target, so S16P becomes S16. Both float variants take
// the default branch.
AVSampleFormat PackedTarget(int format) {
    switch (format) {
        case AV_SAMPLE_FMT_U8:
        case AV_SAMPLE_FMT_U8P:
            return AV_SAMPLE_FMT_U8;
        case AV_SAMPLE_FMT_S16:
        case AV_SAMPLE_FMT_S16P:
            return AV_SAMPLE_FMT_S16;
        case AV_SAMPLE_FMT_S32:
        case AV_SAMPLE_FMT_S32P:
            return AV_SAMPLE_FMT_S32;
        default:
            // Doubles, 64-bit integers and anything newer: the player has no stream format for
            // them, so they become 32-bit float.
            return AV_SAMPLE_FMT_FLT;
    }
}

// Covers exactly the four formats PackedTarget can return, with float as the default.
int32_t CodeOf(AVSampleFormat packed) {
    switch (packed) {
        case AV_SAMPLE_FMT_U8:
            return SampleFormatU8;
        case AV_SAMPLE_FMT_S16:
            return SampleFormatS16;
        case AV_SAMPLE_FMT_S32:
            return SampleFormatS32;
        default:
            return SampleFormatFloat;
    }
}

// Saturates instead of wrapping: a duration above 2147483647 ms, nearly 25 days, is reported as
// that maximum and not as a negative number.
int32_t ClampToInt32(int64_t v) {
    if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

// A layout swresample can work with: an unspecified order becomes the default for the count.
void UsableLayout(const AVChannelLayout& in, AVChannelLayout* out) {
    // `out` must own nothing on entry, and the caller must uninit it afterwards. A failed copy
    // also falls back to the default layout, and a channel count of 0 or less becomes mono.
    if (in.order == AV_CHANNEL_ORDER_UNSPEC || in.nb_channels <= 0 ||
        av_channel_layout_copy(out, &in) < 0) {
        av_channel_layout_default(out, std::max(in.nb_channels, 1));
    }
}
}  // namespace

// What one open file carries from one decode call to the next, beside the FFmpeg contexts in
// MediaFile. The channel layouts are plain C structs that may own memory, so the destructor frees
// them by hand and copying is forbidden, as a copy would free them twice.
struct ReaderState {
    ReaderState() = default;
    ~ReaderState() {
        av_channel_layout_uninit(&outLayout);
        av_channel_layout_uninit(&swrInLayout);
    }
    ReaderState(const ReaderState&) = delete;
    ReaderState& operator=(const ReaderState&) = delete;

    // Either allocation may fail; ReaderOpen tests both before the state is used.
    PacketPtr packet{av_packet_alloc()};
    FramePtr frame{av_frame_alloc()};

    // The facts; read by queries on other threads while the owner decodes.
    std::atomic<int32_t> bitRate{0};
    // Filled from the codec parameters at opening, then replaced by FixOutput with what the first
    // frame really has.
    std::atomic<int32_t> sampleRate{0};
    std::atomic<int32_t> channels{0};
    std::atomic<int32_t> durationMs{0};
    std::atomic<int32_t> sampleFormat{SampleFormatFloat};
    int64_t durationUs = 0;  // 0 when the container gives none

    // The output as fixed by the first decoded frame: later frames are converted to it, so the
    // stream opened for the first packet stays right for the whole file.
    bool outputFixed = false;
    AVSampleFormat outFormat = AV_SAMPLE_FMT_FLT;
    AVChannelLayout outLayout{};
    int outRate = 0;
    // Bytes of one sample across all channels, for example 4 for S16 stereo. It is used as a
    // divisor, so it must not be 0.
    int frameBytes = 1;

    // Made on demand by PrepareSwr. The three swrIn fields record the input it was built for and
    // mean nothing while it is null.
    SwrPtr swr;
    int swrInFormat = AV_SAMPLE_FMT_NONE;
    AVChannelLayout swrInLayout{};
    int swrInRate = 0;
    // Scratch space for conversions that cannot go straight into the buffer; it grows and is
    // reused.
    std::vector<uint8_t> converted;

    // Decoded bytes that did not fit the buffer, delivered by the next calls.
    std::vector<uint8_t> pending;
    // Bytes before this offset are already delivered. The store is cleared as soon as the offset
    // reaches its end, so a store that is not empty has bytes left.
    size_t pendingOffset = 0;

    bool drained = false;  // the decoder has been flushed at the end of the file
};

// An unknown code gives 0, which a caller must rule out before dividing by the result.
int32_t SampleFormatBytes(int32_t code) {
    switch (code) {
        case SampleFormatU8:
            return 1;
        case SampleFormatS16:
            return 2;
        case SampleFormatS32:
        case SampleFormatFloat:
            return 4;
        default:
            return 0;
    }
}

namespace {
// Frees all that ReaderOpen acquired but keeps the MediaFile itself. Each step accepts a null
// pointer and leaves null behind, so it works on a half-opened file and may run twice.
void ReleaseOpen(MediaFile* r) {
    av_freep(&r->buffer);
    r->bufferSize = 0;
    // Destroyed in reverse order: the decoder before the file it reads.
    InputFormatPtr file(std::exchange(r->formatContext, nullptr));
    CodecContextPtr decoder(std::exchange(r->codecContext, nullptr));
    delete r->reader;
    r->reader = nullptr;
}

int Fail(MediaFile* r) {
    ReleaseOpen(r);
    return -1;
}

// Runs once per file, on the first decoded frame. A stereo FLTP frame, for example, gives FLT
// output with 2 * 4 = 8 bytes per frame. A seek does not undo it, so the format stays the same
// afterwards.
void FixOutput(ReaderState& st, const AVFrame& f) {
    st.outFormat = PackedTarget(f.format);
    av_channel_layout_uninit(&st.outLayout);
    UsableLayout(f.ch_layout, &st.outLayout);
    st.outRate = f.sample_rate;
    st.frameBytes = st.outLayout.nb_channels * av_get_bytes_per_sample(st.outFormat);
    st.sampleRate = st.outRate;
    st.channels = st.outLayout.nb_channels;
    st.sampleFormat = CodeOf(st.outFormat);
    st.outputFixed = true;
}

// The output format is always interleaved, so a planar frame always differs and the converter does
// the interleaving, even when rate and channels already match.
bool NeedsConversion(const ReaderState& st, const AVFrame& f) {
    return f.format != st.outFormat || f.ch_layout.nb_channels != st.outLayout.nb_channels ||
           f.sample_rate != st.outRate;
}

// Keeps the current converter while the frame's format, rate and layout are those it was built
// for, and otherwise builds a new one.
bool PrepareSwr(ReaderState& st, const AVFrame& f) {
    AVChannelLayout in{};
    UsableLayout(f.ch_layout, &in);
    bool same = st.swr && st.swrInFormat == f.format && st.swrInRate == f.sample_rate &&
                av_channel_layout_compare(&in, &st.swrInLayout) == 0;
    if (same) {
        av_channel_layout_uninit(&in);
        return true;
    }
    SwrContext* raw = nullptr;
    int r = swr_alloc_set_opts2(&raw, &st.outLayout, st.outFormat, st.outRate, &in,
                                static_cast<AVSampleFormat>(f.format), f.sample_rate, 0, nullptr);
    st.swr.reset(raw);
    // A converter that failed to initialise is dropped, so the next frame tries again instead of
    // finding it and taking it for usable.
    if (r < 0 || swr_init(st.swr.get()) < 0) {
        st.swr.reset();
        av_channel_layout_uninit(&in);
        return false;
    }
    st.swrInFormat = f.format;
    st.swrInRate = f.sample_rate;
    av_channel_layout_uninit(&st.swrInLayout);
    // The struct assignment hands over whatever `in` owns, which is why this path, unlike the
    // others, does not uninit it.
    st.swrInLayout = in;
    return true;
}

// Places `n` decoded bytes: into the buffer behind `total` as far as whole frames fit, the rest
// into the pending store.
void Place(MediaFile* r, ReaderState& st, const uint8_t* src, size_t n, int32_t& total) {
    // Once something is pending, later bytes must queue behind it even if the buffer has room, or
    // the audio would come out of order.
    if (st.pending.empty()) {
        size_t room = static_cast<size_t>(kReaderBufferBytes - total);
        // Rounds down to whole frames: with 10 bytes of room and 4-byte frames, 8 are used and the
        // rest of the data goes to the pending store.
        room -= room % static_cast<size_t>(st.frameBytes);
        size_t now = std::min(room, n);
        std::memcpy(r->buffer + total, src, now);
        total += static_cast<int32_t>(now);
        src += now;
        n -= now;
    }
    if (n > 0) st.pending.insert(st.pending.end(), src, src + n);
}

// Converts (when needed) and places one decoded frame. False when it cannot be converted.
bool TakeFrame(MediaFile* r, ReaderState& st, const AVFrame& f, int32_t& total) {
    if (!st.outputFixed) FixOutput(st, f);
    // A frame without samples counts as success, though it may already have fixed the output
    // format.
    if (f.nb_samples <= 0) return true;
    if (!NeedsConversion(st, f)) {
        // Here the frame is interleaved in the output format, so all its samples lie in the first
        // plane: 1152 samples of S16 stereo are 1152 * 4 = 4608 bytes.
        size_t n = static_cast<size_t>(f.nb_samples) * static_cast<size_t>(st.frameBytes);
        Place(r, st, f.extended_data[0], n, total);
        return true;
    }
    if (!PrepareSwr(st, f)) return false;
    // An upper bound that includes samples the converter still holds from earlier frames. The real
    // count is known only after the conversion.
    int room = swr_get_out_samples(st.swr.get(), f.nb_samples);
    if (room <= 0) return true;
    const size_t most = static_cast<size_t>(room) * static_cast<size_t>(st.frameBytes);
    const auto in = const_cast<const uint8_t**>(f.extended_data);
    // Writing directly needs room for the worst case and an empty pending store. Otherwise the
    // result goes through `converted`, and Place splits it.
    if (st.pending.empty() && most <= static_cast<size_t>(kReaderBufferBytes - total)) {
        // Straight into the buffer handed out, without a copy on the way.
        uint8_t* out = r->buffer + total;
        int got = swr_convert(st.swr.get(), &out, room, in, f.nb_samples);
        if (got < 0) return false;
        total += got * st.frameBytes;
        return true;
    }
    if (st.converted.size() < most) st.converted.resize(most);
    uint8_t* out = st.converted.data();
    int got = swr_convert(st.swr.get(), &out, room, in, f.nb_samples);
    if (got < 0) return false;
    Place(r, st, out, static_cast<size_t>(got) * static_cast<size_t>(st.frameBytes), total);
    return true;
}

// Hands out what is left in the converter at the end of the file.
void FlushSwr(MediaFile* r, ReaderState& st, int32_t& total) {
    if (!st.swr) return;
    // With no new input this bounds what the converter still holds, for instance the tail of a
    // rate conversion.
    int room = swr_get_out_samples(st.swr.get(), 0);
    if (room <= 0) return;
    const size_t most = static_cast<size_t>(room) * static_cast<size_t>(st.frameBytes);
    if (st.converted.size() < most) st.converted.resize(most);
    uint8_t* out = st.converted.data();
    // Null input tells swresample to give up its buffered samples.
    int got = swr_convert(st.swr.get(), &out, room, nullptr, 0);
    if (got > 0) {
        Place(r, st, out, static_cast<size_t>(got) * static_cast<size_t>(st.frameBytes), total);
    }
}

// Takes every frame the decoder has ready. 1 it wants more input (or has ended), -1 it failed.
int ReceiveAll(MediaFile* r, ReaderState& st, int32_t& total) {
    // One packet may yield several frames or none, so the loop runs until the decoder asks for
    // input or reports its end.
    for (;;) {
        int ret = avcodec_receive_frame(r->codecContext, st.frame.get());
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return 1;
        if (ret < 0) return -1;
        bool ok = TakeFrame(r, st, *st.frame, total);
        // Comes before the test of `ok`, so that a frame that could not be converted is released
        // as well.
        av_frame_unref(st.frame.get());
        if (!ok) return -1;
    }
}

// Called only when something is pending. Place stores whole frames and the size here is rounded to
// whole frames, so each delivery starts and ends on a frame boundary.
int DeliverPending(MediaFile* r, ReaderState& st, uint8_t** data, int32_t* bytes) {
    size_t left = st.pending.size() - st.pendingOffset;
    size_t most = static_cast<size_t>(kReaderBufferBytes);
    most -= most % static_cast<size_t>(st.frameBytes);
    size_t n = std::min(left, most);
    std::memcpy(r->buffer, st.pending.data() + st.pendingOffset, n);
    // Moving an offset spares shifting the remaining bytes at each delivery.
    st.pendingOffset += n;
    if (st.pendingOffset == st.pending.size()) {
        st.pending.clear();
        st.pendingOffset = 0;
    }
    *data = r->buffer;
    *bytes = static_cast<int32_t>(n);
    return 1;
}
}  // namespace

// Returns 1 when the file is ready, 0 when there is no memory for the MediaFile, and -1 when it
// cannot be opened or decoded. After -1 `*slot` still holds a MediaFile without contexts, which
// the caller has to free.
int ReaderOpen(MediaFile** slot, const char* path) {
    auto* r = new (std::nothrow) MediaFile;
    if (r) MediaLibraryRegisterOnce();
    *slot = r;
    if (!r) return 0;
    r->direction = up_direction::output;
    r->close = &ReaderClose;
    // Set before anything is opened and left at 1 on failure, so the other functions also look at
    // `formatContext`.
    r->isOpen = 1;

    // Only a regular file: opening a FIFO blocks until some writer comes, and a device or a
    // protocol name is no sound file of the host's.
    std::error_code ignored;
    // The path is taken as UTF-8. A failing file test counts as not a regular file, and
    // avformat_open_input leaves the context null when it fails.
    if (!path || !std::filesystem::is_regular_file(std::filesystem::u8path(path), ignored) ||
        avformat_open_input(&r->formatContext, path, nullptr, nullptr) != 0) {
        std::fputs("open input file error\n", stderr);
        return Fail(r);
    }
    if (avformat_find_stream_info(r->formatContext, nullptr) < 0) {
        std::fputs("Couldn't find stream information\n", stderr);
        return Fail(r);
    }
    r->streamIndex = -1;
    for (unsigned i = 0; i < r->formatContext->nb_streams; ++i) {
        if (r->formatContext->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
            r->streamIndex = static_cast<int32_t>(i);
            break;
        }
    }
    if (r->streamIndex < 0) return Fail(r);
    AVStream* stream = r->formatContext->streams[r->streamIndex];
    r->decoder = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!r->decoder) return Fail(r);
    r->codecContext = avcodec_alloc_context3(r->decoder);
    if (!r->codecContext || avcodec_parameters_to_context(r->codecContext, stream->codecpar) < 0) {
        return Fail(r);
    }
    // Gives the decoder the unit of the packets' timestamps, which avcodec_parameters_to_context
    // does not carry over.
    r->codecContext->pkt_timebase = stream->time_base;
    if (avcodec_open2(r->codecContext, r->decoder, nullptr) < 0) return Fail(r);

    r->reader = new (std::nothrow) ReaderState;
    if (!r->reader || !r->reader->packet || !r->reader->frame) return Fail(r);
    // Must come from av_malloc, because ReleaseOpen frees it with av_freep.
    r->buffer = static_cast<uint8_t*>(av_malloc(kReaderBufferBytes));
    if (!r->buffer) return Fail(r);
    r->bufferSize = kReaderBufferBytes;

    ReaderState& st = *r->reader;
    int64_t duration = r->formatContext->duration;
    // The container's duration is in microseconds, so 3500000 is reported as 3500 ms. An unknown
    // or negative one becomes 0, which makes every seek go to the start.
    st.durationUs = duration == AV_NOPTS_VALUE || duration < 0 ? 0 : duration;
    st.durationMs = ClampToInt32(st.durationUs / 1000);
    st.bitRate = ClampToInt32(r->formatContext->bit_rate);
    st.sampleRate = r->codecContext->sample_rate;
    st.channels = r->codecContext->ch_layout.nb_channels;
    // Reports the format the samples will be delivered in, not the decoder's own: a planar float
    // decoder shows as SampleFormatFloat.
    st.sampleFormat = CodeOf(PackedTarget(r->codecContext->sample_fmt));
    return 1;
}

int ReaderGetInfo(const MediaFile* reader, int32_t* bitRate, int32_t* sampleRate, int32_t* channels,
                  int32_t* durationMs, int32_t* sampleFormat) {
    // Gives -1 for a null, closed or failed file and leaves the outputs untouched. Otherwise each
    // output may be null when it is not wanted. The values are read one by one, so a query during
    // the first decode may mix old and new ones.
    if (!reader || reader->direction != up_direction::output || !reader->formatContext ||
        !reader->reader) {
        return -1;
    }
    const ReaderState& st = *reader->reader;
    if (bitRate) *bitRate = st.bitRate;
    if (sampleRate) *sampleRate = st.sampleRate;
    if (channels) *channels = st.channels;
    if (durationMs) *durationMs = st.durationMs;
    if (sampleFormat) *sampleFormat = st.sampleFormat;
    return 1;
}

// Returns 1 to go on, 0 when this call has nothing to give, and -1 for a null pointer or a
// MediaFile of the other direction. A 1 may come with 0 bytes. `*data` points into the reader's
// own buffer, which the next call overwrites.
int ReaderDecodePacket(MediaFile* reader, uint8_t** data, int32_t* bytes) {
    if (!reader || reader->direction != up_direction::output) return -1;
    *data = reader->buffer;
    *bytes = 0;
    if (!reader->formatContext || !reader->reader) return 0;
    ReaderState& st = *reader->reader;
    // Comes before the test of `drained`, since the final flush can leave more than one buffer's
    // worth behind.
    if (!st.pending.empty()) return DeliverPending(reader, st, data, bytes);
    if (st.drained) return 0;

    int32_t total = 0;
    bool done = false;
    AVPacket* packet = st.packet.get();
    for (;;) {
        // Any read failure, not just a real end of file, is treated as the end.
        if (av_read_frame(reader->formatContext, packet) < 0) {
            // End of the file: what the decoder still holds is the file's last audio.
            st.drained = true;
            // A null packet switches the decoder to draining, after which it gives out the frames
            // it was holding back.
            if (avcodec_send_packet(reader->codecContext, nullptr) >= 0) {
                ReceiveAll(reader, st, total);
            }
            // Follows the decoder's last frames, because they pass through the converter too and
            // its remainder belongs after them.
            FlushSwr(reader, st, total);
            break;
        }
        if (packet->stream_index != reader->streamIndex) {
            // Cover art, video and other audio streams would fail the audio decoder.
            av_packet_unref(packet);
            continue;
        }
        int sent = avcodec_send_packet(reader->codecContext, packet);
        if (sent == AVERROR(EAGAIN) && ReceiveAll(reader, st, total) > 0) {
            // Frames were still waiting; with them taken the packet is accepted.
            sent = avcodec_send_packet(reader->codecContext, packet);
        }
        av_packet_unref(packet);
        if (sent < 0 && sent != AVERROR(EAGAIN)) {
            std::fputs("Error while decoding frame\n", stderr);
            break;
        }
        if (ReceiveAll(reader, st, total) < 0) {
            std::fputs("Error while decoding frame\n", stderr);
        } else {
            // Marks an accepted packet even if no samples came out, as with a decoder that needs
            // several packets first. Returning 0 there would look like the end of the file.
            done = true;
        }
        break;
    }
    *bytes = total;
    // After a packet that failed, `drained` is still false, so a further call carries on with the
    // next packet.
    return total > 0 || done ? 1 : 0;
}

int ReaderSeek(MediaFile* reader, float fraction) {
    if (!reader || reader->direction != up_direction::output) return -1;
    if (!reader->formatContext || !reader->reader) return 1;
    ReaderState& st = *reader->reader;
    // Cuts the position to whole seconds: half of 10500000 microseconds is 5.25 seconds, so the
    // target becomes 5000000.
    auto seconds = static_cast<int64_t>(static_cast<double>(st.durationUs) * fraction / 1000000.0);
    int64_t target = seconds * 1000000;
    av_seek_frame(reader->formatContext, -1, target, 0);
    // Decoder, pending store and converter all hold audio from the old position, which would be
    // heard after the jump if any were kept. The flush also ends draining, so together with
    // clearing `drained` it lets a finished file play again.
    avcodec_flush_buffers(reader->codecContext);
    st.pending.clear();
    st.pendingOffset = 0;
    st.drained = false;
    // PrepareSwr builds a new converter for the next frame that needs one, with the same fixed
    // output.
    st.swr.reset();
    return 1;
}

void ReaderClose(MediaFile* reader) {
    // After a close or a failed open `formatContext` is null, so a repeated call does nothing. The
    // MediaFile itself stays allocated until ReaderFree.
    if (!reader || !reader->formatContext || !reader->isOpen) return;
    ReleaseOpen(reader);
}

// Takes the pointer by reference and nulls it, so a second call with the same variable does
// nothing.
void ReaderFree(MediaFile*& reader) {
    if (!reader) return;
    ReaderClose(reader);
    delete reader;
    reader = nullptr;
}
