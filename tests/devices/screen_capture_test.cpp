// The "gdi2" device on virtual X screens of the test's own (one with MIT-SHM,
// one without) showing a known picture: what the device reads, in-process and
// through the converter, equals that picture (and ffmpeg's x11grab of it); a
// moved region moves the picture; the frame rate asked for is held; regions
// beyond the screen, bad addresses and a missing display fail clearly; X
// errors are kept from the process's handler.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "convert/convert.h"
#include "devices/devices.h"
#include "player/player.h"
#include "platform/platform.h"
#include "support/test_support.h"
#include "support/virtual_display.h"
// Last: Xlib's macros would clash with the names of the headers above.
#include "devices/x11_errors.h"

namespace {

using namespace std::chrono_literals;
using namespace testing_support;

constexpr int kScreenWidth = 1024, kScreenHeight = 768, kCell = 32;
constexpr char kScreen[] = "1024x768x24";

struct Rect {
  int x, y, w, h;
};

// The test picture: 32-pixel cells, each of its own colour.
unsigned long CellColour(int column, int row) {
  return static_cast<unsigned long>(column * 8) << 16 | static_cast<unsigned long>(row * 10) << 8 |
         static_cast<unsigned long>((column * 5 + row * 3) & 0xFF);
}

void DrawPicture(const std::string& name) {
  Display* display = XOpenDisplay(name.c_str());
  ASSERT_NE(display, nullptr);
  const Window root = DefaultRootWindow(display);
  GC gc = XCreateGC(display, root, 0, nullptr);
  for (int row = 0; row < kScreenHeight / kCell; ++row)
    for (int column = 0; column < kScreenWidth / kCell; ++column) {
      XSetForeground(display, gc, CellColour(column, row));
      XFillRectangle(display, root, gc, column * kCell, row * kCell, kCell, kCell);
    }
  XFreeGC(display, gc);
  XSync(display, False);
  XCloseDisplay(display);
}

// ffmpeg's x11grab of `r`: rows of RGB bytes. (This ffmpeg's x11grab waits
// forever on a server without MIT-SHM, so only that screen is grabbed.)
std::string Grab(const std::string& display, const Rect& r) {
  return CommandOutput(std::string(FFMPEG_PROGRAM) + " -nostdin -v error -f x11grab -draw_mouse 0 -video_size " +
                       std::to_string(r.w) + "x" + std::to_string(r.h) + " -i " + display + "+" +
                       std::to_string(r.x) + "," + std::to_string(r.y) + " -frames:v 1 -f rawvideo -pix_fmt rgb24 -");
}

// What the test picture shows in `r`: rows of RGB bytes.
std::string Drawn(const Rect& r) {
  std::string rgb;
  for (int y = r.y; y < r.y + r.h; ++y)
    for (int x = r.x; x < r.x + r.w; ++x) {
      const unsigned long colour = CellColour(x / kCell, y / kCell);
      rgb += {static_cast<char>(colour >> 16), static_cast<char>(colour >> 8 & 0xFF), static_cast<char>(colour & 0xFF)};
    }
  return rgb;
}

// A packet of BGR0 pixels as rows of RGB bytes.
std::string PacketRgb(const AVPacket* pkt) {
  std::string rgb;
  for (int i = 0; i + 3 < pkt->size; i += 4)
    rgb += {static_cast<char>(pkt->data[i + 2]), static_cast<char>(pkt->data[i + 1]), static_cast<char>(pkt->data[i])};
  return rgb;
}

// Where two pictures of RGB bytes first differ: "" when they are equal.
std::string Difference(const std::string& got, const std::string& want, int width) {
  if (got.size() != want.size()) return "size " + std::to_string(got.size()) + " != " + std::to_string(want.size());
  const auto [a, b] = std::mismatch(got.begin(), got.end(), want.begin());
  if (a == got.end()) return "";
  const size_t pixel = static_cast<size_t>(a - got.begin()) / 3;
  auto rgb = [&](const std::string& p) {
    char text[16];
    std::snprintf(text, sizeof text, "%02x%02x%02x", static_cast<uint8_t>(p[pixel * 3]),
                  static_cast<uint8_t>(p[pixel * 3 + 1]), static_cast<uint8_t>(p[pixel * 3 + 2]));
    return std::string(text);
  };
  return "pixel " + std::to_string(pixel % width) + "," + std::to_string(pixel / width) + ": " + rgb(got) +
         " != " + rgb(want);
}

// The media library's log lines of this thread.
struct Log : avlib::IAVLogger {
  std::mutex mutex;
  std::string text;  // guarded by mutex
  void DoLog(int, const std::string& line) override {
    std::lock_guard lock(mutex);
    text += line + "\n";
  }
  int GetAVLogLevel() override { return AV_LOG_VERBOSE; }
  bool Has(const std::string& part) {
    std::lock_guard lock(mutex);
    return text.find(part) != std::string::npos;
  }
};

// The device opened in-process on this thread.
class Device {
 public:
  explicit Device(const std::string& url, std::vector<std::pair<std::string, std::string>> options = {}) {
    AVDictionary* dict = nullptr;
    for (const auto& [name, value] : options) avlib::avutil.av_dict_set(&dict, name.c_str(), value.c_str(), 0);
    result = avlib::OpenInput(&ctx_, url.c_str(), avlib::FindInputFormat("gdi2"), &dict);
    avlib::avutil.av_dict_free(&dict);
    pkt_ = avlib::avcodec.av_packet_alloc();
  }
  ~Device() { Close(); }
  void Close() {
    avlib::avcodec.av_packet_free(&pkt_);
    if (ctx_) avlib::CloseInput(&ctx_);
  }
  const AVPacket* Read() {
    avlib::avcodec.av_packet_unref(pkt_);
    return avlib::avformat.av_read_frame(ctx_, pkt_) < 0 ? nullptr : pkt_;
  }
  AVStream* Stream() const { return ctx_->streams[0]; }

  int result = 0;

 private:
  AVFormatContext* ctx_ = nullptr;
  AVPacket* pkt_ = nullptr;
};

class ScreenCaptureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!VirtualDisplay::Available()) return;
    withShm_ = new VirtualDisplay;
    withoutShm_ = new VirtualDisplay;
    // -noreset: the picture stays when its drawing client leaves.
    if (!withShm_->Start(kScreen, {"-noreset"}) || !withoutShm_->Start(kScreen, {"-noreset", "-extension", "MIT-SHM"}))
      return;
    DrawPicture(withShm_->Name());
    DrawPicture(withoutShm_->Name());
    // The device's default display; set before any thread that reads it starts.
    setenv("DISPLAY", withShm_->Name().c_str(), 1);
    devices::RegisterDevices();
    avlib::LoadAVLibraries();
  }
  static void TearDownTestSuite() {
    delete withShm_;
    delete withoutShm_;
  }
  void SetUp() override {
    if (!VirtualDisplay::Available()) GTEST_SKIP() << "Xvfb is not installed: skipped";
    ASSERT_FALSE(withoutShm_->Name().empty());
    log_ = std::make_shared<Log>();
    avlib::RegisterLogger(avlib::CurrentThreadId(), log_);
  }
  void TearDown() override { avlib::UnregisterLogger(avlib::CurrentThreadId()); }

  static inline VirtualDisplay* withShm_ = nullptr;
  static inline VirtualDisplay* withoutShm_ = nullptr;
  std::shared_ptr<Log> log_;
};

// The converter's run of `commandLine`: the error it reports, empty when none.
std::string ConverterRun(const std::string& commandLine) {
  convert::TAVConverter c;
  std::string error;
  c.OnError = [&](convert::TAVConverter*, const std::string& msg, const std::string& log, bool&) {
    error = msg + " | " + log;
  };
  c.Convert(commandLine);
  EXPECT_TRUE(PumpUntil([&] { return !c.ThreadRunning() && c.State() == convert::csNone; }));
  PumpFor(50ms);
  return error;
}

}  // namespace

TEST_F(ScreenCaptureTest, TheConverterRecordsWhatIsOnTheScreen) {
  const std::string dir = TempDir();
  std::filesystem::create_directories(dir);
  const Rect regions[] = {{0, 0, kScreenWidth, kScreenHeight}, {37, 53, 200, 120}, {1023, 767, 1, 1}};
  for (const VirtualDisplay* display : {withShm_, withoutShm_})
    for (const Rect& r : regions) {
      SCOPED_TRACE(display->Name() + " " + std::to_string(r.w) + "x" + std::to_string(r.h));
      devices::TMovableScreenRegion region(r.w, r.h, r.x, r.y);
      devices::TScreenRegionUrl url(region);
      const std::string out = dir + "/capture.rgb";
      // The display the conversion thread's device opens.
      setenv("DISPLAY", display->Name().c_str(), 1);
      const std::string error =
          ConverterRun("-f gdi2 -i " + url.Url() + " -t 0.3 -f rawvideo -pix_fmt rgb24 -y " + out);
      setenv("DISPLAY", withShm_->Name().c_str(), 1);
      ASSERT_EQ(error, "");
      const std::vector<char> bytes = ReadFile(out);
      const std::string expected = Drawn(r);
      if (display == withShm_) {
        EXPECT_EQ(Difference(Grab(display->Name(), r), expected, r.w), "");
      }
      ASSERT_EQ(expected.size(), static_cast<size_t>(r.w) * r.h * 3);
      ASSERT_GE(bytes.size(), expected.size());
      ASSERT_EQ(bytes.size() % expected.size(), 0u);
      for (size_t at = 0; at < bytes.size(); at += expected.size())
        EXPECT_EQ(Difference(std::string(bytes.data() + at, expected.size()), expected, r.w), "")
            << "frame " << at / expected.size();
    }
  std::filesystem::remove_all(dir);
}

TEST_F(ScreenCaptureTest, MovingTheRegionMovesThePictureAndOffTheScreenIsBlack) {
  struct Case {
    const VirtualDisplay* display;
    const char* method;
  };
  for (const Case& k : {Case{withShm_, "Capturing through MIT-SHM"}, Case{withoutShm_, "Capturing with XGetImage"}}) {
    SCOPED_TRACE(k.method);
    devices::TMovableScreenRegion region(96, 64, 10, 20);
    devices::TScreenRegionUrl url(region);
    Device device(url.Url(), {{"display", k.display->Name()}});
    ASSERT_EQ(device.result, 0);
    EXPECT_TRUE(log_->Has(k.method));
    EXPECT_EQ(device.Stream()->codecpar->format, AV_PIX_FMT_BGR0);
    EXPECT_EQ(device.Stream()->time_base.den, 1000000);
    const Rect places[] = {{10, 20, 96, 64}, {300, 200, 96, 64}, {0, 0, 96, 64}};
    for (const Rect& r : places) {
      region.MoveTo(r.x, r.y);
      const AVPacket* pkt = device.Read();
      ASSERT_NE(pkt, nullptr);
      EXPECT_EQ(Difference(PacketRgb(pkt), Drawn(r), r.w), "") << "at " << r.x << "," << r.y;
      // Stamped with the wall clock when it was taken.
      const int64_t now = avlib::avutil.av_gettime();
      EXPECT_LE(pkt->pts, now);
      EXPECT_GT(pkt->pts, now - 1000000);
    }

    // Partly off the right and bottom edges, then entirely off: the part
    // beyond the screen is black.
    region.MoveTo(kScreenWidth - 32, kScreenHeight - 16);
    const AVPacket* pkt = device.Read();
    ASSERT_NE(pkt, nullptr);
    const std::string visible = Drawn({kScreenWidth - 32, kScreenHeight - 16, 32, 16});
    const std::string rgb = PacketRgb(pkt);
    for (int y = 0; y < 64; ++y)
      for (int x = 0; x < 96; ++x) {
        const std::string got = rgb.substr((static_cast<size_t>(y) * 96 + x) * 3, 3);
        const std::string want =
            x < 32 && y < 16 ? visible.substr((static_cast<size_t>(y) * 32 + x) * 3, 3) : std::string(3, '\0');
        ASSERT_EQ(got, want) << "pixel " << x << "," << y;
      }
    region.MoveTo(-500, 5000);
    pkt = device.Read();
    ASSERT_NE(pkt, nullptr);
    EXPECT_EQ(Difference(PacketRgb(pkt), std::string(96 * 64 * 3, '\0'), 96), "");
    // A picture kept by the reader stays whole after the device has closed.
    region.MoveTo(300, 200);
    AVPacket* kept = avlib::avcodec.av_packet_clone(device.Read());
    ASSERT_NE(kept, nullptr);
    device.Close();
    EXPECT_EQ(Difference(PacketRgb(kept), Drawn({300, 200, 96, 64}), 96), "");
    avlib::avcodec.av_packet_free(&kept);
  }
}

TEST_F(ScreenCaptureTest, TheFrameRateAskedForIsHeld) {
  devices::TMovableScreenRegion region(320, 240);
  devices::TScreenRegionUrl url(region);
  {
    Device device(url.Url());
    ASSERT_EQ(device.result, 0);
    EXPECT_EQ(device.Stream()->avg_frame_rate.num, 30000);
    EXPECT_EQ(device.Stream()->avg_frame_rate.den, 1001);
  }
  for (const char* rate : {"30", "12"}) {
    SCOPED_TRACE(rate);
    Device device(url.Url(), {{"framerate", rate}});
    ASSERT_EQ(device.result, 0);
    const int wanted = std::atoi(rate);
    const auto start = std::chrono::steady_clock::now();
    int frames = 0;
    int64_t firstPts = 0, lastPts = 0;
    while (std::chrono::steady_clock::now() - start < 3s) {
      const AVPacket* pkt = device.Read();
      ASSERT_NE(pkt, nullptr);
      if (frames++ == 0) firstPts = pkt->pts;
      lastPts = pkt->pts;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_NEAR(frames / seconds, wanted, wanted * 0.05);
    // The timestamps (wall-clock microseconds) are as far apart.
    EXPECT_NEAR((frames - 1) * 1e6 / static_cast<double>(lastPts - firstPts), wanted, wanted * 0.05);
  }
}

TEST_F(ScreenCaptureTest, ARegionBeyondTheScreenFailsToOpen) {
  constexpr char kBeyond[] = "Specified size greater than Desktop size.";
  const struct {
    Rect r;
    int result;
    const char* message;  // nullptr: none
  } cases[] = {
      {{0, 0, kScreenWidth, kScreenHeight}, 0, nullptr},
      {{0, 0, kScreenWidth + 1, kScreenHeight}, AVERROR(EIO), kBeyond},
      {{0, 0, kScreenWidth, kScreenHeight + 1}, AVERROR(EIO), kBeyond},
      {{1, 0, kScreenWidth, kScreenHeight}, AVERROR(EIO), kBeyond},
      {{kScreenWidth - 1, 0, 1, 1}, 0, nullptr},
      {{kScreenWidth, 0, 1, 1}, AVERROR(EIO), kBeyond},
      {{-1, 0, 10, 10}, AVERROR(EIO), kBeyond},
      {{0, 0, 0, 10}, AVERROR(EINVAL), "The screen region is empty"},
      {{0, 0, 32767, 32767}, AVERROR(EINVAL), "The screen region is too large"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.r.x) + "," + std::to_string(k.r.y) + " " + std::to_string(k.r.w) + "x" +
                 std::to_string(k.r.h));
    log_->text.clear();
    devices::TMovableScreenRegion region(k.r.w, k.r.h, k.r.x, k.r.y);
    devices::TScreenRegionUrl url(region);
    Device device(url.Url());
    EXPECT_EQ(device.result, k.result);
    if (k.message) {
      EXPECT_TRUE(log_->Has(k.message)) << log_->text;
    }
    EXPECT_EQ(log_->Has(kBeyond), k.message == kBeyond);
  }
}

TEST_F(ScreenCaptureTest, AddressesNotNamingARegisteredRegionFailClearly) {
  devices::TMovableScreenRegion stale(64, 64);
  std::string staleUrl;
  { staleUrl = devices::TScreenRegionUrl(stale).Url(); }
  platform::TMemoryStream stream;  // registered, but as another kind
  avlib::RegisterUrlObject(&stream, "stream");
  const std::string otherKind = std::to_string(reinterpret_cast<uintptr_t>(&stream));
  const std::string urls[] = {staleUrl, otherKind, "12345678", "", "abc", "12x", "-64", "99999999999999999999999"};
  for (const std::string& url : urls) {
    SCOPED_TRACE("'" + url + "'");
    log_->text.clear();
    {
      // The player takes this thread's log lines while it lives.
      avlib::RegisterLogger(avlib::CurrentThreadId(), log_);
      Device device(url);
      EXPECT_EQ(device.result, AVERROR(EINVAL));
      EXPECT_TRUE(log_->Has("is not the address of a registered screen region"));
    }
    player::TAVPlayer p;
    p.SetInputFormat("gdi2");
    EXPECT_THROW(p.OpenMovie(url, false, true), platform::Exception);
  }
  for (const std::string& url : {staleUrl, otherKind}) {
    SCOPED_TRACE(url);
    const std::string error = ConverterRun("-f gdi2 -i " + url + " -t 0.2 -f null -");
    // The last error line: the tool library's, after the device's.
    EXPECT_NE(error.find("Failed to open input '" + url + "': Invalid argument"), std::string::npos) << error;
  }
  avlib::UnregisterUrlObject(&stream);
}

TEST_F(ScreenCaptureTest, ThePlayerShowsARegion) {
  devices::TMovableScreenRegion region(160, 90, 64, 64);
  devices::TScreenRegionUrl url(region);
  player::TAVPlayer p;
  p.SetInputFormat("gdi2");
  p.OpenMovie(url.Url(), false, true);
  EXPECT_EQ(p.VideoWidth(), 160);
  EXPECT_EQ(p.VideoHeight(), 90);
  PumpFor(300ms);
  p.CloseMovie();
}

TEST_F(ScreenCaptureTest, WithoutAnXDisplayOpeningFailsClearly) {
  devices::TMovableScreenRegion region(64, 64);
  devices::TScreenRegionUrl url(region);
  {
    Device device(url.Url(), {{"display", ":1234"}});
    EXPECT_EQ(device.result, AVERROR(EIO));
    EXPECT_TRUE(log_->Has("Cannot open the X display ':1234'"));
  }
  unsetenv("DISPLAY");
  {
    Device device(url.Url());
    EXPECT_EQ(device.result, AVERROR(EIO));
    EXPECT_TRUE(log_->Has("Cannot open the X display: DISPLAY is not set"));
  }
  setenv("DISPLAY", withShm_->Name().c_str(), 1);
}

// Errors of a trapped connection are recorded; those of other connections
// still reach the handler the process had, which is back once the trap is gone.
int hostErrors = 0;
int HostHandler(Display*, XErrorEvent*) { return ++hostErrors, 0; }

TEST_F(ScreenCaptureTest, XErrorsAreTrappedForTheirConnectionOnly) {
  Display* ours = XOpenDisplay(withShm_->Name().c_str());
  Display* other = XOpenDisplay(withShm_->Name().c_str());
  ASSERT_TRUE(ours && other);
  const XErrorHandler before = XSetErrorHandler(HostHandler);
  {
    devices::XErrorTrap trap(ours);
    XImage* image = XGetImage(ours, static_cast<Drawable>(0x3FFFFFF), 0, 0, 4, 4, AllPlanes, ZPixmap);
    EXPECT_EQ(image, nullptr);
    EXPECT_EQ(trap.Error(), BadDrawable);
    EXPECT_EQ(hostErrors, 0);
    XGetImage(other, static_cast<Drawable>(0x3FFFFFF), 0, 0, 4, 4, AllPlanes, ZPixmap);
    EXPECT_EQ(hostErrors, 1);
  }
  XGetImage(ours, static_cast<Drawable>(0x3FFFFFF), 0, 0, 4, 4, AllPlanes, ZPixmap);
  EXPECT_EQ(hostErrors, 2);
  XSetErrorHandler(before);
  XCloseDisplay(other);
  XCloseDisplay(ours);
}
