// The media-file record: one record type serves the audio file reader (direction output: the file
// is played) and the audio file writer (direction input: what is recorded goes in), with one
// release routine for both.
#pragma once

#include <cstdint>

#include "port/direction.h"

struct AVFormatContext;
struct AVCodecContext;
struct AVCodec;
struct AVOutputFormat;
struct AVStream;
struct ReaderState;  // the reader's FFmpeg state beyond the documented fields
struct WriterState;  // the writer's

struct MediaFile {
    AVFormatContext* formatContext = nullptr;
    const AVOutputFormat* outputFormat = nullptr;  // writer
    AVStream* outputStream = nullptr;              // writer
    AVCodecContext* codecContext = nullptr;        // reader's decoder; the writer's encoder
    const AVCodec* decoder = nullptr;              // reader
    up_direction direction = up_direction::input;
    int16_t* sampleBuffer = nullptr;  // writer: PCM of the frame being filled
    uint32_t sampleCount = 0;         // writer: 16-bit values in sampleBuffer
    uint8_t* buffer = nullptr;        // reader: decode buffer; writer: encoded-output buffer
    int32_t bufferSize = 0;
    uint32_t frameSize = 0;    // writer: samples per channel in one encoder frame
    int32_t streamIndex = -1;  // reader
    int32_t isOpen = 0;
    ReaderState* reader = nullptr;
    WriterState* writer = nullptr;
    // What releases an open record, set by its open (the reader's or the writer's): the media
    // layer lies below both.
    void (*close)(MediaFile* file) = nullptr;
};

// Registers the media library once per process (shared by both opens); quiets its own log.
void MediaLibraryRegisterOnce();
bool MediaLibraryRegistered();

// Releases what the record holds for `direction` (output reader, input writer) through its `close`;
// the record's memory stays for its owner. Does nothing unless the record is open in that
// direction. Always 1.
int MediaFileRelease(MediaFile* file, up_direction direction);
