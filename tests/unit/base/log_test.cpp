/*
 * Checks the line builders as plain functions, against tables of inputs and exact outputs, and the
 * writers by what reaches standard error. The tables use fixed times made by At, so no clock has a
 * say in them. The thread test points descriptor 2 at a file, joins its writers and reads the file
 * back before the capture ends. The last test lets a child process end and matches its status and
 * output.
 */
#include "base/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tolvex {
namespace {

// std::tm counts years from 1900 and months from 0, so At(2024, 3, 7, ...) stores 124 and 2. The
// weekday and day of the year stay zero and do not fit the date.
std::tm At(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

TEST(LogLine, PrefixAndLineEnd) {
  struct Case {
    std::tm time;
    std::string message;
    std::string line;
  };
  // A line end is added only when the message lacks one: "" and "\n" give the same line, while
  // "two\n\n" keeps both of its own. The year is padded to four digits, so 987 becomes 0987.
  const Case cases[] = {
      {At(2024, 3, 7, 9, 5, 1), "Listening on :443...", "2024/03/07 09:05:01 Listening on :443...\n"},
      {At(1999, 12, 31, 23, 59, 59), "ends with one\n", "1999/12/31 23:59:59 ends with one\n"},
      {At(2024, 1, 1, 0, 0, 0), "", "2024/01/01 00:00:00 \n"},
      {At(2024, 1, 1, 0, 0, 0), "\n", "2024/01/01 00:00:00 \n"},
      {At(2024, 1, 1, 0, 0, 0), "two\n\n", "2024/01/01 00:00:00 two\n\n"},
      {At(2024, 1, 1, 0, 0, 0), "inner\nline", "2024/01/01 00:00:00 inner\nline\n"},
      {At(987, 6, 5, 4, 3, 2), "x", "0987/06/05 04:03:02 x\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(LogLine(c.time, c.message), c.line) << c.message;
}

TEST(JsonLogLine, UtcTimeAndTheMessageAsOneJsonString) {
  struct Case {
    std::string message;
    std::string line;
  };
  // One final newline is dropped, inner ones are escaped. Bad UTF-8 is replaced byte by byte: the
  // surrogate \xed\xa0\x80 gives three U+FFFD, the cut-off \xe2\x82 two. The literals break after
  // \xbc because the c of "cher" would otherwise count as another hex digit.
  const Case cases[] = {
      {"Listening on :443...", R"({"time":"2024-03-07T09:05:01Z","message":"Listening on :443..."})"},
      {"ends with one\n", R"({"time":"2024-03-07T09:05:01Z","message":"ends with one"})"},
      {"inner\nline \"q\" \\ \x01\x7f", R"({"time":"2024-03-07T09:05:01Z","message":"inner\nline \"q\" \\ \u0001\u007f"})"},
      // UTF-8 stays; a stray byte, an overlong form and a surrogate become U+FFFD.
      {"b\xc3\xbc" "cher \xe2\x82\xac", "{\"time\":\"2024-03-07T09:05:01Z\",\"message\":\"b\xc3\xbc" "cher \xe2\x82\xac\"}"},
      {"\xff \xc0\xaf \xed\xa0\x80 \xe2\x82",
       R"({"time":"2024-03-07T09:05:01Z","message":"\ufffd \ufffd\ufffd \ufffd\ufffd\ufffd \ufffd\ufffd"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(JsonLogLine(At(2024, 3, 7, 9, 5, 1), c.message), c.line + "\n") << c.message;
}

TEST(FormatMessage, SubstitutesTextInOrder) {
  struct Case {
    std::string format;
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {"Listening on %s...", {":443"}, "Listening on :443..."},
      {"%s: couldn't connect to upstream '%s': %s",
       {"127.0.0.1:5", "up:80", "connect: refused"},
       "127.0.0.1:5: couldn't connect to upstream 'up:80': connect: refused"},
      {"no placeholder", {"x"}, "no placeholder"},
      {"%s and %s", {"one"}, "one and %s"},  // a missing argument leaves the placeholder
      {"%s", {"%s%d"}, "%s%d"},              // arguments are text, never formats
      {"100%d %s%", {"a"}, "100%d a%"},      // only %s is a placeholder
      {"%s%s", {"", ""}, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string_view> views(c.args.begin(), c.args.end());
    std::string out;
    // The braced argument list has its length fixed at compile time, hence one branch per count. A
    // row with no arguments or more than three needs a new branch, or out stays empty.
    switch (views.size()) {
      case 1:
        out = FormatMessage(c.format, {views[0]});
        break;
      case 2:
        out = FormatMessage(c.format, {views[0], views[1]});
        break;
      case 3:
        out = FormatMessage(c.format, {views[0], views[1], views[2]});
        break;
    }
    EXPECT_EQ(out, c.out) << c.format;
  }
}

// Standard error pointed at a file for the life of the object.
class CapturedStderr {
 public:
  CapturedStderr() : path_(testing::TempDir() + "log_test_stderr") {
    std::fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    // O_TRUNC drops what an earlier run left behind, and O_APPEND puts each write at the current
    // end of the file.
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    dup2(fd, STDERR_FILENO);
    close(fd);
  }
  ~CapturedStderr() {
    // Standard error must be back on its old target before saved_, the only handle to it, is
    // closed.
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    std::remove(path_.c_str());
  }
  std::vector<std::string> Lines() const {
    std::ifstream in(path_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  std::string path_;
  int saved_ = -1;
};

// "YYYY/MM/DD HH:MM:SS " at the start of line.
bool HasTimePrefix(const std::string& line) {
  // A d stands for any digit, other characters for themselves. The shape is 20 characters long,
  // the 20 the thread test uses as its offset.
  const std::string shape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    bool ok = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0 : line[i] == shape[i];
    if (!ok) return false;
  }
  return true;
}

TEST(Log, LinesFromManyThreadsStayWhole) {
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  const std::string payload(3000, 'x');  // long enough that an unlocked write could interleave
  std::vector<std::string> lines;
  {
    CapturedStderr captured;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i)
          Log(FormatMessage("thread %s line %s %s", {std::to_string(t), std::to_string(i), payload}));
      });
    }
    for (auto& th : threads) th.join();
    // Read after the joins, so that every line is written, and inside the scope, because the
    // destructor removes the file.
    lines = captured.Lines();
  }
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  for (const std::string& line : lines) {
    // Also guards the substr below, whose length would wrap around on a line shorter than prefix
    // and payload.
    ASSERT_GT(line.size(), 20 + payload.size());
    ASSERT_TRUE(HasTimePrefix(line)) << line.substr(0, 40);
    std::string middle = line.substr(20, line.size() - 20 - payload.size());
    ASSERT_EQ(middle.rfind("thread ", 0), 0u) << middle;
    ASSERT_EQ(line.substr(line.size() - payload.size()), payload);
  }
}

TEST(LogDeathTest, FatalWritesTheLineAndEndsWithStatusOne) {
  // The statement runs in a child process, so Fatal ends that one and not the test program. The
  // pattern holds a real line break before its $.
  EXPECT_EXIT(
      Fatal("Listen(':1'): bind: Permission denied"), testing::ExitedWithCode(1),
      R"(^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Listen\(':1'\): bind: Permission denied
$)");
}

}  // namespace
}  // namespace tolvex
