// The video path's rules that need no running player: how a picture is turned
// upright, how large a picture may get, and when the next picture is due.
// The engine applies them (video_filters.cpp, refresh.cpp); tests check them
// as tables.
#pragma once

#include <string>
#include <vector>

struct AVFrame;
struct AVStream;

namespace player {

// ---- Orientation (Part 8.2).

// The rotation the display matrix asks for, in degrees: the frame's matrix if
// it carries one, else the stream's, else 0; normalised by NormalizeRotation.
// A matrix too short to be one, or one that gives no angle, counts as none.
double DisplayRotation(const AVFrame* frame, const AVStream* stream);
// theta - 360 * floor(theta / 360 + 0.0025): from -0.9 up to (not including) 359.1.
double NormalizeRotation(double theta);

struct FilterStep {
  std::string name;
  std::string args;  // empty: none
};
// The filters that turn a picture rotated by `theta` (normalised) upright, in
// the order they stand in the chain from the source: transpose=clock near 90,
// hflip and vflip near 180, transpose=cclock near 270, rotate="%.2f*PI/180"
// (always with a decimal point) for any other angle beyond 1 degree.
std::vector<FilterStep> OrientationFilters(double theta);

// ---- Picture size (Parts 8.1, 8.2).

// The largest side the UI canvas paints: Qt's raster engine works in 16.16
// fixed point.
constexpr int kCanvasLimit = 32767;
// The bound a canvas limit gives (limits of 3856 or more give 3856).
int PictureBound(int canvasLimit);

struct PictureSize {
  int width = 0;
  int height = 0;
};
// The size of the pictures handed to views for a filter output of `width` x
// `height`: a width above the bound becomes bound - 16 with the height scaled
// by the same ratio (truncated); then a height above the bound likewise
// becomes bound - 16 with the width scaled; then the width is rounded by
// AlignVideoWidth. Never below 16 x 2 when scaled.
PictureSize BoundPictureSize(int width, int height, int canvasLimit = kCanvasLimit);

// ---- Display timing (Part 8.3).

// The pieces of two queue entries the timing needs.
struct PictureTiming {
  double pts = 0;  // seconds, NaN when unknown
  double duration = 0;
  int serial = 0;
};
// How long `vp` stays on screen before `next`: 0 across serials; the pts gap,
// unless it is NaN, <= 0 or > maxFrameDuration, when vp's own duration.
double FrameDuration(const PictureTiming& vp, const PictureTiming& next, double maxFrameDuration);
// The delay before the next picture, corrected towards the master clock:
// `diff` is the video clock minus the master clock (NaN when unknown);
// `videoIsMaster` returns `delay` unchanged. Beyond the threshold (40 to 100
// ms) pictures are skipped or repeated as ffplay does; within it, half of the
// offset is corrected, so pictures settle on the master clock.
double ComputeTargetDelay(double delay, double diff, bool videoIsMaster, double maxFrameDuration);

}  // namespace player
