// Alpha-blending a bitmap subtitle rectangle (8-bit palette indexes and a
// palette of 0xAARRGGBB colours) into a picture on its way to the views.
#pragma once

struct AVFrame;
struct AVSubtitleRect;

namespace player {

// Blends `rect` into `picture`, whose size as told to the views is `width` x
// `height`. A BGRA picture gets the colours blended into its blue, green and
// red bytes (alpha untouched); a planar YUV 4:2:0 picture gets them converted
// to BT.601 limited range, chroma averaged over each 2x2 block. Other pixel
// formats are left alone.
//
// Everything stays inside both buffers: the rectangle is cut to the picture
// (the smallest of the told size, the frame's own size and its line size) and
// moved inside it when it sticks out, pixels whose index lies beyond the
// palette's colours are skipped, and only the rectangle's own w x h bitmap
// (rows of its line size) is read.
void BlendSubtitleRect(AVFrame* picture, int width, int height, const AVSubtitleRect& rect);

}  // namespace player
