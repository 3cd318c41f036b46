// Helpers shared by the tests: where the generated test data is, and waiting
// on the UI thread while serving the calls that workers marshal to it.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace testing_support {

std::string TestDataPath(const std::string& name);  // a file of the generated test data
std::string ModelPath();                           // the tiny random whisper model
std::vector<float> SpeechSamples();                // synthetic speech, 16 kHz mono floats
std::vector<char> ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::vector<char>& bytes);
std::string TempDir();  // a fresh directory for one test
// Writes the synthetic speech, `repeats` times over, as a 16 kHz mono WAV.
std::string MakeSpeechWav(const std::string& path, int repeats = 1);

// Serves UI events and marshalled calls until `done` holds or `timeout` passes.
bool PumpUntil(const std::function<bool()>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(30));
void PumpFor(std::chrono::milliseconds duration);

// Threads of this process, or only those that named themselves `name`.
int ThreadCount(const std::string& name = std::string());

// True when `text` is valid UTF-8.
bool IsValidUtf8(const std::string& text);

// `text` as one word of a shell command line.
std::string ShellQuote(const std::string& text);
// Runs `command` through the shell and returns what it wrote to its standard
// output; throws std::runtime_error naming the command when it fails.
std::string CommandOutput(const std::string& command);

}  // namespace testing_support
