// The video filter graph: every decoded picture passes through it on the video
// thread. It turns the picture upright by the display matrix, applies the
// user's VideoFilters, bounds the picture's size, rounds its width to the row
// width views get, and converts it to BGRA (or planar YUV 4:2:0).
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "player/engine.h"
#include "player/filter_graph.h"
#include "player/video_rules.h"

namespace player {

namespace {

const int kRgbFormats[] = {AV_PIX_FMT_BGRA, -1};
const int kYuvFormats[] = {AV_PIX_FMT_YUV420P, -1};
constexpr double kDisplayMatrixBytes = 9 * sizeof(int32_t);

// `value` in fixed notation with two decimals and a decimal point, whatever
// the process's locale.
std::string FixedTwoDecimals(double value) {
  char text[64];
  const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 2);
  return std::string(text, result.ptr);
}

}  // namespace

// ---- The rules.

double NormalizeRotation(double theta) { return theta - 360 * std::floor(theta / 360 + 0.0025); }

double DisplayRotation(const AVFrame* frame, const AVStream* stream) {
  const int32_t* matrix = nullptr;
  if (frame) {
    const AVFrameSideData* side =
        avlib::avutil.av_frame_get_side_data(frame, AV_FRAME_DATA_DISPLAYMATRIX);
    if (side && side->data && side->size >= kDisplayMatrixBytes) matrix = reinterpret_cast<const int32_t*>(side->data);
  }
  if (!matrix && stream) {
    size_t size = 0;
    const uint8_t* data = avlib::avformat.av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
    if (data && size >= kDisplayMatrixBytes) matrix = reinterpret_cast<const int32_t*>(data);
  }
  if (!matrix) return 0;
  const double theta = -avlib::avutil.av_display_rotation_get(matrix);
  return std::isfinite(theta) ? NormalizeRotation(theta) : 0;
}

std::vector<FilterStep> OrientationFilters(double theta) {
  if (std::fabs(theta - 90) < 1.0) return {{"transpose", "clock"}};
  if (std::fabs(theta - 180) < 1.0) return {{"hflip", ""}, {"vflip", ""}};
  if (std::fabs(theta - 270) < 1.0) return {{"transpose", "cclock"}};
  if (std::fabs(theta) > 1.0) return {{"rotate", FixedTwoDecimals(theta) + "*PI/180"}};
  return {};
}

int PictureBound(int canvasLimit) { return canvasLimit >= 3856 ? 3856 : canvasLimit; }

PictureSize BoundPictureSize(int width, int height, int canvasLimit) {
  const int bound = PictureBound(canvasLimit);
  int64_t w = std::max(width, 1), h = std::max(height, 1);
  bool scaled = false;
  if (w > bound) {
    const int64_t newWidth = bound - 16;
    h = h * newWidth / w;
    w = newWidth;
    scaled = true;
  }
  if (h > bound) {
    const int64_t newHeight = bound - 16;
    w = w * newHeight / h;
    h = newHeight;
    scaled = true;
  }
  if (scaled) h = std::max<int64_t>(h, 2);
  return {AlignVideoWidth(static_cast<int>(w)), static_cast<int>(h)};
}

// ---- The graph.

void PlayerEngine::FreeVideoGraph() {
  avlib::avfilter.avfilter_graph_free(&videoGraph);
  filtSrc = nullptr;
  filtOut = nullptr;
}

void PlayerEngine::FlushPictures() {
  // The refresh thread, the queue's only reader, skips the pictures of older
  // generations (and restarts its frame timer when it does).
  pictureGeneration.fetch_add(1);
}

AVFilterContext* PlayerEngine::InsertFilter(const char* name, const char* args, AVFilterContext* last) {
  const AVFilter* filter = avlib::avfilter.avfilter_get_by_name(name);
  AVFilterContext* context = nullptr;
  const std::string instance = std::string("ffplay_") + name;
  if (!filter || avlib::avfilter.avfilter_graph_create_filter(&context, filter, instance.c_str(),
                                                              args && *args ? args : nullptr, nullptr,
                                                              videoGraph) < 0)
    throw platform::Exception(platform::Format("Can not create filter %s", name));
  if (avlib::avfilter.avfilter_link(context, 0, last, 0) < 0)
    throw platform::Exception(platform::Format("Can not link filter %s", name));
  return context;
}

void PlayerEngine::BuildVideoGraph(AVFrame* frame, const std::string& filters, int scaleW, int scaleH) {
  FreeVideoGraph();
  const AVRational fr = avlib::avformat.av_guess_frame_rate(ic, videoStream, nullptr);
  videoGraph = avlib::avfilter.avfilter_graph_alloc();
  if (!videoGraph) throw platform::Exception("Can not create filter");
  // The scaler options of the graph: the player sets none.
  videoGraph->scale_sws_opts = avlib::avutil.av_strdup("");

  // The source is declared at the size and format of the frames pushed into it.
  const AVCodecParameters* par = videoStream->codecpar;
  std::string args = platform::Format("video_size=%dx%d:pix_fmt=%d:time_base=%d/%d:pixel_aspect=%d/%d", frame->width,
                                      frame->height, frame->format, videoStream->time_base.num,
                                      videoStream->time_base.den, par->sample_aspect_ratio.num,
                                      std::max(par->sample_aspect_ratio.den, 1));
  if (fr.num && fr.den) args += platform::Format(":frame_rate=%d/%d", fr.num, fr.den);
  if (avlib::avfilter.avfilter_graph_create_filter(&filtSrc, avlib::avfilter.avfilter_get_by_name("buffer"),
                                                   "ffplay_buffer", args.c_str(), nullptr, videoGraph) < 0)
    throw platform::Exception("Can not create filter");
  if (avlib::avfilter.avfilter_graph_create_filter(&filtOut, avlib::avfilter.avfilter_get_by_name("buffersink"),
                                                   "ffplay_buffersink", nullptr, nullptr, videoGraph) < 0)
    throw platform::Exception("Can not create buffersink filter");
  if (SetIntListOption(filtOut, "pix_fmts", rgbMode.load() ? kRgbFormats : kYuvFormats, sizeof(int),
                       static_cast<uint64_t>(-1), AV_OPT_SEARCH_CHILDREN) < 0)
    throw platform::Exception("Can not create pix format filter");

  // Inserted filters go in front of `last`: from the source the chain reads
  // user filters, orientation, the size fix, the sink.
  AVFilterContext* last = filtOut;
  if (scaleW > 0 && scaleH > 0) last = InsertFilter("scale", platform::Format("%d:%d", scaleW, scaleH).c_str(), last);
  const std::vector<FilterStep> orientation = OrientationFilters(DisplayRotation(frame, videoStream));
  for (auto step = orientation.rbegin(); step != orientation.rend(); ++step)
    last = InsertFilter(step->name.c_str(), step->args.c_str(), last);
  ConfigureFilterGraph(videoGraph, filters, filtSrc, last);
}

void PlayerEngine::ConfigureVideoFilters(AVFrame* frame) {
  // Cleared before the text is read: a change made meanwhile rebuilds again.
  videoFiltersChanged = false;
  std::string filters;
  {
    std::lock_guard<std::mutex> lock(settingsLock);
    filters = videoFilters;
  }
  BuildVideoGraph(frame, filters, 0, 0);
  // What views get must be AlignVideoWidth pixels wide and within the bound:
  // when the graph makes anything else, it scales to that size at its end.
  const int width = avlib::avfilter.av_buffersink_get_w(filtOut);
  const int height = avlib::avfilter.av_buffersink_get_h(filtOut);
  const PictureSize wanted = BoundPictureSize(width, height);
  if (wanted.width != width || wanted.height != height) {
    BuildVideoGraph(frame, filters, wanted.width, wanted.height);
    if (avlib::avfilter.av_buffersink_get_w(filtOut) != wanted.width ||
        avlib::avfilter.av_buffersink_get_h(filtOut) != wanted.height)
      throw platform::Exception("config graph failed");
  }
  // The views hear of the new size from the refresh thread, before the first
  // picture of that size.
  videoWidth = wanted.width;
  videoHeight = wanted.height;
}

}  // namespace player
