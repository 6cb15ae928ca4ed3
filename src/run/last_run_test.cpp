#include "run/last_run.h"

#include <gtest/gtest.h>

#include <string>

namespace republish {
namespace {

TEST(LastRunTest, RecordsAndBack) {
  for (const LastRun& run :
       {LastRun{}, LastRun{true, "build_20270104.log"}, LastRun{true, "stale/build_20270104.log"},
        LastRun{true, "retry/build_20270104.log"}}) {
    LastRun back{true, "x"};
    ASSERT_TRUE(parseLastRun(formatLastRun(run), &back)) << formatLastRun(run);
    EXPECT_EQ(back, run);
  }
}

// A record that was torn, edited or planted names no other file: a path
// that leads elsewhere, or is not a day's log, is no record.
TEST(LastRunTest, RefusesWhatIsNotARecord) {
  for (const char* text :
       {"", "none", "none\n\n", "log \n", "log build_20270104.log", "log build_2027010.log\n",
        "log build_202701045.log\n", "log build_2027010x.log\n", "log ../build_20270104.log\n",
        "log /var/lib/republish/build_20270104.log\n", "log stale//build_20270104.log\n",
        "log other/build_20270104.log\n", "log stale/../build_20270104.log\n",
        "log retry/stale/build_20270104.log\n", "log build_20270104.log\nlog x\n",
        "log build_20270104.log \n", "LOG build_20270104.log\n", "log\tbuild_20270104.log\n"}) {
    SCOPED_TRACE(text);
    LastRun run;
    EXPECT_FALSE(parseLastRun(text, &run));
  }
  LastRun run;
  EXPECT_FALSE(parseLastRun(std::string_view("log build_20270104.log\0\n", 24), &run));
}

}  // namespace
}  // namespace republish
