#include "common/local_clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "child_process.h"
#include "platform/fs.h"
#include "test_support.h"

namespace tarn {
namespace {

using testing::days_from_civil;

// The instant a "%Y-%m-%dT%H:%M:%S+HH:MM" text names, or nullopt when it has another shape.
std::optional<int64_t> instant_of(const std::string& text) {
  static const std::regex kShape(
      R"((\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)([+-])(\d\d):(\d\d))");
  std::smatch m;
  if (!std::regex_match(text, m, kShape)) return std::nullopt;
  auto n = [&](int i) { return std::stoll(m[i].str()); };
  int64_t local = days_from_civil(n(1), n(2), n(3)) * 86400 + n(4) * 3600 + n(5) * 60 + n(6);
  int64_t offset = (n(8) * 3600 + n(9) * 60) * (m[7].str() == "-" ? -1 : 1);
  return local - offset;
}

TEST(LocalClock, DateTimeTextNamesTheSameInstantWithTheLocalOffset) {
  for (int64_t epoch :
       {int64_t{1740821400}, int64_t{1751378602}, int64_t{86400 * 365}, now_secs()}) {
    std::string text = local_datetime_text(epoch);
    EXPECT_EQ(instant_of(text), epoch) << text;
  }
}

// Some calendars stop at 1970 or at the limits of their year field; the text must then still fit
// an alarm's header.
TEST(LocalClock, InstantsOutsideSomeCalendarsStillGiveAHeaderSafeText) {
  for (int64_t epoch : {INT64_MAX, INT64_MIN, int64_t{0}, int64_t{-31536000}}) {
    std::string text = local_datetime_text(epoch);
    EXPECT_TRUE(text == "@" + std::to_string(epoch) || instant_of(text) == epoch) << text;
    EXPECT_EQ(text.find_first_of(");"), std::string::npos) << text;
  }
}

TEST(LocalClock, NowAgreesWithTheSystemClock) {
  auto before = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  int64_t now = now_secs();
  std::string nanos = now_nanos_text();
  auto after = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
  ASSERT_TRUE(std::regex_match(nanos, std::regex("[0-9]{19,}"))) << nanos;
  EXPECT_GE(std::stoll(nanos) / 1000000000, before);
  EXPECT_EQ(now_nanos_text_or_zero().size(), nanos.size());
}

constexpr char kClockVariable[] = "TARN_TEST_LOCAL_CLOCK";  // output file

// Runs in a child process with a chosen TZ: writes three lines, the local date-times of
// 2025-07-01T14:03:22Z and 2025-01-01T12:00:00Z and a start stamp.
TEST(ChildHelper, LocalClock) {
  TARN_HELPER_ARGUMENT(out, kClockVariable);
  ASSERT_TRUE(os::write_file(os::utf8_path(*out), local_datetime_text(1751378602) + "\n" +
                                                      local_datetime_text(1735732800) + "\n" +
                                                      started_stamp()));
}

TEST(LocalClock, ZonesGiveTheirOffsetsAndOnlyPacificOffsetsGetPacificLabels) {
  struct Case {
    const char* tz;
    const char* summer;
    const char* winter;
    const char* labels;  // the stamp's label must match
  };
  std::vector<Case> cases = {
      // POSIX-style zone texts: both glibc and the Windows C runtime read these from TZ.
      {"PST8PDT", "2025-07-01T07:03:22-07:00", "2025-01-01T04:00:00-08:00", "PST|PDT"},
      {"IST-5:30", "2025-07-01T19:33:22+05:30", "2025-01-01T17:30:00+05:30", "PT"},
      {"NST3:30NDT", "2025-07-01T11:33:22-02:30", "2025-01-01T08:30:00-03:30", "PT"},
      {"UTC0", "2025-07-01T14:03:22+00:00", "2025-01-01T12:00:00+00:00", "PT"},
  };
  testing::ScopedTempDir temp;
  for (const Case& c : cases) {
    os::Path out = temp.path() / ("zone-" + std::to_string(&c - cases.data()));
    auto status = testing::run_helper_test("ChildHelper.LocalClock",
                                           {{"TZ", c.tz}, {kClockVariable, os::path_text(out)}});
    ASSERT_TRUE(status && *status == 0) << c.tz;
    std::string text = testing::read_text(out);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, std::regex(R"(([^\n]*)\n([^\n]*)\n(.*))"))) << text;
    if (m[1].str() != c.summer && m[1].str() == local_datetime_text(1751378602)) {
      GTEST_SKIP() << "this platform ignores TZ names; zones cannot be chosen per process";
    }
    EXPECT_EQ(m[1].str(), c.summer) << c.tz;
    EXPECT_EQ(m[2].str(), c.winter) << c.tz;
    EXPECT_TRUE(std::regex_match(
        m[3].str(),
        std::regex(std::string(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d ()") + c.labels + ")")))
        << c.tz << ": " << m[3].str();
  }
}

}  // namespace
}  // namespace tarn
