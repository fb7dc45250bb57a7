#include "playback/media_file.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

void ReaderClose(MediaFile* reader) {
    if (!reader || !reader->formatContext || !reader->isOpen) return;
    av_freep(&reader->buffer);
    reader->bufferSize = 0;
    avcodec_free_context(&reader->codecContext);
    avformat_close_input(&reader->formatContext);
}
