/*
 * Checks the text and the drawing rules of the update console. The format tests compare whole
 * lines built from given numbers. The drawing test points the console first at a pipe, then at a
 * pseudo-terminal, and reads the other end to see exactly which bytes each call produced. The last
 * test lays out a small tree in the manner of /proc and sums what child processes have written.
 * The console keeps its state between calls, so the order of the drawing calls matters.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "common/update_console.h"
#include "common/update_log.h"
#include "test_files.h"

namespace {

std::string Format(const char *pszPhase, int iRate, uint64_t ulDone, uint64_t ulTotal, uint64_t ulMs)
{
    char szOut[160] = {0};
    size_t uiLen = UPDATE_ConsoleFormat(szOut, sizeof(szOut), pszPhase, iRate, ulDone, ulTotal, ulMs);
    EXPECT_EQ(uiLen, strlen(szOut));
    return szOut;
}

TEST(ConsoleFormat, ShowsWhatIsKnown)
{
    const uint64_t MiB = 1024 * 1024;
    // Percentages are cut, not rounded: 0.5 of 11 MiB is 4.5% and shows as 4%. Speed is bytes over
    // time: 12 MiB in 4000 ms gives 3.0 MiB/s. A rate of -1 leaves the bracket blank.
    struct {
        const char *pszPhase;
        int iRate;
        uint64_t ulDone, ulTotal, ulMs;
        const char *pszLine;
    } astCases[] = {
        {"check", 20, 0, 0, 5000, "[ 20%] check"},
        {"download", -1, 0, 0, 0, "[   ] download"},
        {"download", 0, 3 * MiB, 0, 2000, "[  0%] download 3.0 MiB 1.5 MiB/s"},
        {"writing program", 60, 12 * MiB, 48 * MiB, 4000, "[ 60%] writing program 12.0/48.0 MiB 25% 3.0 MiB/s"},
        /* No speed before half a second: the first figure would be noise. */
        {"writing kernel", 0, MiB / 2, 11 * MiB, 100, "[  0%] writing kernel 0.5/11.0 MiB 4%"},
        {"writing web", 70, 0, 4 * MiB, 1000, "[ 70%] writing web 0.0/4.0 MiB 0% 0.0 MiB/s"},
        {"writing web", 70, 4 * MiB, 4 * MiB, 1000, "[ 70%] writing web 4.0/4.0 MiB 100% 4.0 MiB/s"},
    };
    for (const auto &c : astCases) {
        EXPECT_EQ(Format(c.pszPhase, c.iRate, c.ulDone, c.ulTotal, c.ulMs), c.pszLine) << c.pszPhase;
    }
}

TEST(ConsoleFormat, StaysInsideASmallBuffer)
{
    char szOut[12];
    // The result is the length that fitted, 11 characters plus the NUL in 12 bytes, not the length
    // the full line would have had.
    size_t uiLen = UPDATE_ConsoleFormat(szOut, sizeof(szOut), "writing program", 60, 1 << 20, 1 << 24, 9000);
    EXPECT_EQ(uiLen, sizeof(szOut) - 1);
    EXPECT_EQ(std::string(szOut), "[ 60%] writ");
}

/* Everything the console wrote to the other end of iFd so far. */
std::string Drain(int iFd)
{
    std::string strOut;
    char acBuf[512];
    for (;;) {
        // The descriptor must be non-blocking: an empty pipe then gives -1 and ends the loop,
        // where a blocking read would hang the test.
        ssize_t iGot = read(iFd, acBuf, sizeof(acBuf));
        if (iGot <= 0) {
            return strOut;
        }
        strOut.append(acBuf, static_cast<size_t>(iGot));
    }
}

TEST(Console, DrawsOnATerminalOnly)
{
    int aiPipe[2];
    ASSERT_EQ(pipe2(aiPipe, O_NONBLOCK), 0);
    UPDATE_ConsoleInit(aiPipe[1]);
    UPDATE_ConsolePhase("download", 0, false);
    UPDATE_ConsoleRate(40);
    UPDATE_ConsoleBytes(1 << 20, 1 << 22);
    UPDATE_ConsoleTick();
    UPDATE_ConsoleBreak();
    UPDATE_ConsoleStop();
    EXPECT_EQ(Drain(aiPipe[0]), "");
    close(aiPipe[0]);
    close(aiPipe[1]);

    int iMaster = -1;
    int iSlave = -1;
    ASSERT_EQ(openpty(&iMaster, &iSlave, nullptr, nullptr, nullptr), 0);
    struct termios stRaw;
    ASSERT_EQ(tcgetattr(iSlave, &stRaw), 0);
    cfmakeraw(&stRaw);  /* the bytes as written: no "\n" to "\r\n" */
    ASSERT_EQ(tcsetattr(iSlave, TCSANOW, &stRaw), 0);
    ASSERT_EQ(fcntl(iMaster, F_SETFL, O_NONBLOCK), 0);

    UPDATE_ConsoleInit(iSlave);
    UPDATE_ConsoleRate(60);
    EXPECT_EQ(Drain(iMaster), "") << "nothing before a phase";
    // The rate of 60 set before the phase was kept and appears in its first line. 1 << 21 bytes is
    // the 2.0 MiB total.
    UPDATE_ConsolePhase("writing program", 1 << 21, false);
    EXPECT_EQ(Drain(iMaster), "\r[ 60%] writing program 0.0/2.0 MiB 0%");
    UPDATE_ConsoleRate(65);
    /* The shorter line covers what is left of the longer one. */
    UPDATE_ConsolePhase("check", 0, false);
    // The old line has 37 characters and the new one 12, so 25 blanks follow to wipe the rest.
    EXPECT_EQ(Drain(iMaster), "\r[ 65%] writing program 0.0/2.0 MiB 0%\r[ 65%] check                         ");
    UPDATE_ConsoleBreak();
    UPDATE_ConsoleBreak();
    EXPECT_EQ(Drain(iMaster), "\n") << "one line end, only after a shown line";
    UPDATE_ConsoleStop();
    UPDATE_ConsolePhase("hand-over", 0, false);
    UPDATE_ConsoleRate(20);
    UPDATE_ConsoleTick();
    EXPECT_EQ(Drain(iMaster), "") << "nothing after the stop";
    // Replaces the descriptor before it is closed, as its number may be reused by a later open.
    UPDATE_ConsoleInit(-1);
    close(iMaster);
    close(iSlave);
}

TEST(Console, ChildBytesSumTheChildrenOfEveryThread)
{
    ScratchDir stProc("console");
    ASSERT_FALSE(stProc.Dir().empty());
    auto Write = [&](const std::string &strPath, const std::string &strText) {
        std::filesystem::create_directories(std::filesystem::path(stProc.Path(strPath)).parent_path());
        std::ofstream(stProc.Path(strPath)) << strText;
    };
    // Only wchar counts: 1000 from 201 and 24 from 202 make 1024. Process 201 has no comm file and
    // still counts; adding 204 would give 5024.
    Write("100/task/100/children", "201 202 ");
    Write("201/io", "rchar: 5000\nwchar: 1000\nsyscr: 3\n");
    Write("202/io", "wchar: 24\n");
    Write("202/comm", "nandwrite\n");
    /* The eraser applet's own progress text is not the phase's bytes. */
    Write("100/task/101/children", "203 204");
    Write("204/io", "wchar: 4000\n");
    Write("204/comm", "busybox\n");
    /* 203 ended between the two reads: counts nothing. */
    EXPECT_EQ(UPDATE_ConsoleChildBytes(stProc.Dir().c_str(), 100), 1024u);
    EXPECT_EQ(UPDATE_ConsoleChildBytes(stProc.Dir().c_str(), 999), 0u);
}

}  // namespace
