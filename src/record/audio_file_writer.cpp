#include "record/audio_file_writer.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <new>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "media/ffmpeg_ptr.h"
#include "port/sys.h"

extern "C" {
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

struct AudioFifoFree {
    void operator()(AVAudioFifo* f) const { av_audio_fifo_free(f); }
};

// What the writer needs beyond the shared record: the encoder's input frame, the converter for
// encoders that take no interleaved 16-bit samples or not the caller's rate, what set-up reached
// (so that the release writes no trailer without a header), and what the periodic flush needs.
struct WriterState {
    void ReleaseCodingState() {
        converter.reset();
        frame.reset();
        packet.reset();
        resampled.reset();
        fifo.reset();
    }

    SwrPtr converter;  // null when the encoder takes interleaved s16 itself
    FramePtr frame;
    PacketPtr packet;
    int32_t inputRate = 0;  // the caller's, when the encoder runs at another one
    // With another rate, a frame of input is no frame of the encoder: the converted samples wait
    // here until they fill one.
    FramePtr resampled;
    std::unique_ptr<AVAudioFifo, AudioFifoFree> fifo;
    int frameCapacity = 0;   // samples per channel `frame` has room for
    int64_t nextPts = 0;     // samples per channel handed to the encoder so far
    int64_t flushedPts = 0;  // nextPts at the last flush
    bool headerWritten = false;
    int64_t wavDataStart = -1;  // a WAV file's first data byte, whose sizes each flush sets
    // Where the file ended at the last flush that reached the disk: a packet cut by a full disk
    // goes back to it. -1 before.
    int64_t flushedSize = -1;
    // The end of the last packet written, in samples of the encoder.
    int64_t writtenEnd = 0;
    // Durations the muxers write only with the trailer, set at each flush instead: the offset of
    // a Matroska file's reserved duration, or of a FLAC file's sample count; -1 for none.
    int64_t matroskaDurationAt = -1;
    int64_t flacSamplesAt = -1;
    // Chunk positions of the other containers whose sizes the trailer would write: AIFF's COMM
    // and SSND, Sony Wave64's data; a WavPack file's first block. -1 for none.
    int64_t aiffCommAt = -1;
    int64_t aiffSoundAt = -1;
    int64_t w64DataAt = -1;
    // Their header as written, up to the last size field: the fields are patched into a copy of
    // it and written back in one piece.
    std::string header;
    bool wavPack = false;
    std::string path;  // the file as created, absolute, for the check at each flush
};

namespace {

constexpr int64_t kFlushBytes = 8192;

void Say(FILE* stream, const char* text) {
    std::fputs(text, stream);
    std::fflush(stream);
}

// Interleaved s16 needs no conversion; planar s16 is the cheapest lossless conversion.
AVSampleFormat ChooseSampleFormat(const AVCodec* encoder) {
    const AVSampleFormat* formats = encoder->sample_fmts;
    if (!formats) return AV_SAMPLE_FMT_S16;
    for (const AVSampleFormat want : {AV_SAMPLE_FMT_S16, AV_SAMPLE_FMT_S16P}) {
        for (const AVSampleFormat* f = formats; *f != AV_SAMPLE_FMT_NONE; ++f) {
            if (*f == want) return want;
        }
    }
    return formats[0];
}

bool IsPcm16(AVCodecID id) {
    return id >= AV_CODEC_ID_PCM_S16LE && id <= AV_CODEC_ID_PCM_U16BE;
}

bool IsWav(const AVOutputFormat* format) {
    return format && std::strcmp(format->name, "wav") == 0;
}

// The container's sizes as the file stands, so that a file cut at this point reads as a whole
// one: the muxer itself writes them only with the trailer. The position is restored.
int PatchWavSizes(MediaFile* w) {
    AVIOContext* pb = w->formatContext->pb;
    const int64_t end = avio_tell(pb);
    const int64_t data = end - w->writer->wavDataStart;
    if (data < 0 || end - 8 > INT64_C(0xFFFFFFFF)) return 0;  // beyond 32 bits: left as it is
    avio_seek(pb, 4, SEEK_SET);
    avio_wl32(pb, static_cast<uint32_t>(end - 8));
    avio_seek(pb, w->writer->wavDataStart - 4, SEEK_SET);
    avio_wl32(pb, static_cast<uint32_t>(data));
    if (avio_seek(pb, end, SEEK_SET) != end) return pb->error < 0 ? pb->error : AVERROR(EIO);
    avio_flush(pb);
    return pb->error < 0 ? pb->error : 0;
}

// After a failed write a WAV file holds part of what was handed to it: its sizes then cover the
// whole frames that reached the disk, which overwriting the header in place can still record.
// The I/O error stays, so the trailer writes nothing after it.
void KeepWhatReachedTheDisk(MediaFile* w) {
    AVIOContext* pb = w->formatContext->pb;
    if (!pb || pb->error >= 0) return;
    if (w->writer->wavDataStart < 0) {
        // Another container ends cleanly only where a flush left it: what came after, a packet
        // or a cluster cut short, goes. Its durations are those of that flush.
        std::error_code ignored;
        if (w->writer->flushedSize >= 0) {
            std::filesystem::resize_file(std::filesystem::u8path(w->writer->path),
                                         static_cast<uintmax_t>(w->writer->flushedSize), ignored);
        }
        return;
    }
    const int failure = pb->error;
    // The size on disk: avio_size would give what the I/O layer believes it wrote.
    const int64_t size = pb->seek ? pb->seek(pb->opaque, 0, AVSEEK_SIZE) : -1;
    const int blockAlign = w->codecContext->ch_layout.nb_channels * 2;
    if (size >= w->writer->wavDataStart && blockAlign > 0) {
        const int64_t data = (size - w->writer->wavDataStart) / blockAlign * blockAlign;
        pb->error = 0;
        if (avio_seek(pb, w->writer->wavDataStart + data, SEEK_SET) >= 0) PatchWavSizes(w);
    }
    pb->error = failure;
}

// Writes `bytes` at `offset` of the file and comes back to its end.
int PatchAt(AVIOContext* pb, int64_t offset, const uint8_t* bytes, int size) {
    const int64_t end = avio_tell(pb);
    if (avio_seek(pb, offset, SEEK_SET) != offset) return AVERROR(EIO);
    avio_write(pb, bytes, size);
    if (avio_seek(pb, end, SEEK_SET) != end) return pb->error < 0 ? pb->error : AVERROR(EIO);
    return pb->error < 0 ? pb->error : 0;
}

// The duration of what has been written, where the container keeps it in its header.
int PatchDuration(MediaFile* w) {
    WriterState* s = w->writer;
    AVIOContext* pb = w->formatContext->pb;
    if (s->matroskaDurationAt >= 0) {
        // A Duration element (a float of the default timecode scale, milliseconds) in the place
        // of the 11-byte Void the muxer reserved for it.
        const double ms = double(s->writtenEnd) * 1000.0 / w->codecContext->sample_rate;
        uint64_t bits = 0;
        std::memcpy(&bits, &ms, sizeof bits);
        uint8_t element[11] = {0x44, 0x89, 0x88};
        for (int i = 0; i < 8; ++i) element[3 + i] = uint8_t(bits >> (56 - 8 * i));
        return PatchAt(pb, s->matroskaDurationAt, element, sizeof element);
    }
    if (s->flacSamplesAt >= 0) {
        // STREAMINFO: 20 bits of rate, 3 of channels - 1, 5 of bits - 1, 36 of total samples.
        const AVCodecContext* cc = w->codecContext;
        const uint64_t value =
            (uint64_t(cc->sample_rate) << 44) | (uint64_t(cc->ch_layout.nb_channels - 1) << 41) |
            (uint64_t(16 - 1) << 36) | (uint64_t(s->writtenEnd) & ((uint64_t{1} << 36) - 1));
        uint8_t bytes[8];
        for (int i = 0; i < 8; ++i) bytes[i] = uint8_t(value >> (56 - 8 * i));
        return PatchAt(pb, s->flacSamplesAt, bytes, sizeof bytes);
    }
    const int64_t end = avio_tell(pb);
    auto bytesOf = [](uint64_t value, int size, bool bigEndian, uint8_t* out) {
        for (int i = 0; i < size; ++i) {
            out[bigEndian ? size - 1 - i : i] = uint8_t(value >> (8 * i));
        }
    };
    uint8_t field[8];
    int r = 0;
    // Every size in one write, from the first field to the end of the last: a process killed
    // meanwhile leaves them all as they were or all new, never a file whose sizes disagree.
    std::vector<uint8_t> span(s->header.begin(), s->header.end());
    auto put = [&](int64_t at, uint64_t value, int size, bool bigEndian) {
        bytesOf(value, size, bigEndian, &span[static_cast<size_t>(at)]);
    };
    if (s->aiffCommAt >= 0 && s->aiffSoundAt >= 0 && end - 8 <= INT64_C(0xFFFFFFFF) &&
        span.size() >= static_cast<size_t>(s->aiffSoundAt + 8)) {
        put(4, uint64_t(end - 8), 4, true);
        put(s->aiffCommAt + 10, uint64_t(s->writtenEnd), 4, true);
        put(s->aiffSoundAt + 4, uint64_t(end - s->aiffSoundAt - 8), 4, true);
        r = PatchAt(pb, 4, span.data() + 4, static_cast<int>(s->aiffSoundAt + 8 - 4));
    } else if (s->w64DataAt >= 0 && span.size() >= static_cast<size_t>(s->w64DataAt + 24)) {
        put(16, uint64_t(end), 8, false);
        put(s->w64DataAt + 16, uint64_t(end - s->w64DataAt), 8, false);
        r = PatchAt(pb, 16, span.data() + 16, static_cast<int>(s->w64DataAt + 24 - 16));
    } else if (s->wavPack && s->writtenEnd > 0 && s->writtenEnd <= INT64_C(0xFFFFFFFF)) {
        bytesOf(uint64_t(s->writtenEnd), 4, false, field);
        r = PatchAt(pb, 12, field, 4);
    }
    return r;
}

// Finds the places of the durations PatchDuration sets, in the header as it is on disk.
void FindDurationFields(MediaFile* w) {
    WriterState* s = w->writer;
    const char* name = w->outputFormat->name;
    const bool matroska = std::strcmp(name, "matroska") == 0 || std::strcmp(name, "webm") == 0;
    const bool flac = std::strcmp(name, "flac") == 0;
    const bool aiff = std::strcmp(name, "aiff") == 0, w64 = std::strcmp(name, "w64") == 0;
    s->wavPack = std::strcmp(name, "wv") == 0;  // its first block comes with the first packet
    if (!matroska && !flac && !aiff && !w64) return;
    std::ifstream in(std::filesystem::u8path(s->path), std::ios::binary);
    std::string head(4096, '\0');
    in.read(&head[0], static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<size_t>(in.gcount()));
    auto at = [&](const std::string& what) {
        const size_t found = head.find(what);
        return found == std::string::npos ? int64_t{-1} : static_cast<int64_t>(found);
    };
    if (aiff && head.compare(0, 4, "FORM") == 0) {
        s->aiffCommAt = at("COMM");
        s->aiffSoundAt = at("SSND");
        if (s->aiffSoundAt >= 0) s->header = head.substr(0, size_t(s->aiffSoundAt + 8));
        return;
    }
    if (w64) {
        s->w64DataAt = at(std::string("data\xF3\xAC\xD3\x11", 8));
        if (s->w64DataAt >= 0) s->header = head.substr(0, size_t(s->w64DataAt + 24));
        return;
    }
    if (flac) {
        // "fLaC", then STREAMINFO's block header and 10 bytes of block and frame sizes.
        if (head.size() >= 26 && head.compare(0, 4, "fLaC") == 0 &&
            (uint8_t(head[4]) & 0x7F) == 0) {
            s->flacSamplesAt = 18;
        }
        return;
    }
    static const char kInfo[] = "\x15\x49\xA9\x66";
    static const char kVoid11[] = "\xEC\x01\x00\x00\x00\x00\x00\x00\x02\x00\x00";
    const size_t info = head.find(std::string(kInfo, 4));
    if (info == std::string::npos) return;
    const size_t reserved = head.find(std::string(kVoid11, 11), info);
    if (reserved != std::string::npos) s->matroskaDurationAt = static_cast<int64_t>(reserved);
}

// Puts what the muxer and the I/O buffer hold into the file, so that a crash or a full disk
// loses no more than what came since. 0, or the failure.
int Flush(MediaFile* w) {
    AVFormatContext* fc = w->formatContext;
    WriterState* s = w->writer;
    s->flushedPts = s->nextPts;
    if (fc->oformat->flags & AVFMT_ALLOW_FLUSH) {
        // Ends the fragment, cluster or page being built.
        const int r = av_write_frame(fc, nullptr);
        if (r < 0) return r;
    }
    if (!fc->pb) return 0;
    avio_flush(fc->pb);
    if (fc->pb->error < 0) return fc->pb->error;
    if (s->wavDataStart >= 0) {
        const int r = PatchWavSizes(w);
        if (r < 0) return r;
    }
    if (const int r = PatchDuration(w); r < 0) return r;
    avio_flush(fc->pb);
    if (fc->pb->error < 0) return fc->pb->error;
    s->flushedSize = avio_tell(fc->pb);
    // A file whose folder was removed is still written on some systems, but nobody will ever
    // reach it: that recording has failed.
    if (up_file_kind(s->path.c_str()) != UP_FILE_REGULAR) return AVERROR(ENOENT);
    return 0;
}

// Writes every packet the encoder has ready. 0, or the first failure.
int WritePendingPackets(MediaFile* w) {
    WriterState* s = w->writer;
    AVFormatContext* fc = w->formatContext;
    for (;;) {
        int r = avcodec_receive_packet(w->codecContext, s->packet.get());
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return 0;
        if (r < 0) return r;
        s->packet->flags |= AV_PKT_FLAG_KEY;
        s->packet->stream_index = w->outputStream->index;
        if (s->packet->pts != AV_NOPTS_VALUE) {
            s->writtenEnd = std::max(s->writtenEnd, s->packet->pts + s->packet->duration);
        }
        av_packet_rescale_ts(s->packet.get(), w->codecContext->time_base,
                             w->outputStream->time_base);
        r = av_interleaved_write_frame(fc, s->packet.get());
        av_packet_unref(s->packet.get());
        if (r != 0) return r < 0 ? r : AVERROR(EIO);
        if (fc->pb && fc->pb->error < 0) return fc->pb->error;
    }
}

// Hands the filled encoder frame to the encoder and writes what it gives back.
int SendFrame(MediaFile* w, int samples) {
    WriterState* s = w->writer;
    AVFrame* frame = s->frame.get();
    frame->nb_samples = samples;
    frame->pts = s->nextPts;
    s->nextPts += samples;
    const int r = avcodec_send_frame(w->codecContext, frame);
    return r < 0 ? r : WritePendingPackets(w);
}

// Converts the input frame to the encoder's rate and encodes every encoder frame it completes.
int ResampleAndEncode(MediaFile* w) {
    WriterState* s = w->writer;
    AVFrame* out = s->resampled.get();
    const uint8_t* in[] = {reinterpret_cast<const uint8_t*>(w->sampleBuffer)};
    const int n = swr_convert(s->converter.get(), out->extended_data, out->nb_samples, in,
                              static_cast<int>(w->frameSize));
    if (n < 0) return AVERROR(EINVAL);
    if (av_audio_fifo_write(s->fifo.get(), reinterpret_cast<void**>(out->extended_data), n) < n) {
        return AVERROR(ENOMEM);
    }
    const int fixed = w->codecContext->frame_size;
    for (;;) {
        const int ready = av_audio_fifo_size(s->fifo.get());
        const int take = fixed > 1 ? fixed : std::min(ready, s->frameCapacity);
        if (take <= 0 || ready < take) return 0;
        // A frame the encoder still holds is copied at its full size, not at the last one sent.
        s->frame->nb_samples = s->frameCapacity;
        if (av_frame_make_writable(s->frame.get()) < 0) return AVERROR(ENOMEM);
        if (av_audio_fifo_read(s->fifo.get(), reinterpret_cast<void**>(s->frame->extended_data),
                               take) != take) {
            return AVERROR(EINVAL);
        }
        const int r = SendFrame(w, take);
        if (r < 0) return r;
    }
}

// Encodes the full frame in sampleBuffer and writes what the encoder gives back.
int EncodeFrame(MediaFile* w) {
    WriterState* s = w->writer;
    AVFrame* frame = s->frame.get();
    const int samples = static_cast<int>(w->frameSize);
    int r = 0;
    if (s->fifo) {
        r = ResampleAndEncode(w);
    } else {
        if (av_frame_make_writable(frame) < 0) return AVERROR(ENOMEM);
        if (s->converter) {
            const uint8_t* in[] = {reinterpret_cast<const uint8_t*>(w->sampleBuffer)};
            if (swr_convert(s->converter.get(), frame->data, samples, in, samples) != samples) {
                return AVERROR(EINVAL);
            }
        } else {
            std::memcpy(frame->data[0], w->sampleBuffer, static_cast<size_t>(w->bufferSize));
        }
        r = SendFrame(w, samples);
    }
    if (r < 0) return r;
    // At least once a second of audio; and, where a full disk costs everything since the last
    // flush, at least every kFlushBytes.
    if (s->nextPts - s->flushedPts >= w->codecContext->sample_rate) return Flush(w);
    AVIOContext* pb = w->formatContext->pb;
    if (pb && s->wavDataStart < 0 && s->flushedSize >= 0 &&
        avio_tell(pb) - s->flushedSize >= kFlushBytes) {
        return Flush(w);
    }
    return 0;
}

// An audio frame of the encoder's layout with room for `samples`.
FramePtr EncoderFrame(const AVCodecContext* cc, int samples) {
    FramePtr frame(av_frame_alloc());
    if (!frame) return frame;
    frame->nb_samples = samples;
    frame->format = cc->sample_fmt;
    frame->sample_rate = cc->sample_rate;
    if (av_channel_layout_copy(&frame->ch_layout, &cc->ch_layout) < 0 ||
        av_frame_get_buffer(frame.get(), 0) < 0) {
        frame.reset();
    }
    return frame;
}

// The frame, packet, converter and queue the writes use, all taken at set-up.
bool AllocateCodingState(MediaFile* w) {
    WriterState* s = w->writer;
    AVCodecContext* cc = w->codecContext;
    const bool resampling = s->inputRate != cc->sample_rate;
    const int inputRate = resampling ? s->inputRate : cc->sample_rate;
    // What one input frame can become at the encoder's rate, with the converter's delay.
    const int converted =
        static_cast<int>(av_rescale_rnd(w->frameSize, cc->sample_rate, inputRate, AV_ROUND_UP)) +
        64;
    s->packet.reset(av_packet_alloc());
    const int frameSamples = !resampling          ? static_cast<int>(w->frameSize)
                             : cc->frame_size > 1 ? cc->frame_size
                                                  : converted;
    s->frame = EncoderFrame(cc, frameSamples);
    s->frameCapacity = frameSamples;
    if (!s->packet || !s->frame) return false;
    if (cc->sample_fmt != AV_SAMPLE_FMT_S16 || resampling) {
        SwrContext* converter = nullptr;
        const int r =
            swr_alloc_set_opts2(&converter, &cc->ch_layout, cc->sample_fmt, cc->sample_rate,
                                &cc->ch_layout, AV_SAMPLE_FMT_S16, inputRate, 0, nullptr);
        s->converter.reset(converter);
        if (r < 0 || swr_init(converter) < 0) return false;
    }
    if (resampling) {
        s->resampled = EncoderFrame(cc, converted);
        s->fifo.reset(av_audio_fifo_alloc(cc->sample_fmt, cc->ch_layout.nb_channels,
                                          frameSamples + converted));
        if (!s->resampled || !s->fifo) return false;
    }
    return true;
}

// The rate the encoder takes nearest to `rate` (of two as near, the higher), or `rate` itself
// when the encoder names none.
int NearestRate(const AVCodec* encoder, int rate) {
    const int* rates = encoder->supported_samplerates;
    if (!rates || !*rates) return rate;
    int best = rates[0];
    for (const int* r = rates; *r; ++r) {
        const int64_t d = std::abs(int64_t{*r} - rate), bestD = std::abs(int64_t{best} - rate);
        if (d < bestD || (d == bestD && *r > best)) best = *r;
    }
    return best;
}

// An encoder at `rate`, at the first bit rate it takes: 64000 bit/s where it can, else the
// nearest below, else above (Vorbis takes no more than 32000 bit/s in mono at 8000 Hz). Null
// when none opens.
CodecContextPtr OpenEncoder(const AVCodec* encoder, const AVOutputFormat* format, int rate,
                            int channels, bool* noMemory) {
    static constexpr int64_t kBitRates[] = {64000, 48000, 32000, 24000,  16000,
                                            12000, 8000,  96000, 128000, 192000};
    for (const int64_t bitRate : kBitRates) {
        CodecContextPtr cc(avcodec_alloc_context3(encoder));
        if (!cc) {
            *noMemory = true;
            return cc;
        }
        cc->codec_id = encoder->id;
        cc->codec_type = AVMEDIA_TYPE_AUDIO;
        cc->bit_rate = bitRate;
        cc->sample_rate = rate;
        av_channel_layout_default(&cc->ch_layout, channels);
        cc->sample_fmt = ChooseSampleFormat(encoder);
        cc->time_base = AVRational{1, rate};
        if (format->flags & AVFMT_GLOBALHEADER) cc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        if (avcodec_open2(cc.get(), encoder, nullptr) >= 0) return cc;
    }
    return nullptr;
}

// Creates the file. Only a regular file, new or existing, is a target: a FIFO would block the
// open until a reader came, and a device or a folder is no recording. The "file:" prefix keeps
// a name such as "pipe:1" a file name.
bool OpenFile(MediaFile* w) {
    AVFormatContext* fc = w->formatContext;
    std::error_code failed;
    // The name is UTF-8 on every system; u8path keeps it so on Windows too.
    std::filesystem::path absolute =
        std::filesystem::absolute(std::filesystem::u8path(fc->url), failed);
    w->writer->path = failed ? std::string(fc->url) : absolute.u8string();
    const int kind = up_file_kind(fc->url);
    if ((kind != UP_FILE_NONE && kind != UP_FILE_REGULAR) ||
        avio_open(&fc->pb, (std::string("file:") + fc->url).c_str(), AVIO_FLAG_WRITE) < 0) {
        std::fprintf(stderr, "Could not open '%s'\n", fc->url);
        std::fflush(stderr);
        fc->pb = nullptr;
        return false;
    }
    return true;
}

// Fragmented MP4: a moov without samples up front and one fragment per flush, so a file cut at
// any point holds every fragment written before it.
void AskForFragments(AVFormatContext* fc) {
    // Only a muxer with a class has options; the private data of another one is no object.
    if (fc->oformat->priv_class && fc->priv_data &&
        av_opt_find(fc->priv_data, "movflags", nullptr, 0, 0)) {
        av_opt_set(fc->priv_data, "movflags", "frag_custom+empty_moov+default_base_moof", 0);
    }
}

}  // namespace

MediaFile* WriterCreate() {
    auto* w = new (std::nothrow) MediaFile{};
    if (!w) return nullptr;
    w->writer = new (std::nothrow) WriterState;
    if (!w->writer) {
        delete w;
        return nullptr;
    }
    MediaLibraryRegisterOnce();
    w->direction = up_direction::input;
    w->close = &WriterClose;
    w->isOpen = 1;
    return w;
}

void WriterFree(MediaFile* writer) {
    if (!writer) return;
    MediaFileRelease(writer, writer->direction);
    delete writer->writer;
    delete writer;
}

int WriterOpenFormat(MediaFile* w, const char* fileName) {
    if (!w || w->direction != up_direction::input || !fileName || w->formatContext) return 0;
    w->outputFormat = av_guess_format(nullptr, fileName, nullptr);
    if (!w->outputFormat) {
        Say(stdout, "Could not deduce output format from file extension: using mp3.\n");
        w->outputFormat = av_guess_format("mp3", nullptr, nullptr);
    }
    if (!w->outputFormat) {
        Say(stderr, "Could not find suitable output format\n");
        return 0;
    }
    AVFormatContext* fc = nullptr;
    if (avformat_alloc_output_context2(&fc, w->outputFormat, nullptr, fileName) < 0 || !fc) {
        Say(stderr, "Memory error\n");
        return 0;
    }
    w->formatContext = fc;
    return 1;
}

int WriterAddAudioStream(MediaFile* w, int32_t sampleRate, int32_t channels) {
    if (!w || w->direction != up_direction::input || !w->writer) return 0;
    if (!w->formatContext || w->outputStream || sampleRate <= 0 || channels <= 0) return 0;
    AVFormatContext* fc = w->formatContext;
    const AVCodecID codecId = w->outputFormat->audio_codec;
    if (codecId == AV_CODEC_ID_NONE) return 0;

    w->outputStream = avformat_new_stream(fc, nullptr);
    if (!w->outputStream) {
        Say(stderr, "Could not alloc stream\n");
        return 0;
    }
    w->outputStream->id = 1;

    const AVCodec* encoder = avcodec_find_encoder(codecId);
    if (!encoder) {
        Say(stderr, "codec not found\n");
        return 0;
    }
    bool noMemory = false;
    CodecContextPtr opened = OpenEncoder(encoder, w->outputFormat, NearestRate(encoder, sampleRate),
                                         channels, &noMemory);
    if (!opened) {
        Say(stderr, noMemory ? "Memory error\n" : "could not open codec\n");
        return 0;
    }
    AVCodecContext* cc = opened.release();
    w->codecContext = cc;
    w->writer->inputRate = sampleRate;
    if (avcodec_parameters_from_context(w->outputStream->codecpar, cc) < 0) {
        Say(stderr, "Memory error\n");
        return 0;
    }
    w->outputStream->time_base = cc->time_base;

    if (cc->frame_size > 1 && cc->sample_rate != sampleRate) {
        // One encoder frame's time at the caller's rate.
        w->frameSize = static_cast<uint32_t>(
            av_rescale_rnd(cc->frame_size, sampleRate, cc->sample_rate, AV_ROUND_UP));
    } else if (cc->frame_size > 1) {
        w->frameSize = static_cast<uint32_t>(cc->frame_size);
    } else {
        w->frameSize = static_cast<uint32_t>(4096 / channels);
        if (IsPcm16(codecId)) w->frameSize >>= 1;
    }
    if (w->frameSize == 0) return 0;  // more channels than a frame has samples
    // `buffer` stays null: the encoder hands out its own packets. bufferSize is the byte size of
    // one frame of the 16-bit input.
    w->bufferSize = static_cast<int32_t>(w->frameSize) * channels * 2;
    w->sampleBuffer = static_cast<int16_t*>(av_malloc(static_cast<size_t>(w->bufferSize)));
    if (!w->sampleBuffer || !AllocateCodingState(w)) {
        Say(stderr, "Memory error\n");
        return 0;
    }

    if (!(w->outputFormat->flags & AVFMT_NOFILE) && !OpenFile(w)) return 0;
    AskForFragments(fc);
    const bool header = avformat_write_header(fc, nullptr) >= 0;
    if (header && IsWav(w->outputFormat) && fc->pb && (fc->pb->seekable & AVIO_SEEKABLE_NORMAL)) {
        w->writer->wavDataStart = avio_tell(fc->pb);
    }
    if (header && fc->pb) {
        avio_flush(fc->pb);
        FindDurationFields(w);
    }
    if (!header || Flush(w) < 0) {
        // A header the container refused, or one that could not be written, leaves no file
        // worth keeping.
        Say(stderr,
            header ? "Error while writing audio frame\n" : "Invalid output format parameters\n");
        if (!(w->outputFormat->flags & AVFMT_NOFILE) && fc->pb) {
            avio_closep(&fc->pb);
            std::remove(fc->url);
        }
        return 0;
    }
    w->writer->headerWritten = true;
    return 1;
}

int WriterWritePcm(MediaFile* w, const void* data, uint32_t byteCount) {
    if (!w || w->direction != up_direction::input) return -1;
    if (!w->writer || !w->writer->headerWritten || !w->sampleBuffer) return -1;
    if ((!data && byteCount) || byteCount > static_cast<uint32_t>(INT_MAX)) return -1;

    const uint32_t missing = static_cast<uint32_t>(w->bufferSize) - w->sampleCount * 2;
    auto* at = reinterpret_cast<uint8_t*>(w->sampleBuffer) + w->sampleCount * 2;
    if (byteCount < missing) {
        std::memcpy(at, data, byteCount);
        w->sampleCount += byteCount / 2;
        return 0;
    }
    std::memcpy(at, data, missing);
    w->sampleCount = 0;
    if (EncodeFrame(w) < 0) {
        KeepWhatReachedTheDisk(w);
        Say(stderr, "Error while writing audio frame\n");
        return -1;
    }
    return static_cast<int>(byteCount - missing);
}

int32_t WriterSampleRate(const MediaFile* w) {
    return w && w->codecContext ? w->codecContext->sample_rate : 0;
}

void WriterClose(MediaFile* w) {
    if (!w || !w->formatContext || !w->isOpen) return;
    WriterState* s = w->writer;
    if (s && s->headerWritten) {
        // Drain what the encoder holds back (about two frames for MP3) before the trailer.
        if (avcodec_send_frame(w->codecContext, nullptr) >= 0) WritePendingPackets(w);
        // A flush first, so that a trailer the disk has no room for can be taken back: after the
        // first failed write nothing more reaches the file.
        if (!w->formatContext->pb || w->formatContext->pb->error >= 0) Flush(w);
        av_write_trailer(w->formatContext);
        if (w->formatContext->pb) KeepWhatReachedTheDisk(w);
        s->headerWritten = false;
    }
    // Destroyed in reverse order: the encoder, then the container (its file closed first).
    OutputFormatPtr container(std::exchange(w->formatContext, nullptr));
    AVFormatContext* fc = container.get();
    CodecContextPtr encoder(std::exchange(w->codecContext, nullptr));
    if (s) {
        s->ReleaseCodingState();
        s->nextPts = 0;
        s->flushedPts = 0;
        s->wavDataStart = -1;
        s->flushedSize = -1;
        s->writtenEnd = 0;
        s->matroskaDurationAt = -1;
        s->flacSamplesAt = -1;
        s->aiffCommAt = s->aiffSoundAt = s->w64DataAt = -1;
        s->wavPack = false;
    }
    av_freep(&w->sampleBuffer);
    av_freep(&w->buffer);
    if (!(w->outputFormat && (w->outputFormat->flags & AVFMT_NOFILE)) && fc->pb) {
        IoContextPtr file(std::exchange(fc->pb, nullptr));
    }
    w->outputStream = nullptr;
}
