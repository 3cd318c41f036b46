// scripts/download-model.sh against a local HTTP server standing in for the
// model repository: a good file lands in the cache under its final name, and
// every failure leaves nothing there, neither the final name nor a temporary.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <csignal>
#include <filesystem>
#include <fstream>

#include "support/child_process.h"
#include "support/http_server.h"
#include "support/test_support.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// What one run of the script gave: its exit code and its output and error text.
struct ScriptRun {
  int exitCode = -1;  // -1 when a signal ended it
  std::string out, err;
};

// The script with the cache in `cache`, the repository at `base` and, when
// given, the extra table `table`. Ended with SIGTERM once `interrupt` holds.
class Script {
 public:
  Script(const std::string& cache, const std::string& base, const std::string& table = {})
      : env_{{"XDG_CACHE_HOME", cache}, {"PARLIVOX_MODEL_BASE_URL", base}, {"PARLIVOX_MODEL_TABLE", std::nullopt}} {
    if (!table.empty()) env_.back().second = table;
  }

  // Every Fetch starts a new child process with the same environment, so repeated runs share the
  // cache.
  ScriptRun Fetch(const std::string& name, const std::function<bool()>& interrupt = {}) {
    ChildProcess script(DOWNLOAD_MODEL_SCRIPT, {name}, env_);
    // When `interrupt` is given, the run waits until it holds and then sends SIGTERM. If it never
    // holds, the expectation fails but the signal is still sent.
    if (interrupt) {
      EXPECT_TRUE(PumpUntil(interrupt)) << "the download never began";
      script.Signal(SIGTERM);
    }
    EXPECT_TRUE(script.Wait(std::chrono::minutes(2))) << "the script did not end";
    // A run ended by a signal reports -1, so it can never be mistaken for a script exit code.
    return {script.EndSignal() ? -1 : script.ExitCode(), script.Out(), script.Err()};
  }

 private:
  ChildProcess::Environment env_;
};

// A xorshift generator with shifts 13, 17 and 5 from a fixed seed. Every call of the same size
// gives the same bytes, so the SHA-1 in the table matches what the server sends.
std::string Bytes(size_t size) {
  std::string bytes(size, '\0');
  uint32_t x = 2463534242u;
  for (char& c : bytes) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  return bytes;
}

// The digest as lowercase hex text, the form written into the table rows.
std::string Sha1(const std::string& bytes) {
  return QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Sha1).toHex().toStdString();
}

std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> names;
  // A missing directory gives an empty list, so "nothing left" holds whether the script removed
  // its files or never made the directory.
  if (!fs::exists(dir)) return names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  return names;
}

// The model folder the script is expected to use under XDG_CACHE_HOME.
std::string ModelDir(const std::string& cache) { return cache + "/parlivox/models"; }

// A test's cache folder and a table naming the served model "test-model".
struct Fixture {
  // Members are initialised in declaration order, so `cache` and `table` are built from `root`.
  // Only `root` is created, and the models folder is left for the script to make.
  std::string root = TempDir();
  std::string cache = root + "/cache";
  std::string table = root + "/table";
  std::string model = Bytes(300000);

  Fixture() {
    fs::create_directories(root);
    // A comment line, then a row with the name "test-model" and the SHA-1 of the 300000 served
    // bytes.
    std::ofstream(table) << "# extra rows\ntest-model " << Sha1(model) << "\n";
  }
};

}  // namespace

TEST(DownloadModel, GoodFileIsSavedOnceAndItsPathPrinted) {
  Fixture f;
  // The script asks for "/ggml-<name>.bin". Every other path gets no body.
  HttpServer server([&](const std::string& path) -> std::optional<std::string> {
    if (path == "/ggml-test-model.bin") return f.model;
    return std::nullopt;
  });
  const std::string target = ModelDir(f.cache) + "/ggml-test-model.bin";
  Script script(f.cache, server.Url(""), f.table);

  const ScriptRun first = script.Fetch("test-model");
  EXPECT_EQ(first.exitCode, 0) << first.err;
  EXPECT_EQ(first.out, target + "\n");
  const std::vector<char> saved = ReadFile(target);
  EXPECT_EQ(std::string(saved.begin(), saved.end()), f.model);
  EXPECT_EQ(FilesIn(ModelDir(f.cache)), std::vector<std::string>{"ggml-test-model.bin"});
  // Exactly one request shows the file was fetched once and not retried.
  EXPECT_EQ(server.Requests(), 1);

  // Present with the right checksum: not fetched again.
  const ScriptRun again = script.Fetch("test-model");
  EXPECT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(again.out, target + "\n");
  EXPECT_EQ(server.Requests(), 1);

  // Present with another checksum: fetched again and replaced.
  std::ofstream(target, std::ios::trunc) << "damaged";
  const ScriptRun repaired = script.Fetch("test-model");
  EXPECT_EQ(repaired.exitCode, 0) << repaired.err;
  EXPECT_NE(repaired.err.find("another checksum"), std::string::npos) << repaired.err;
  // The replaced file is back to the full 300000 bytes.
  EXPECT_EQ(fs::file_size(target), f.model.size());
  EXPECT_EQ(server.Requests(), 2);
}

// The script's own table row for the voice-activity model, checked against
// the published model's copy in ../shared when it is there.
TEST(DownloadModel, VoiceActivityModelMatchesTheTable) {
  const std::string published = std::string(PARLIVOX_SOURCE_DIR) + "/../shared/models/ggml-silero-v6.2.0.bin";
  if (!fs::exists(published)) GTEST_SKIP() << "no copy of the published model at " << published;
  const std::vector<char> bytes = ReadFile(published);
  HttpServer server(HttpServer::Files(fs::path(published).parent_path().string()));
  Fixture f;
  // No table is passed, so the name can only resolve through the script's own table.
  const ScriptRun run = Script(f.cache, server.Url("")).Fetch("silero-v6.2.0");
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, ModelDir(f.cache) + "/ggml-silero-v6.2.0.bin\n");
  EXPECT_EQ(ReadFile(ModelDir(f.cache) + "/ggml-silero-v6.2.0.bin"), bytes);
}

TEST(DownloadModel, FailuresLeaveNothingBehind) {
  struct Case {
    const char* what;
    const char* name;
    std::function<void(HttpServer&)> setUp;
    const char* message;  // part of what the script says on its error output
    int exitCode;
  };
  // Download and check failures are expected to exit with 1, and bad names or missing arguments
  // with 2.
  const Case cases[] = {
      {"wrong checksum", "bad-model", nullptr, "has SHA-1", 1},
      {"connection cut midway", "test-model", [](HttpServer& s) { s.SetCutAfter(100000); }, "broke off", 1},
      {"file missing on the server", "absent-model", nullptr, "answered with an error", 1},
      {"unknown name", "no-such-model", nullptr, "unknown model name 'no-such-model'", 2},
      {"no name at all", "", nullptr, "usage:", 2},
      {"a path for a name", "../test-model", nullptr, "'../test-model' is no model name", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    // bad-model is listed with the checksum of other bytes but served the model, so the check
    // fails. absent-model is listed, but its path gets no body.
    std::ofstream(f.table, std::ios::app) << "bad-model " << Sha1("other bytes") << "\nabsent-model "
                                          << Sha1(f.model) << "\n";
    HttpServer server([&](const std::string& path) -> std::optional<std::string> {
      if (path == "/ggml-test-model.bin" || path == "/ggml-bad-model.bin") return f.model;
      return std::nullopt;
    });
    // The connection is cut after 100000 of the 300000 bytes.
    if (c.setUp) c.setUp(server);
    const ScriptRun run = Script(f.cache, server.Url(""), f.table).Fetch(c.name);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(FilesIn(ModelDir(f.cache)), std::vector<std::string>{});
    // Name and usage errors must fail before any request reaches the server.
    if (c.exitCode == 2) {
      EXPECT_EQ(server.Requests(), 0);
    }
  }
}

TEST(DownloadModel, NoServerIsReportedAsNoConnection) {
  Fixture f;
  int port;
  {
    // The server is destroyed at the closing brace, so its port no longer has this listener when
    // the script connects.
    HttpServer gone([](const std::string&) { return std::optional<std::string>(); });
    port = gone.Port();
  }
  const ScriptRun run = Script(f.cache, "http://127.0.0.1:" + std::to_string(port), f.table).Fetch("test-model");
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("no connection to the server"), std::string::npos) << run.err;
  EXPECT_EQ(FilesIn(ModelDir(f.cache)), std::vector<std::string>{});
}

TEST(DownloadModel, InterruptedDownloadLeavesNothingBehind) {
  Fixture f;
  HttpServer server([&](const HttpServer::Request&) -> std::optional<HttpServer::Response> {
    HttpServer::Response response;
    size_t sent = 0;
    // `sent` is captured by value and mutable, so each response counts its own progress in pieces
    // of 1000 bytes. Past the end, substr gives an empty piece.
    response.stream = [&f, sent]() mutable {
      const std::string piece = f.model.substr(std::min(sent, f.model.size()), 1000);
      sent += piece.size();
      return piece;
    };
    // At 2000 bytes a second, the 300000-byte model would take 150 s.
    response.bytesPerSecond = 2000;  // minutes for the whole file
    response.burst = 4000;
    return response;
  });
  const std::string dir = ModelDir(f.cache);
  // The interrupt fires once the first file in the models folder has data, that is, once a partial
  // download is on disk. The error code covers a file that vanishes between the listing and the
  // size check.
  const ScriptRun run = Script(f.cache, server.Url(""), f.table).Fetch("test-model", [&] {
    const std::vector<std::string> files = FilesIn(dir);
    std::error_code ec;
    return !files.empty() && fs::file_size(dir + "/" + files[0], ec) > 0 && !ec;
  });
  // A signal-ended run reports -1, and any exit code the script sets itself also counts as
  // non-zero.
  EXPECT_NE(run.exitCode, 0);
  EXPECT_EQ(FilesIn(dir), std::vector<std::string>{});
}
