#include "record/audio_file_writer.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <new>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>
}

// What the writer needs beyond the shared record: the encoder's input frame, the converter for
// encoders that take no interleaved 16-bit samples, and what set-up reached, so that the release
// writes no trailer without a header.
struct WriterState {
    WriterState() = default;
    WriterState(const WriterState&) = delete;
    WriterState& operator=(const WriterState&) = delete;
    ~WriterState() { ReleaseCodingState(); }

    void ReleaseCodingState() {
        swr_free(&converter);
        av_frame_free(&frame);
        av_packet_free(&packet);
    }

    SwrContext* converter = nullptr;  // null when the encoder takes interleaved s16 itself
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    int64_t nextPts = 0;  // samples per channel handed to the encoder so far
    bool headerWritten = false;
};

namespace {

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

// Writes every packet the encoder has ready. 0, or the first failure.
int WritePendingPackets(MediaFile* w) {
    WriterState* s = w->writer;
    for (;;) {
        int r = avcodec_receive_packet(w->codecContext, s->packet);
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return 0;
        if (r < 0) return r;
        s->packet->flags |= AV_PKT_FLAG_KEY;
        s->packet->stream_index = w->outputStream->index;
        av_packet_rescale_ts(s->packet, w->codecContext->time_base, w->outputStream->time_base);
        r = av_interleaved_write_frame(w->formatContext, s->packet);
        av_packet_unref(s->packet);
        if (r != 0) return r;
    }
}

// Encodes the full frame in sampleBuffer and writes what the encoder gives back.
int EncodeFrame(MediaFile* w) {
    WriterState* s = w->writer;
    const int samples = static_cast<int>(w->frameSize);
    if (av_frame_make_writable(s->frame) < 0) return AVERROR(ENOMEM);
    s->frame->nb_samples = samples;
    if (s->converter) {
        const uint8_t* in[] = {reinterpret_cast<const uint8_t*>(w->sampleBuffer)};
        if (swr_convert(s->converter, s->frame->data, samples, in, samples) != samples) {
            return AVERROR(EINVAL);
        }
    } else {
        std::memcpy(s->frame->data[0], w->sampleBuffer, static_cast<size_t>(w->bufferSize));
    }
    s->frame->pts = s->nextPts;
    s->nextPts += samples;
    int r = avcodec_send_frame(w->codecContext, s->frame);
    if (r < 0) return r;
    return WritePendingPackets(w);
}

// The frame, packet and converter the writes use, all taken at set-up.
bool AllocateCodingState(MediaFile* w) {
    WriterState* s = w->writer;
    AVCodecContext* cc = w->codecContext;
    s->packet = av_packet_alloc();
    s->frame = av_frame_alloc();
    if (!s->packet || !s->frame) return false;
    s->frame->nb_samples = static_cast<int>(w->frameSize);
    s->frame->format = cc->sample_fmt;
    s->frame->sample_rate = cc->sample_rate;
    if (av_channel_layout_copy(&s->frame->ch_layout, &cc->ch_layout) < 0) return false;
    if (av_frame_get_buffer(s->frame, 0) < 0) return false;
    if (cc->sample_fmt != AV_SAMPLE_FMT_S16) {
        if (swr_alloc_set_opts2(&s->converter, &cc->ch_layout, cc->sample_fmt, cc->sample_rate,
                                &cc->ch_layout, AV_SAMPLE_FMT_S16, cc->sample_rate, 0,
                                nullptr) < 0 ||
            swr_init(s->converter) < 0) {
            return false;
        }
    }
    return true;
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
    w->direction = MediaDirectionWrite;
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
    if (!w || w->direction != MediaDirectionWrite || !fileName || w->formatContext) return 0;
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
    if (!w || w->direction != MediaDirectionWrite || !w->writer) return 0;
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
    AVCodecContext* cc = avcodec_alloc_context3(encoder);
    if (!cc) {
        Say(stderr, "Memory error\n");
        return 0;
    }
    w->codecContext = cc;
    cc->codec_id = codecId;
    cc->codec_type = AVMEDIA_TYPE_AUDIO;
    cc->bit_rate = 64000;
    cc->sample_rate = sampleRate;
    av_channel_layout_default(&cc->ch_layout, channels);
    cc->sample_fmt = ChooseSampleFormat(encoder);
    cc->time_base = AVRational{1, sampleRate};
    if (w->outputFormat->flags & AVFMT_GLOBALHEADER) cc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (avcodec_open2(cc, encoder, nullptr) < 0) {
        Say(stderr, "could not open codec\n");
        return 0;
    }
    if (avcodec_parameters_from_context(w->outputStream->codecpar, cc) < 0) {
        Say(stderr, "Memory error\n");
        return 0;
    }
    w->outputStream->time_base = cc->time_base;

    if (cc->frame_size > 1) {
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

    if (!(w->outputFormat->flags & AVFMT_NOFILE)) {
        if (avio_open(&fc->pb, fc->url, AVIO_FLAG_WRITE) < 0) {
            std::fprintf(stderr, "Could not open '%s'\n", fc->url);
            std::fflush(stderr);
            fc->pb = nullptr;
            return 0;
        }
    }
    if (avformat_write_header(fc, nullptr) < 0) {
        // A header the container refused leaves no file worth keeping.
        Say(stderr, "Invalid output format parameters\n");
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
    if (!w || w->direction != MediaDirectionWrite) return -1;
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
        Say(stderr, "Error while writing audio frame\n");
        return -1;
    }
    return static_cast<int>(byteCount - missing);
}

int32_t WriterChannels(const MediaFile* w) {
    return w && w->codecContext ? w->codecContext->ch_layout.nb_channels : 0;
}

int32_t WriterSampleRate(const MediaFile* w) {
    return w && w->codecContext ? w->codecContext->sample_rate : 0;
}

void WriterClose(MediaFile* w) {
    if (!w || !w->formatContext || !w->isOpen) return;
    AVFormatContext* fc = w->formatContext;
    WriterState* s = w->writer;
    if (s && s->headerWritten) {
        // Drain what the encoder holds back (about two frames for MP3) before the trailer.
        if (avcodec_send_frame(w->codecContext, nullptr) >= 0) WritePendingPackets(w);
        av_write_trailer(fc);
        s->headerWritten = false;
    }
    avcodec_free_context(&w->codecContext);
    if (s) {
        s->ReleaseCodingState();
        s->nextPts = 0;
    }
    av_freep(&w->sampleBuffer);
    av_freep(&w->buffer);
    if (!(w->outputFormat && (w->outputFormat->flags & AVFMT_NOFILE)) && fc->pb) {
        avio_closep(&fc->pb);
    }
    avformat_free_context(fc);
    w->formatContext = nullptr;
    w->outputStream = nullptr;
}
