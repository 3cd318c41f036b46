// TDecoder on real media made with the ffmpeg program: AAC audio and a tiny
// MPEG-4 video, demuxed through the avformat slots into a packet queue.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "avlib/avlib.h"
#include "platform/platform.h"
#include "player/decoder.h"
#include "player/frame_queue.h"
#include "support/media_fixtures.h"
#include "support/test_support.h"

namespace {

using avlib::TAVPacketQueue;
using player::TDecoder;
using player::TFrameQueue;
using player::TVideoFrame;

// The end-of-stream marker: its data are the static bytes "EOF", it has no buffer.
const char kEofBytes[] = "EOF";

// A media file kept open, the packets of its first stream, and decoder
// contexts for that stream.
struct TMedia {
  AVFormatContext* fmt = nullptr;
  std::vector<AVPacket*> packets;
  AVRational time_base{0, 1};

  ~TMedia() {
    for (AVPacket*& p : packets) avlib::avcodec.av_packet_free(&p);
    avlib::avformat.avformat_close_input(&fmt);
  }
  // A fresh open codec context; the decoder takes it over.
  AVCodecContext* OpenCodec(AVRational pkt_timebase) const {
    const AVCodecParameters* par = fmt->streams[0]->codecpar;
    const AVCodec* codec = avlib::avcodec.avcodec_find_decoder(par->codec_id);
    AVCodecContext* ctx = avlib::avcodec.avcodec_alloc_context3(codec);
    EXPECT_GE(avlib::avcodec.avcodec_parameters_to_context(ctx, par), 0);
    ctx->pkt_timebase = pkt_timebase;
    EXPECT_EQ(avlib::avcodec.avcodec_open2(ctx, codec, nullptr), 0);
    return ctx;
  }
  // A copy of packet i, optionally without timestamps.
  AVPacket* Packet(size_t i, bool withTimestamps = true) const {
    AVPacket* p = avlib::avcodec.av_packet_clone(packets.at(i));
    if (!withTimestamps) p->pts = p->dts = AV_NOPTS_VALUE;
    return p;
  }
};

class DecoderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    avlib::LoadAVLibraries();
    dir_ = testing_support::TempDir();
    std::filesystem::create_directories(dir_);
    Run("-f lavfi -i sine=frequency=440:sample_rate=44100:duration=0.5 -ac 1 -c:a aac '" + dir_ + "/audio.aac'");
    Run("-f lavfi -i testsrc=size=64x48:rate=10:duration=1 -c:v mpeg4 -pix_fmt yuv420p '" + dir_ + "/video.mkv'");
    audio_ = Demux(dir_ + "/audio.aac");
    video_ = Demux(dir_ + "/video.mkv");
  }
  static void TearDownTestSuite() {
    audio_.reset();
    video_.reset();
    std::filesystem::remove_all(dir_);
  }

  static void Run(const std::string& args) { testing_support::fixtures::Ffmpeg(args); }

  static std::unique_ptr<TMedia> Demux(const std::string& path) {
    auto media = std::make_unique<TMedia>();
    EXPECT_EQ(avlib::avformat.avformat_open_input(&media->fmt, path.c_str(), nullptr, nullptr), 0) << path;
    if (!media->fmt) return media;
    EXPECT_GE(avlib::avformat.avformat_find_stream_info(media->fmt, nullptr), 0);
    AVPacket* pkt = avlib::avcodec.av_packet_alloc();
    while (avlib::avformat.av_read_frame(media->fmt, pkt) >= 0) {
      if (pkt->stream_index == 0) media->packets.push_back(avlib::avcodec.av_packet_clone(pkt));
      avlib::avcodec.av_packet_unref(pkt);
    }
    avlib::avcodec.av_packet_free(&pkt);
    media->time_base = media->fmt->streams[0]->time_base;
    return media;
  }

  // Fresh queue, marker and frame; the loops over media call it per medium.
  void SetUp() override {
    TearDown();
    eofPkt_ = avlib::avcodec.av_packet_alloc();
    eofPkt_->data = reinterpret_cast<uint8_t*>(const_cast<char*>(kEofBytes));
    queue_ = std::make_unique<TAVPacketQueue>(eofPkt_);
    frame_ = avlib::avutil.av_frame_alloc();
    finishedCalls_ = 0;
  }
  void TearDown() override {
    decoder_.reset();
    queue_.reset();
    avlib::avutil.av_frame_free(&frame_);
    avlib::avcodec.av_packet_free(&eofPkt_);
  }

  // A decoder over queue_ whose marker callback counts in finishedCalls_.
  void MakeDecoder(const TMedia& media, AVRational pkt_timebase) {
    decoder_ = std::make_unique<TDecoder>([this] { ++finishedCalls_; }, media.OpenCodec(pkt_timebase), queue_.get(),
                                          &emptyQueueCond_);
  }
  void Put(AVPacket* p) {
    ASSERT_EQ(queue_->Put(p), 0);
    avlib::avcodec.av_packet_free(&p);
  }
  void PutNull() {
    AVPacket* p = avlib::avcodec.av_packet_alloc();
    ASSERT_EQ(queue_->put_nullpacket(p, 0), 0);
    avlib::avcodec.av_packet_free(&p);
  }
  void PutEofMarker() {
    AVPacket* p = avlib::avcodec.av_packet_alloc();
    p->data = eofPkt_->data;
    Put(p);
  }
  // Audio decoding on the test thread: the queue must hold enough to end the run.
  int64_t DecodeAudioPts() {
    EXPECT_EQ(decoder_->decode_frame(frame_, nullptr), 1);
    const int64_t pts = frame_->pts;
    avlib::avutil.av_frame_unref(frame_);
    return pts;
  }

  static inline std::string dir_;
  static inline std::unique_ptr<TMedia> audio_, video_;
  AVPacket* eofPkt_ = nullptr;
  std::unique_ptr<TAVPacketQueue> queue_;
  std::unique_ptr<TDecoder> decoder_;
  AVFrame* frame_ = nullptr;
  std::condition_variable emptyQueueCond_;
  std::atomic<int> finishedCalls_{0};
};

// The decoding thread's body as the player writes it: decoded frames go into
// the frame queue until decode_frame stops producing them.
struct TDecodingRun {
  std::atomic<int> lastResult{1};
  std::atomic<bool> ended{false};
  std::atomic<int> finishedAtEnd{-1}, serialAtEnd{-1};

  std::unique_ptr<platform::Thread> Thread(TDecoder*& decoder, TFrameQueue& fq) {
    return std::make_unique<platform::Thread>([this, &decoder, &fq] {
      platform::SetThreadName("test decoder");
      AVFrame* frame = avlib::avutil.av_frame_alloc();
      for (;;) {
        const int ret = decoder->decode_frame(frame, nullptr);
        lastResult = ret;
        if (ret <= 0) break;
        TVideoFrame* vp = fq.peek_writable();
        if (!vp) break;
        vp->pts = static_cast<double>(frame->pts);
        vp->serial = decoder->pkt_serial;
        avlib::avutil.av_frame_move_ref(vp->frame, frame);
        fq.push();
      }
      finishedAtEnd = decoder->finished.load();
      serialAtEnd = decoder->pkt_serial;
      avlib::avutil.av_frame_free(&frame);
      ended = true;
    });
  }
};

TEST_F(DecoderTest, ThreadDecodesEveryFrameAndANullPacketDrainsTheCodec) {
  for (const TMedia* media : {audio_.get(), video_.get()}) {
    SCOPED_TRACE(media == audio_.get() ? "audio" : "video");
    SetUp();
    ASSERT_GT(media->packets.size(), 5u);
    MakeDecoder(*media, media->time_base);
    TFrameQueue fq(queue_.get(), 4, 0);  // smaller than the stream: the writer waits for the reader
    TDecodingRun run;
    TDecoder* decoder = decoder_.get();
    decoder_->start(run.Thread(decoder, fq));
    EXPECT_FALSE(queue_->AbortRequest());
    for (size_t i = 0; i < media->packets.size(); ++i) Put(media->Packet(i));
    PutNull();
    decoder_->StartThread();
    decoder_->StartThread();  // nothing twice

    size_t frames = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      const bool ended = run.ended.load();
      if (TVideoFrame* vp = fq.peek_readable(false)) {
        EXPECT_EQ(vp->serial, queue_->Serial());
        EXPECT_NE(vp->frame->buf[0], nullptr);
        ++frames;
        fq.next();
      } else if (ended) {
        break;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    ASSERT_TRUE(run.ended.load());
    EXPECT_EQ(frames, media->packets.size());
    EXPECT_EQ(run.lastResult.load(), 0);  // drained: end of stream
    EXPECT_EQ(run.finishedAtEnd.load(), run.serialAtEnd.load());
    EXPECT_EQ(run.serialAtEnd.load(), queue_->Serial());
    EXPECT_EQ(finishedCalls_.load(), 0);  // no marker was queued

    queue_->Abort();
    decoder_->abort(&fq);
    decoder_.reset();  // before the frame queue its thread wrote to
  }
}

TEST_F(DecoderTest, AbortEndsADecoderWaitingOnAnEmptyQueue) {
  MakeDecoder(*audio_, audio_->time_base);
  TFrameQueue fq(queue_.get(), 9, 1);
  TDecodingRun run;
  TDecoder* decoder = decoder_.get();
  decoder_->start(run.Thread(decoder, fq));
  decoder_->StartThread();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(run.ended.load());
  queue_->Abort();
  decoder_->abort(&fq);  // waits for the thread
  EXPECT_TRUE(run.ended.load());
  EXPECT_EQ(run.lastResult.load(), -1);
  // A decoder whose thread was never started is aborted without waiting.
  decoder_->start(run.Thread(decoder, fq));
  queue_->Abort();
  decoder_->abort(&fq);
}

TEST_F(DecoderTest, AudioFrameWithoutPtsContinuesFromThePreviousOne) {
  // pts 1000 at 1/44100 and 1024 samples, then frames without pts: 2024, 3048.
  MakeDecoder(*audio_, AVRational{1, 44100});
  queue_->Start();
  AVPacket* first = audio_->Packet(0, false);
  first->pts = 1000;
  Put(first);
  Put(audio_->Packet(1, false));
  Put(audio_->Packet(2, false));
  PutNull();
  EXPECT_EQ(DecodeAudioPts(), 1000);
  EXPECT_EQ(DecodeAudioPts(), 2024);
  EXPECT_EQ(DecodeAudioPts(), 3048);
  EXPECT_EQ(decoder_->next_pts, 4072);
  EXPECT_EQ(decoder_->next_pts_tb.den, 44100);
  EXPECT_EQ(decoder_->decode_frame(frame_, nullptr), 0);  // drained
  EXPECT_EQ(decoder_->finished.load(), decoder_->pkt_serial);
  EXPECT_EQ(decoder_->pkt_serial, queue_->Serial());
}

TEST_F(DecoderTest, FlushDropsOldPacketsAndRestartsNextPtsFromStartPts) {
  MakeDecoder(*audio_, audio_->time_base);
  decoder_->start_pts = 5000;
  decoder_->start_pts_tb = AVRational{1, 44100};
  queue_->Start();
  for (int i = 0; i < 3; ++i) Put(audio_->Packet(i, false));
  EXPECT_EQ(DecodeAudioPts(), 5000);  // the first packet's serial change sets next_pts from start_pts
  EXPECT_EQ(DecodeAudioPts(), 6024);
  const int oldSerial = decoder_->pkt_serial;

  queue_->Flush();  // a seek: the third packet is dropped
  Put(audio_->Packet(3, false));
  Put(audio_->Packet(4, false));
  PutNull();
  EXPECT_EQ(DecodeAudioPts(), 5000);
  EXPECT_EQ(decoder_->pkt_serial, oldSerial + 1);
  EXPECT_EQ(DecodeAudioPts(), 6024);
  EXPECT_EQ(decoder_->decode_frame(frame_, nullptr), 0);  // only the two new packets were decoded
  EXPECT_EQ(decoder_->finished.load(), decoder_->pkt_serial);
}

TEST_F(DecoderTest, EndOfStreamMarkerMarksPlaybackFinishedWithoutAFrame) {
  for (const TMedia* media : {audio_.get(), video_.get()}) {
    SCOPED_TRACE(media == audio_.get() ? "audio" : "video");
    SetUp();
    MakeDecoder(*media, media->time_base);
    queue_->Start();
    PutEofMarker();
    Put(media->Packet(0));
    PutNull();
    EXPECT_EQ(decoder_->decode_frame(frame_, nullptr), 0);
    EXPECT_EQ(finishedCalls_.load(), 1);
    EXPECT_EQ(frame_->buf[0], nullptr);  // no frame
    EXPECT_EQ(decoder_->finished.load(), 0);  // only a drain sets it
    // The codec never saw the marker: the next packet decodes as the first.
    EXPECT_EQ(decoder_->decode_frame(frame_, nullptr), 1);
    avlib::avutil.av_frame_unref(frame_);
    EXPECT_EQ(decoder_->decode_frame(frame_, nullptr), 0);
    EXPECT_EQ(finishedCalls_.load(), 1);
    EXPECT_EQ(decoder_->finished.load(), decoder_->pkt_serial);
  }
}

}  // namespace
