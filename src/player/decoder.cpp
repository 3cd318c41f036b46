// TDecoder: turns the packets of one packet queue into frames
// or subtitles, following the queue's serial, draining on null packets and
// reporting the end-of-stream marker.
#include "player/decoder.h"

#include <cstring>

#include "avlib/avlib.h"

namespace player {

TDecoder::TDecoder(std::function<void()> markPlaybackFinished, AVCodecContext* Aavctx, avlib::TAVPacketQueue* Aqueue,
                   std::condition_variable* Aempty_queue_cond)
    : avctx(Aavctx),
      queue(Aqueue),
      start_pts(AV_NOPTS_VALUE),
      markPlaybackFinished_(std::move(markPlaybackFinished)),
      pkt_(avlib::avcodec.av_packet_alloc()),
      empty_queue_cond_(Aempty_queue_cond) {
  if (!pkt_) {
    AVCodecContext* ctx = avctx;
    avlib::avcodec.avcodec_free_context(&ctx);
    throw platform::Exception("Fail to alloc memory");
  }
}

TDecoder::~TDecoder() {
  FThread.reset();  // waits if it was started and not aborted
  avlib::avcodec.av_packet_free(&pkt_);
  AVCodecContext* ctx = avctx;
  avlib::avcodec.avcodec_free_context(&ctx);
}

void TDecoder::start(std::unique_ptr<platform::Thread> AThread) {
  FThread = std::move(AThread);
  threadStarted_ = false;
  queue->Start();
}

void TDecoder::StartThread() {
  if (!FThread || threadStarted_) return;
  threadStarted_ = true;
  FThread->Start();
}

void TDecoder::abort(TFrameQueue* fq) {
  if (fq) fq->signal();
  // The decoding thread's logger registration is its own body's to remove
  // (only the body knows its thread id).
  if (queue && FThread && threadStarted_) FThread->WaitFor();
  FThread.reset();
  threadStarted_ = false;
  if (queue) queue->Flush();
}

int TDecoder::decode_frame(AVFrame* frame, AVSubtitle* sub) {
  const AVMediaType type = avctx->codec_type;
  int ret = AVERROR(EAGAIN);
  for (;;) {
    // 1. Frames the codec still holds for the current serial.
    if (queue->Serial() == pkt_serial) {
      do {
        if (queue->AbortRequest()) return -1;
        switch (type) {
          case AVMEDIA_TYPE_VIDEO:
            ret = avlib::avcodec.avcodec_receive_frame(avctx, frame);
            if (ret >= 0) frame->pts = frame->best_effort_timestamp;
            break;
          case AVMEDIA_TYPE_AUDIO:
            ret = avlib::avcodec.avcodec_receive_frame(avctx, frame);
            if (ret >= 0) {
              const AVRational tb{1, frame->sample_rate};
              if (frame->pts != AV_NOPTS_VALUE)
                frame->pts = avlib::avutil.av_rescale_q(frame->pts, avctx->pkt_timebase, tb);
              else if (next_pts != AV_NOPTS_VALUE)
                frame->pts = avlib::avutil.av_rescale_q(next_pts, next_pts_tb, tb);
              if (frame->pts != AV_NOPTS_VALUE) {
                next_pts = frame->pts + frame->nb_samples;
                next_pts_tb = tb;
              }
            }
            break;
          default:  // subtitles: ret is what step 4 left
            break;
        }
        if (ret == AVERROR_EOF) {
          finished.store(pkt_serial);
          avlib::avcodec.avcodec_flush_buffers(avctx);
          return 0;
        }
        if (ret >= 0) return 1;
      } while (ret != AVERROR(EAGAIN));
    } else if (type == AVMEDIA_TYPE_SUBTITLE && ret >= 0) {
      // A seek came between decoding a subtitle and handing it out: it is
      // stale, and the next decode would overwrite it.
      avlib::avcodec.avsubtitle_free(sub);
      ret = AVERROR(EAGAIN);
    }

    // 2. The next packet of the current serial.
    for (;;) {
      if (queue->NbPackets() == 0 && empty_queue_cond_) empty_queue_cond_->notify_one();
      if (packet_pending) {
        packet_pending = false;
      } else {
        const int old_serial = pkt_serial;
        if (queue->Get(pkt_, 1, &pkt_serial) < 0) return -1;
        if (old_serial != pkt_serial) {
          avlib::avcodec.avcodec_flush_buffers(avctx);
          finished.store(0);
          next_pts = start_pts;
          next_pts_tb = start_pts_tb;
        }
      }
      if (queue->Serial() == pkt_serial) break;
      avlib::avcodec.av_packet_unref(pkt_);
    }

    // 3. The end-of-stream marker: never sent to the codec.
    AVPacket* eof = queue->EofPkt();
    if (eof && eof->data && pkt_->data == eof->data &&
        (type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO)) {
      avlib::avcodec.av_packet_unref(pkt_);  // it has no buffer: this only empties pkt_
      if (markPlaybackFinished_) markPlaybackFinished_();
      return 0;
    }

    if (type == AVMEDIA_TYPE_SUBTITLE) {
      // 4. Subtitles decode in one call.
      int got_frame = 0;
      ret = avlib::avcodec.avcodec_decode_subtitle2(avctx, sub, &got_frame, pkt_);
      if (ret < 0) {
        ret = AVERROR(EAGAIN);
      } else {
        if (got_frame && !pkt_->data) packet_pending = true;
        ret = got_frame ? 0 : (pkt_->data ? AVERROR(EAGAIN) : AVERROR_EOF);
      }
      avlib::avcodec.av_packet_unref(pkt_);
    } else {
      // 5. Video and audio: the packet's byte position rides along as its opaque reference.
      if (pkt_->buf && !pkt_->opaque_ref) {
        pkt_->opaque_ref = avlib::avutil.av_buffer_allocz(sizeof(int64_t));
        if (!pkt_->opaque_ref) throw platform::Exception("Fail to alloc memory");
        const int64_t pos = pkt_->pos;
        std::memcpy(pkt_->opaque_ref->data, &pos, sizeof pos);
      }
      if (avlib::avcodec.avcodec_send_packet(avctx, pkt_) == AVERROR(EAGAIN))
        packet_pending = true;  // the codec is full: send it again after receiving
      else
        avlib::avcodec.av_packet_unref(pkt_);
    }
  }
}

}  // namespace player
