// The ICY station: its stream byte for byte, then FFmpeg reading it as a
// player does, through the HTTP protocol's ICY options and the `ffmpeg` program.
#include "support/icy_server.h"

#include <gtest/gtest.h>

#include "avlib/avlib.h"
#include "support/disk_audio.h"
#include "support/media_fixtures.h"
#include "support/test_support.h"

namespace {

using namespace testing_support;

std::string Mp3Bytes() {
  const std::vector<char> bytes = ReadFile(fixtures::SpeechMp3Frames());
  return std::string(bytes.begin(), bytes.end());
}

// A body with metadata: the audio between the blocks, checked against the
// MP3 looped, and the titles of the blocks that carry one ("" for empty ones).
std::vector<std::string> BlockTitles(const std::string& body, size_t interval, const std::string& mp3) {
  std::vector<std::string> titles;
  size_t at = 0, audio = 0;
  while (at + interval < body.size()) {
    for (size_t i = 0; i < interval; ++i)
      if (body[at + i] != mp3[(audio + i) % mp3.size()]) {
        ADD_FAILURE() << "audio differs at byte " << at + i;
        return titles;
      }
    at += interval;
    audio += interval;
    const size_t length = 16 * static_cast<unsigned char>(body[at]);
    if (at + 1 + length > body.size()) break;
    const std::string block = body.substr(at + 1, length);
    const std::string title = block.substr(0, block.find('\0'));
    EXPECT_EQ(block.find_first_not_of('\0', title.size()), std::string::npos) << "padding of " << title;
    titles.push_back(title);
    at += 1 + length;
  }
  return titles;
}

std::pair<std::string, std::string> HeadAndBody(const std::string& reply) {
  const size_t end = reply.find("\r\n\r\n");
  return {reply.substr(0, end + 2), reply.substr(end + 4)};
}

TEST(IcyServerTest, MetadataFollowsEveryIntervalOfAudioWhenAskedFor) {
  IcyOptions options;
  options.metaInterval = 1000;
  options.burstSeconds = 0.5;
  IcyServer server(options);
  const std::string mp3 = Mp3Bytes();

  RawClient plain(server.Server().Port());
  plain.Send("GET /stream HTTP/1.1\r\nHost: here\r\n\r\n");
  const auto [plainHead, plainBody] = HeadAndBody(plain.Receive(6000));
  EXPECT_NE(plainHead.find("\r\nicy-name: Parlivox Test Radio\r\n"), std::string::npos) << plainHead;
  EXPECT_NE(plainHead.find("\r\nicy-genre: Speech\r\n"), std::string::npos) << plainHead;
  EXPECT_EQ(plainHead.find("icy-metaint"), std::string::npos) << plainHead;
  EXPECT_EQ(plainBody, mp3.substr(0, plainBody.size()));

  RawClient client(server.Server().Port());
  client.Send("GET /stream HTTP/1.1\r\nHost: here\r\nIcy-MetaData: 1\r\n\r\n");
  auto [head, body] = HeadAndBody(client.Receive(6000));
  EXPECT_NE(head.find("\r\nicy-metaint: 1000\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nContent-Type: audio/mpeg\r\n"), std::string::npos) << head;
  const std::vector<std::string> first = BlockTitles(body, 1000, mp3);
  ASSERT_GE(first.size(), 3u);
  EXPECT_EQ(first[0], "StreamTitle='First title';");
  for (size_t i = 1; i < first.size(); ++i) EXPECT_EQ(first[i], "");

  // A new title goes out once, in the next block the station makes.
  server.SetTitle("Second title");
  body += client.Receive(30000 - body.size());
  const std::vector<std::string> all = BlockTitles(body, 1000, mp3);
  std::vector<std::string> carried;
  for (const std::string& title : all)
    if (!title.empty()) carried.push_back(title);
  EXPECT_EQ(carried, (std::vector<std::string>{"StreamTitle='First title';", "StreamTitle='Second title';"}));
}

// An option of the input's protocol, as a player reads it.
std::string ProtocolOption(AVFormatContext* input, const char* name) {
  uint8_t* value = nullptr;
  if (avlib::avutil.av_opt_get(input->pb, name, AV_OPT_SEARCH_CHILDREN, &value) < 0 || !value) return {};
  std::string text(reinterpret_cast<char*>(value));
  avlib::avutil.av_free(value);
  return text;
}

TEST(IcyServerTest, FfmpegReadsTheStationsHeadersAndTitles) {
  avlib::LoadAVLibraries();
  IcyServer server;
  AVFormatContext* input = nullptr;
  ASSERT_EQ(avlib::avformat.avformat_open_input(&input, server.Url().c_str(), nullptr, nullptr), 0);
  const std::string headers = ProtocolOption(input, "icy_metadata_headers");
  EXPECT_NE(headers.find("icy-name: Parlivox Test Radio\n"), std::string::npos) << headers;
  EXPECT_NE(headers.find("icy-genre: Speech\n"), std::string::npos) << headers;

  AVPacket* packet = avlib::avcodec.av_packet_alloc();
  const auto readUntilTitle = [&](const std::string& title) {
    // At most 8 s of audio: a block comes every half second.
    for (int i = 0; i < 300; ++i) {
      if (ProtocolOption(input, "icy_metadata_packet").starts_with("StreamTitle='" + title + "';")) return true;
      if (avlib::avformat.av_read_frame(input, packet) < 0) return false;
      avlib::avcodec.av_packet_unref(packet);
    }
    return false;
  };
  EXPECT_TRUE(readUntilTitle("First title"));
  server.SetTitle("Zweiter Titel");
  EXPECT_TRUE(readUntilTitle("Zweiter Titel"));
  const AVDictionaryEntry* title = avlib::avutil.av_dict_get(input->metadata, "StreamTitle", nullptr, 0);
  EXPECT_STREQ(title ? title->value : "", "Zweiter Titel");
  avlib::avcodec.av_packet_free(&packet);
  avlib::avformat.avformat_close_input(&input);
}

TEST(IcyServerTest, AudioOfTheStreamIsTheMp3Unbroken) {
  // The `ffmpeg` program asks for metadata too: the blocks must come out
  // cleanly for the decoded audio to match the file's over several blocks.
  IcyServer server;
  const Pcm streamed = DecodeReference(server.Url(), 44100, 2, "-t 4");
  const Pcm file = DecodeReference(fixtures::SpeechMp3Frames(), 44100, 2);
  EXPECT_NEAR(streamed.Seconds(), 4, 0.05);
  const Comparison comparison = Compare(streamed, file);
  EXPECT_EQ(comparison.offset, 0);
  EXPECT_GT(comparison.correlation, 0.999);
  EXPECT_EQ(comparison.maxJump, 0);
  EXPECT_EQ(comparison.unmatched, 0);
}

}  // namespace
