// What switching a whisper component on raises, for the activation checks.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"
#include "speech/speech.h"

// The message of the failed activation (empty when it succeeded); a failed
// one must leave the component inactive.
inline std::string ActivationError(speech::TFMXWhisper& w) {
  try {
    w.SetActive(true);
  } catch (const platform::Exception& e) {
    EXPECT_FALSE(w.Active());
    return e.what();
  }
  return "";
}
