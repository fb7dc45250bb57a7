#include "playback/media_file.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

void WriterClose(MediaFile* writer) {
    if (!writer || !writer->formatContext || !writer->isOpen) return;
    avcodec_free_context(&writer->codecContext);
    av_freep(&writer->sampleBuffer);
    av_freep(&writer->buffer);
    if (writer->formatContext->pb) avio_closep(&writer->formatContext->pb);
    avformat_free_context(writer->formatContext);
    writer->formatContext = nullptr;
    writer->outputStream = nullptr;
}
