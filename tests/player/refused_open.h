// For tests of the program's formats and schemes: a player asked to open an
// address it must refuse.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"
#include "player/player.h"

namespace player_test {

// Opens `url` (as `inputFormat` when one is given) in a fresh player and
// expects the open to fail with an error that contains `logged`, the player
// not playing afterwards.
inline void ExpectOpenRefused(const std::string& url, const std::string& inputFormat, const std::string& logged) {
  player::TAVPlayer p;
  if (!inputFormat.empty()) p.SetInputFormat(inputFormat);
  try {
    p.OpenMovie(url, false, true);
    ADD_FAILURE() << "the player opened it";
  } catch (const platform::Exception& e) {
    EXPECT_NE(std::string(e.what()).find(logged), std::string::npos) << e.what();
  }
  EXPECT_FALSE(p.Playing());
}

}  // namespace player_test
