/*
 * Checks how received bytes are assembled into lines of text. Bytes enter through
 * serial_line_input_byte(), process_run() lets the driver work on them, and a reader process
 * copies the text of each line event into a shared vector that the tests compare. How often the
 * processes run between bytes decides whether the receive buffer can overflow, so the tests choose
 * between draining after each byte and only after a burst.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/dev/serial-line.h"

namespace {

std::vector<std::string> lines;

PROCESS(reader, "reader");
PROCESS_THREAD(reader, ev, data) {
  PROCESS_BEGIN();
  while (true) {
    PROCESS_WAIT_EVENT();
    if (ev == serial_line_event_message) {
      // data must be a NUL-terminated string. It is copied before the process waits again.
      lines.emplace_back(static_cast<const char*>(data));
    }
  }
  PROCESS_END();
}

class SerialLineTest : public ::testing::Test {
protected:
  // The process system is reset before anything is started on it. The reader joins last, when the
  // driver is ready to post to it.
  void SetUp() override {
    process_init();
    lines.clear();
    serial_line_init();
    process_start(&reader, nullptr);
  }
  static void run_all() {
    while (process_run() > 0) {
    }
  }
  // Bytes as the receive interrupt delivers them; the main loop runs after
  // each one when drain is set, otherwise only at the end.
  static void receive(const std::string& bytes, bool drain) {
    for (char c : bytes) {
      // Where char is signed, 0xff would be -1; the cast hands it over as 255.
      serial_line_input_byte(static_cast<unsigned char>(c));
      if (drain) {
        run_all();
      }
    }
    run_all();
  }
};

struct LineCase {
  const char* name;
  std::string input;
  std::vector<std::string> expected;
};

class SerialLines : public SerialLineTest, public ::testing::WithParamInterface<LineCase> {};

// Both passes use the same driver without a new start, so what the first leaves behind reaches the
// second. Inputs therefore end in a line feed, or expect no line in either pass.
TEST_P(SerialLines, AssemblesLines) {
  for (bool drain : {false, true}) {
    lines.clear();
    receive(GetParam().input, drain);
    EXPECT_EQ(lines, GetParam().expected) << (drain ? "byte by byte" : "in one burst");
  }
}

// The literal "a\xff" "b" is split because b is a hex digit too and would otherwise become part of
// the escape.
INSTANTIATE_TEST_SUITE_P(
    Cases, SerialLines,
    ::testing::Values(
        LineCase{"CarriageReturnDropped", "ab\r\n", {"ab"}},
        LineCase{"LineFeedAloneIsAnEmptyLine", "\n", {""}},
        LineCase{"SeveralLines", "one\ntwo\n\nthree\n", {"one", "two", "", "three"}},
        LineCase{"ByteFfIsKept", std::string("a\xff" "b\n"), {std::string("a\xff" "b")}},
        LineCase{"NoLineWithoutLineFeed", "pending", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Draining after each byte keeps the receive buffer almost empty, so the 127 characters here are
// the limit of the assembled line. "next" shows that the cut ends with the line.
TEST_F(SerialLineTest, LongLineIsTruncatedTo127Characters) {
  std::string long_line;
  for (int i = 0; i < 200; ++i) {
    long_line += static_cast<char>('a' + i % 26);
  }
  receive(long_line + "\nnext\n", true);
  EXPECT_EQ(lines, (std::vector<std::string>{long_line.substr(0, 127), "next"}));
}

TEST_F(SerialLineTest, OverflowDropsTheRestOfTheLineUpToItsEnd) {
  const std::string stored(127, 'x');
  receive(stored + "lost", false); // rxbuf holds 127 bytes: "lost" is dropped
  receive("also lost", false);     // still dropped after the buffer drained
  receive("\nafter\n", false);
  EXPECT_EQ(lines, (std::vector<std::string>{stored, "after"}));
}

// The 127 y's are assembled but still lack their end, as the first line feed was lost. The second
// one ends both the dropping and the line, so "w" never shows up.
TEST_F(SerialLineTest, LineFeedThatDoesNotFitKeepsDropping) {
  for (int i = 0; i < 127; ++i) {
    serial_line_input_byte('y');
  }
  serial_line_input_byte('z');  // overflow
  serial_line_input_byte('\n'); // no room either: dropped, still overflowing
  run_all();
  EXPECT_TRUE(lines.empty());
  receive("w\n", false);        // 'w' belongs to the dropped line
  EXPECT_EQ(lines, (std::vector<std::string>{std::string(127, 'y')}));
}

TEST_F(SerialLineTest, InputByteReportsIgnoredCarriageReturn) {
  EXPECT_EQ(serial_line_input_byte('\r'), 0);
  EXPECT_EQ(serial_line_input_byte('a'), 1);
  EXPECT_EQ(serial_line_input_byte('\n'), 1);
}

// SetUp() resets the process system for each test, so the driver's allocation gets the first free
// number again.
TEST_F(SerialLineTest, EventNumberIsAllocatedAtStart) {
  EXPECT_EQ(serial_line_event_message, PROCESS_EV_FIRST_FREE);
  EXPECT_STREQ(serial_line_process.name, "Serial driver");
}

} // namespace
