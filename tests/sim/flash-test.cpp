/*
 * Checks the simulated serial flash chip in three ways: byte by byte over its bus, through its
 * saved contents and CSV rows, and through firmware on a simulated node. In the chip tests every
 * call carries the time, and a write ends simply because a later call carries a time past its end.
 * Contents change as soon as a write is accepted; only the busy status lasts. peek() and poke() go
 * round the bus, so they work while the chip is busy and leave no trace in the audit. Ranges are
 * half open throughout.
 */
#include "sim/flash.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "board/api/n25xxx.h"
#include "recorder.h"
#include "sim/engine.h"
#include "sim/scenario.h"

namespace sim {
namespace {

using Range = N25q::Range;

// Clocks one command through the chip at time now; returns what came back.
std::vector<uint8_t> command(N25q& f, Time now, std::vector<uint8_t> bytes, size_t read = 0) {
    // Holds one byte for each byte sent and then those read, so the data of a plain read, with its
    // four bytes of command and address, begins at index 4.
    std::vector<uint8_t> out;
    // The whole transfer happens at a single time, so it costs no virtual time and cannot see a
    // write end halfway.
    f.select(true, now);
    for (uint8_t b : bytes) {
        out.push_back(f.exchange(b, now));
    }
    for (size_t i = 0; i < read; ++i) {
        out.push_back(f.exchange(0, now));
    }
    // Raising chip select is what starts a program or an erase; until then the chip has only
    // collected the bytes.
    f.select(false, now);
    return out;
}

// The 24-bit address goes out high byte first: 0x12345 becomes 0x01, 0x23, 0x45 after the command
// byte.
std::vector<uint8_t> with_address(uint8_t cmd, uint32_t address, std::vector<uint8_t> data = {}) {
    data.insert(data.begin(), {cmd, static_cast<uint8_t>(address >> 16), static_cast<uint8_t>(address >> 8),
                               static_cast<uint8_t>(address)});
    return data;
}

// Index 0 is what came back during the command byte, so the register is at index 1. The chip
// counts such reads as polling, so a call here can change the audit's waits.
uint8_t status(N25q& f, Time now) { return command(f, now, {N25XXX_CMD_RDSR}, 1)[1]; }

// Each write needs its own write enable, because the chip drops it when the write ends. Both
// commands are ignored while the chip is busy, so callers must leave enough time since the
// previous write.
void program(N25q& f, Time now, uint32_t address, std::vector<uint8_t> data) {
    command(f, now, {N25XXX_CMD_WREN});
    command(f, now, with_address(N25XXX_CMD_PP, address, data));
}

TEST(N25q, ErasedReadsOnesAndProgramOnlyClearsBits) {
    N25q f;
    EXPECT_EQ(f.peek(0x1234), 0xFF);
    program(f, 0, 0x10, {0xF0, 0x3C});
    EXPECT_EQ(status(f, 1), N25XXX_STATUS_WIP | N25XXX_STATUS_WEL);  // WEL holds until the end
    EXPECT_EQ(status(f, N25q::kPageProgramTime), 0);
    program(f, N25q::kPageProgramTime, 0x10, {0x0F});
    // The new byte is combined with the old one by AND: 0xF0 & 0x0F is 0x00.
    EXPECT_EQ(f.peek(0x10), 0x00);
    EXPECT_EQ(f.peek(0x11), 0x3C);
    const auto r = command(f, seconds(1), with_address(N25XXX_CMD_READ, 0x10), 2);
    EXPECT_EQ(r[4], 0x00);
    EXPECT_EQ(r[5], 0x3C);
    const auto fast = command(f, seconds(1), with_address(N25XXX_CMD_FAST_READ, 0x10, {0}), 2);
    EXPECT_EQ(fast[5], 0x00);  // after the dummy byte
    EXPECT_EQ(fast[6], 0x3C);
    // The leading 0xFF is the byte clocked in while the command went out; the identification is
    // the three after it.
    EXPECT_EQ(command(f, seconds(1), {N25XXX_CMD_RDID}, 3), (std::vector<uint8_t>{0xFF, 0x20, 0xBA, 0x18}));
}

// A read streams on from its address for as long as chip select stays low,
// across subsectors and round the chip's end; begun while a write runs it
// gives 0xFF until the chip is idle, then the bytes at their offsets.
TEST(N25q, ReadStreamsOnAcrossSubsectorsAndTheChipsEnd) {
    N25q f;
    f.poke(0x0FFF, 0x11);
    f.poke(0x1000, 0x22);
    f.poke(N25q::kSize - 1, 0x33);
    f.poke(0, 0x44);
    const auto across = command(f, 0, with_address(N25XXX_CMD_READ, 0x0FFF), 3);
    EXPECT_EQ(std::vector<uint8_t>(across.begin() + 4, across.end()), (std::vector<uint8_t>{0x11, 0x22, 0xFF}));
    const auto wrap = command(f, 0, with_address(N25XXX_CMD_READ, N25q::kSize - 1), 2);
    EXPECT_EQ(std::vector<uint8_t>(wrap.begin() + 4, wrap.end()), (std::vector<uint8_t>{0x33, 0x44}));

    program(f, 0, 0x2000, {0x55, 0x66});
    const Time busy = N25q::kPageProgramTime;
    // The bytes are clocked by hand here because command() gives all of them one time, and this
    // read has to span the end of the program.
    f.select(true, busy - 10);
    for (uint8_t b : with_address(N25XXX_CMD_READ, 0x2000)) {
        f.exchange(b, busy - 10);
    }
    EXPECT_EQ(f.exchange(0, busy - 1), 0xFF);  // offset 0, still busy
    // The position moved on during the busy byte, so this gives the second byte and 0x55 is never
    // seen. The chip is idle at exactly the start plus the program time.
    EXPECT_EQ(f.exchange(0, busy), 0x66);      // offset 1, idle
    EXPECT_EQ(f.exchange(0, busy), 0xFF);      // offset 2, erased
    f.select(false, busy);
}

TEST(N25q, ProgramWrapsWithinItsPageAndKeepsTheLastPageOfData) {
    N25q f;
    program(f, 0, 0x1FE, {1, 2, 3, 4});
    EXPECT_EQ(f.peek(0x1FE), 1);
    EXPECT_EQ(f.peek(0x1FF), 2);
    EXPECT_EQ(f.peek(0x100), 3);  // wrapped to the page's start
    EXPECT_EQ(f.peek(0x101), 4);
    EXPECT_EQ(f.peek(0x200), 0xFF);
    // The wrapped bytes lie at the other end of the page, so one program leaves two ranges, listed
    // by address.
    EXPECT_EQ(f.programmed(), (std::vector<Range>{{0x100, 0x102}, {0x1FE, 0x200}}));

    // 258 bytes from the page's start: the first two are overwritten by the
    // last two, which land at offsets 0 and 1.
    std::vector<uint8_t> data(258, 0xA5);
    data[256] = 0x01;
    data[257] = 0x02;
    program(f, seconds(1), 0x300, data);
    EXPECT_EQ(f.peek(0x300), 0x01);
    EXPECT_EQ(f.peek(0x301), 0x02);
    EXPECT_EQ(f.peek(0x302), 0xA5);
    EXPECT_EQ(f.peek(0x3FF), 0xA5);
    // Only the 256 bytes that reach the page are counted for the second program, not the 258 sent.
    EXPECT_EQ(f.audit().bytes_programmed, 4u + 256u);
    EXPECT_EQ(f.audit().pages_programmed, 2u);
}

TEST(N25q, EachEraseClearsItsUnitAndTakesItsTime) {
    struct Case {
        const char* name;
        std::vector<uint8_t> cmd;
        Range erased;
        Time busy;
        // A pointer to member lets each case name the audit counter that must go up by one.
        uint64_t N25q::Audit::*counter;
    };
    // The address 0x12345 is deliberately not aligned: the chip rounds it down to 0x12000 for a 4
    // KiB subsector and to 0x10000 for a 64 KiB sector.
    const Case cases[] = {
        {"subsector", with_address(N25XXX_CMD_SSE, 0x12345), {0x12000, 0x13000}, N25q::kSubsectorEraseTime,
         &N25q::Audit::subsectors_erased},
        {"sector", with_address(N25XXX_CMD_SE, 0x12345), {0x10000, 0x20000}, N25q::kSectorEraseTime,
         &N25q::Audit::sectors_erased},
        {"bulk", {N25XXX_CMD_BE}, {0, N25q::kSize}, N25q::kBulkEraseTime, &N25q::Audit::bulk_erases},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        N25q f;
        // These are the first and last bytes on both sides of each unit's borders, so an erase
        // that is one byte too long or too short shows up.
        for (uint32_t a : {0u, 0xFFFFu, 0x10000u, 0x11FFFu, 0x12000u, 0x12FFFu, 0x13000u, 0x1FFFFu, 0x20000u,
                           N25q::kSize - 1}) {
            f.poke(a, 0x00);
        }
        command(f, 0, {N25XXX_CMD_WREN});
        command(f, 0, c.cmd);
        for (uint32_t a : {0u, 0xFFFFu, 0x10000u, 0x11FFFu, 0x12000u, 0x12FFFu, 0x13000u, 0x1FFFFu, 0x20000u,
                           N25q::kSize - 1}) {
            const bool inside = a >= c.erased.begin && a < c.erased.end;
            EXPECT_EQ(f.peek(a), inside ? 0xFF : 0x00) << std::hex << a;
        }
        // Write enable is still set one step before the end, and both bits clear together at the
        // end.
        EXPECT_EQ(status(f, c.busy - 1), N25XXX_STATUS_WIP | N25XXX_STATUS_WEL);
        EXPECT_EQ(status(f, c.busy), 0);
        EXPECT_EQ(f.audit().*c.counter, 1u);
        EXPECT_EQ(f.erased(), std::vector<Range>{c.erased});
    }
}

// Commands the chip must not carry out: each case starts from a chip with
// 0x00 at 0x1000 and 0x55 at 0x2000, and nothing may change.
TEST(N25q, IgnoresWritesWithoutEnableWhileBusyOrCutShort) {
    struct Case {
        const char* name;
        std::vector<std::vector<uint8_t>> commands;  // sent at time 1 (a program runs until 1 + 500 us)
        bool start_busy;
    };
    // Both writes would show if carried out: the program would turn 0x55 into 0x00, and the erase
    // would turn 0x00 into 0xFF.
    const auto pp = with_address(N25XXX_CMD_PP, 0x2000, {0x00});
    const auto se = with_address(N25XXX_CMD_SE, 0x1000);
    const Case cases[] = {
        {"program without write enable", {pp}, false},
        {"erase without write enable", {se}, false},
        {"bulk erase without write enable", {{N25XXX_CMD_BE}}, false},
        {"write enable then disable", {{N25XXX_CMD_WREN}, {N25XXX_CMD_WRDI}, pp}, false},
        {"write enable with a trailing byte", {{N25XXX_CMD_WREN, 0}, pp}, false},
        {"erase cut short", {{N25XXX_CMD_WREN}, {N25XXX_CMD_SE, 0x00, 0x10}}, false},
        {"erase with a byte too many", {{N25XXX_CMD_WREN}, with_address(N25XXX_CMD_SE, 0x1000, {0})}, false},
        {"program with no data", {{N25XXX_CMD_WREN}, with_address(N25XXX_CMD_PP, 0x2000)}, false},
        {"commands while a program runs", {{N25XXX_CMD_WREN}, pp, se}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        N25q f;
        f.poke(0x1000, 0x00);
        f.poke(0x2000, 0x55);
        f.poke(0x3000, 0xFF);
        if (c.start_busy) {
            // Begun at time 0, this program is still running at time 1, when the commands of the
            // case arrive.
            program(f, 0, 0x3000, {0x0F});
        }
        for (const auto& cmd : c.commands) {
            command(f, 1, cmd);
        }
        EXPECT_EQ(f.peek(0x1000), 0x00);
        EXPECT_EQ(f.peek(0x2000), 0x55);
        EXPECT_EQ(f.audit().sectors_erased + f.audit().bulk_erases, 0u);
        // The one page counted in the busy case is the program that made the chip busy.
        EXPECT_EQ(f.audit().pages_programmed, c.start_busy ? 1u : 0u);
        if (c.start_busy) {
            EXPECT_EQ(command(f, 2, with_address(N25XXX_CMD_READ, 0x3000), 1)[4], 0xFF);  // read ignored too
            // The byte is already stored although the bus gave 0xFF for it just now.
            EXPECT_EQ(f.peek(0x3000), 0x0F);
        }
    }
}

TEST(N25q, ACommandCutByAResetIsAbandoned) {
    N25q f;
    command(f, 0, {N25XXX_CMD_WREN});
    f.select(true, 0);
    for (uint8_t b : with_address(N25XXX_CMD_PP, 0x40, {0x00})) {
        f.exchange(b, 0);
    }
    // The reset falls after the data but before chip select rises, the last moment at which the
    // program can still be dropped.
    f.reset_interface();
    f.select(false, 1);
    EXPECT_EQ(f.peek(0x40), 0xFF);
    // Only the command is lost: write enable, set before it, survives the reset.
    EXPECT_EQ(status(f, 2), N25XXX_STATUS_WEL);
}

TEST(N25q, AuditMergesWrittenRangesAndFlagsWritesOutsideTheAllowedOnes) {
    N25q f;
    f.set_allowed({{0x10000, 0x10100}, {0x20000, 0x30000}});
    Time t = 0;
    // Steps by the sector erase, the longest operation used here, so the chip is idle again at
    // each new time.
    auto next = [&t] { return t += N25q::kSectorEraseTime; };
    program(f, next(), 0x10000, {1, 2, 3});
    program(f, next(), 0x10003, {4});
    program(f, next(), 0x100FF, {5, 6});  // wraps to 0x10000: still inside
    program(f, next(), 0x10100, {7});     // just past the first range
    command(f, next(), {N25XXX_CMD_WREN});
    command(f, t, with_address(N25XXX_CMD_SE, 0x20000));  // a whole allowed sector
    command(f, next(), {N25XXX_CMD_WREN});
    command(f, t, with_address(N25XXX_CMD_SSE, 0x0F000));  // outside
    // The write at 0x10100 is outside the allowed ranges and yet carried out and recorded, so it
    // joins the byte at 0x100FF in one range.
    EXPECT_EQ(f.programmed(), (std::vector<Range>{{0x10000, 0x10004}, {0x100FF, 0x10101}}));
    EXPECT_EQ(f.erased(), (std::vector<Range>{{0x0F000, 0x10000}, {0x20000, 0x30000}}));
    // 3 + 1 + 2 + 1 bytes; the wrapped byte counts again although its address was written before.
    EXPECT_EQ(f.audit().bytes_programmed, 7u);
    EXPECT_EQ(f.audit().pages_programmed, 4u);
    ASSERT_EQ(f.audit().violations, 2u);
    ASSERT_EQ(f.violations().size(), 2u);
    EXPECT_EQ(f.violations()[0].op, N25q::Op::PageProgram);
    EXPECT_EQ(f.violations()[0].range, (Range{0x10100, 0x10101}));
    EXPECT_EQ(f.violations()[1].op, N25q::Op::SubsectorErase);
    EXPECT_EQ(f.violations()[1].at, t);
}

TEST(N25q, MeasuresTheLongestStatusPollingWait) {
    N25q f;
    // A program polled from 10 us after its start until it is seen done.
    program(f, 0, 0, {0});
    // The condition does the polling, at 10 us, 110 us and so on up to 510 us.
    for (Time t = us(10); status(f, t) & N25XXX_STATUS_WIP; t += us(100)) {
    }
    EXPECT_EQ(f.audit().longest_poll, us(500));  // seen busy at 10 us, done at 510 us
    EXPECT_EQ(f.audit().longest_poll_op, N25q::Op::PageProgram);
    // An erase nobody polls while it runs costs the firmware no wait.
    command(f, ms(1), {N25XXX_CMD_WREN});
    command(f, ms(1), with_address(N25XXX_CMD_SE, 0));
    // The first look comes after the erase has ended, so there is no busy answer to start a wait.
    EXPECT_EQ(status(f, seconds(2)), 0);
    EXPECT_EQ(f.audit().longest_poll, us(500));
    // A polled erase is the longest wait, and adds to the total.
    command(f, seconds(3), {N25XXX_CMD_WREN});
    command(f, seconds(3), with_address(N25XXX_CMD_SE, 0));
    Time t = seconds(3);
    while (status(f, t) & N25XXX_STATUS_WIP) {
        t += ms(1);
    }
    // The polls begin with the erase and their 1 ms steps meet its end exactly, so the measured
    // wait equals the erase time.
    EXPECT_EQ(f.audit().longest_poll, N25q::kSectorEraseTime);
    EXPECT_EQ(f.audit().longest_poll_op, N25q::Op::SectorErase);
    EXPECT_EQ(f.audit().longest_poll_end, t);
    EXPECT_EQ(f.audit().total_poll, us(500) + N25q::kSectorEraseTime);
}

TEST(Flash, SavesAndLoadsItsContents) {
    const std::string path = ::testing::TempDir() + "/flash-test.bin";
    {
        Flash f;
        f.poke(0, 0xAB);
        f.poke(Flash::kSize - 1, 0x12);
        f.save(path);
    }
    Flash g;
    ASSERT_TRUE(g.load(path));
    EXPECT_EQ(g.peek(0), 0xAB);
    EXPECT_EQ(g.peek(Flash::kSize - 1), 0x12);
    EXPECT_EQ(g.peek(1), 0xFF);
    // A missing file is reported by the return value.
    EXPECT_FALSE(g.load(path + ".absent"));
    std::remove(path.c_str());
}

TEST(Flash, CsvRowNamesTheLongestWaitAndTheRangesWritten) {
    Flash f;
    program(f, 0, 0x1062F, {0xFE});
    program(f, seconds(1), 0x1162F, {0xFF, 0xD3});
    EXPECT_EQ(Flash::csv_header().substr(0, 5), "node,");
    // After the name come 3 bytes in 2 pages, then three erase counts. The wait's operation and
    // end stay empty because nothing was polled. The 0xFF in the second program changes no bit but
    // still counts as written.
    EXPECT_EQ(f.csv_row("m3-7"), "m3-7,3,2,0,0,0,0.000,,,0.000,0,0x1062f-0x10630 0x1162f-0x11631\n");
    command(f, seconds(2), {N25XXX_CMD_WREN});
    command(f, seconds(2), with_address(N25XXX_CMD_SE, 0x10000));
    status(f, seconds(2));
    // The wait runs until the firmware sees the chip idle, so these two looks a second apart make
    // it 1000 ms, longer than the erase itself.
    status(f, seconds(3));
    EXPECT_EQ(f.csv_row("m3-7"),
              "m3-7,3,2,0,1,0,1000.000,sector erase,3.000000,1000.000,0,0x1062f-0x10630 0x1162f-0x11631\n");
}

// The firmware's store access on a simulated node: the status polling sees
// each operation busy for its datasheet time, in virtual time.
class XmemOnANode : public ::testing::Test {
protected:
    // add() runs while the members are still being initialized and uses only the engine, which is
    // declared before node and so already built. The recorder joins before any run and misses no
    // output.
    XmemOnANode() : node(add()) { engine.add_observer(&rec); }
    Node& add() {
        NodeConfig c;
        c.image = std::string(RPL_TEST_IMAGE_DIR) + "/xmem-test.so";
        c.id = 3;
        return engine.add_node(c);
    }
    // Sends a console line at the engine's next second and returns the time
    // from sending until the answer starting with prefix.
    Time command(const std::string& line, const std::string& prefix) {
        // Moves to the next whole second, strictly later than now: from 2 s it gives 3 s.
        const Time sent = (engine.now() / seconds(1) + 1) * seconds(1);
        EXPECT_TRUE(engine.run_until(sent));
        node.inject_console(line + "\n");
        // Runs the full 3 s even when the answer comes early, so every call leaves the engine at
        // sent plus 3 s.
        EXPECT_TRUE(engine.run_until(sent + seconds(3)));
        for (const test::Line& l : rec.lines) {
            // The recorder keeps the lines of earlier commands, so the time check stops an old
            // answer with the same prefix from being taken.
            if (l.at > sent && l.text.starts_with(prefix)) {
                return l.at - sent;
            }
        }
        ADD_FAILURE() << "no answer to " << line;
        return 0;
    }
    test::Recorder rec;
    Engine engine;
    Node& node;
};

TEST_F(XmemOnANode, EraseAndProgramTakeTheChipsTimes) {
    ASSERT_TRUE(engine.run_until(seconds(2)));
    ASSERT_NE(rec.find_line("m3-3", "xmem-test id=3"), nullptr);
    // The last byte of the area to be erased, cleared so that the erase has something visible to
    // undo.
    node.flash().poke(0x1FFFF, 0x00);

    // Two sector erases: the answer comes after both, the watchdog is fed.
    const Time erase = command("erase 20000 0", "erase 131072");
    EXPECT_GE(erase, 2 * N25q::kSectorEraseTime);
    EXPECT_LT(erase, 2 * N25q::kSectorEraseTime + ms(20));
    EXPECT_EQ(node.flash().peek(0x1FFFF), 0xFF);
    EXPECT_EQ(node.flash().audit().sectors_erased, 2u);
    // The audit measures each operation by itself, so the longest wait is one sector's time
    // although the answer took two.
    EXPECT_GE(node.flash().audit().longest_poll, N25q::kSectorEraseTime - ms(1));
    EXPECT_LE(node.flash().audit().longest_poll, N25q::kSectorEraseTime + ms(1));
    EXPECT_EQ(node.flash().audit().longest_poll_op, N25q::Op::SectorErase);

    // A record across a page boundary: two programs, stored inverted.
    const Time write = command("write 100fd 1ef0f100000100", "write 7");
    EXPECT_GE(write, 2 * N25q::kPageProgramTime);
    EXPECT_EQ(node.flash().audit().pages_programmed, 2u);
    EXPECT_EQ(node.flash().programmed(), (std::vector<Range>{{0x100FD, 0x10104}}));
    // The first byte, 0x1E, is stored as its complement.
    EXPECT_EQ(node.flash().peek(0x100FD), 0xE1);
    command("read 100fd 8", "read 8");
    // The eighth byte was never written; its erased 0xFF is inverted on reading and comes out as
    // 00.
    EXPECT_NE(rec.find_line("m3-3", "read 8 1ef0f10000010000"), nullptr);
    // A misaligned erase is refused and erases nothing.
    command("erase 10000 1000", "erase ");
    EXPECT_NE(rec.find_line("m3-3", "erase -1"), nullptr);
    // Still the two sectors from the first command.
    EXPECT_EQ(node.flash().audit().sectors_erased, 2u);
    EXPECT_EQ(node.resets(), 0u);
}

TEST(ScenarioRun, FlashCsvHoldsEachNodesAudit) {
    const auto dir = std::filesystem::path(::testing::TempDir()) / ("sim-flash-csv-" + std::to_string(getpid()));
    const std::string text = R"(
duration = 4
[[node]]
image = ")" + std::string(RPL_TEST_IMAGE_DIR) + R"(/xmem-test.so"
id = 1
[[node]]
image = ")" + std::string(RPL_TEST_IMAGE_DIR) + R"(/xmem-test.so"
id = 2
[[action]]
at = 2
node = 2
type = "console"
text = "erase 10000 20000\nwrite 2062f 01\n"
)";
    const RunSummary s = run_scenario(parse_scenario(text, "/", "/"), dir.string());
    ASSERT_TRUE(s.result) << s.result.error;
    std::ifstream in(dir / "flash.csv");
    std::stringstream csv;
    csv << in.rdbuf();
    std::string header, one, two;
    std::getline(csv, header);
    std::getline(csv, one);
    std::getline(csv, two);
    // getline() strips the newline that the header and the rows end with.
    EXPECT_EQ(header + "\n", Flash::csv_header());
    // A node that never touched its flash still gets a row, with zeros and an empty list of
    // ranges.
    EXPECT_EQ(one, "m3-1,0,0,0,0,0,0.000,,,0.000,0,");
    // One byte in one page and one sector erase. The wait is matched only up to the point because
    // its fraction depends on when the firmware polls.
    EXPECT_TRUE(two.starts_with("m3-2,1,1,0,1,0,700.")) << two;
    // The erase starts just after 2 s and takes 0.7 s, so its wait ends within the same second.
    EXPECT_NE(two.find(",sector erase,2."), std::string::npos) << two;
    EXPECT_TRUE(two.ends_with(",0,0x2062f-0x20630")) << two;
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace sim
