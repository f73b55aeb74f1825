/*
 * Pins the accepted range of the idle timeout, 1 to 3600000, and the 15000 returned for null,
 * unparsable or out-of-range text.
 */
#include <gtest/gtest.h>

#include "work/idle_timeout.h"

namespace quillfen {
namespace {

struct Case {
  const char* text;
  long expected;
};

TEST(IdleTimeoutTest, ParsesTheSettingOrFallsBackToTheDefault) {
  const Case cases[] = {
      {nullptr, 15000},
      {"", 15000},
      {"0", 15000},
      {"-5", 15000},
      {"abc", 15000},
      {"3600001", 15000},
      {"99999999999999999999", 15000},
      {"1", 1},
      {"3600000", 3600000},
      {"250ms", 250},
      {"  42", 42},
      {"+7", 7},
  };
  for (const Case& c : cases) {
    // Streaming a null char pointer is undefined, hence the substitute.
    EXPECT_EQ(parseIdleTimeoutMs(c.text), c.expected) << (c.text ? c.text : "(null)");
  }
}

}  // namespace
}  // namespace quillfen
