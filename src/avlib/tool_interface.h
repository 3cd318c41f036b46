// The tool library's C interface: its five entry points and the callback
// record a conversion run hands to ffmpeg_main. The tool library implements
// these declarations; the loader's slots are typed from them.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

extern "C" {

// Returns the converter's state; sets *action to 1 to stop, 2 to pause.
typedef int32_t (*QueryStateCallback)(void* context, int32_t* action);
// Seconds converted so far and in total (0 when unknown).
typedef void (*ProgressCallback)(void* context, double converted, double total);
// An output picture, packed BGRA in the first plane; *modified = 1 when changed.
typedef void (*VideoBufferCallback)(void* context, AVFrame* frame, double timeStamp, int32_t* modified);
// An output audio frame in the output's channel count, rate and sample format.
typedef void (*AudioBufferCallback)(void* context, AVFrame* frame);
typedef void (*CompleteCallback)(void* context);
typedef void (*ErrorCallback)(void* context);

struct TConvertCallbacks {
  void* context;
  int32_t reserved0;  // 0
  int32_t reserved1;  // 1
  QueryStateCallback queryState;
  ProgressCallback progress;
  VideoBufferCallback videoBuffer;  // may be empty
  AudioBufferCallback audioBuffer;  // may be empty
  CompleteCallback complete;
  ErrorCallback error;
};

// What a host program lends the tool library so that every open of an input,
// an output or a format name goes through the host's own URL schemes and
// formats first. Each function behaves as the FFmpeg call it stands for.
struct TToolHost {
  int32_t size;  // sizeof(TToolHost) of the host's build
  const AVInputFormat* (*findInputFormat)(const char* name);  // av_find_input_format
  int (*openInput)(AVFormatContext** ps, const char* url, const AVInputFormat* fmt,
                   AVDictionary** options);  // avformat_open_input
  void (*closeInput)(AVFormatContext** ps);  // avformat_close_input
  int (*allocOutputContext)(AVFormatContext** ctx, const AVOutputFormat* oformat, const char* formatName,
                            const char* filename);  // avformat_alloc_output_context2
  int (*openIO)(AVIOContext** pb, const char* url, int flags, const AVIOInterruptCB* interrupt,
                AVDictionary** options);  // avio_open2
  int (*closeIO)(AVIOContext** pb);       // avio_closep
};

int ffmpeg_main(int argc, char** argv, TConvertCallbacks* callbacks);
// The tool library's own entry point beside the five: the host's table, kept
// until the library is unloaded or another call replaces it; nullptr goes
// back to plain FFmpeg. Optional: a tool library without it converts with
// plain FFmpeg calls.
void ffmpeg_set_host(const TToolHost* host);
void ffmpeg_cleanup(int ret);
int setup_find_stream_info_opts(AVFormatContext* s, AVDictionary* codecOpts, AVDictionary*** opts);
int filter_codec_opts(const AVDictionary* opts, enum AVCodecID codecId, AVFormatContext* s, AVStream* st,
                      const AVCodec* codec, AVDictionary** dst);
int opt_default(void* optctx, const char* opt, const char* arg);

}  // extern "C"

static_assert(sizeof(TConvertCallbacks) == 64);
static_assert(offsetof(TConvertCallbacks, context) == 0);
static_assert(offsetof(TConvertCallbacks, reserved0) == 8);
static_assert(offsetof(TConvertCallbacks, reserved1) == 12);
static_assert(offsetof(TConvertCallbacks, queryState) == 16);
static_assert(offsetof(TConvertCallbacks, progress) == 24);
static_assert(offsetof(TConvertCallbacks, videoBuffer) == 32);
static_assert(offsetof(TConvertCallbacks, audioBuffer) == 40);
static_assert(offsetof(TConvertCallbacks, complete) == 48);
static_assert(offsetof(TConvertCallbacks, error) == 56);
