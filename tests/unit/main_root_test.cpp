/*
 * Checks that the update entry point turns away a caller who is not root before it starts any
 * command, while the help and version screens and a missing argument are answered as usual. A test
 * first swaps the effective-uid reader through EuidGuard, then captures standard output and runs a
 * command line through Main. The return value, the captured text and the calls noted by a
 * RecordingRunner are the evidence. The last test asks UPDATE_RefuseNotRoot directly, with uid 0.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flash/partition_map.h"
#include "main/update_main.h"
#include "recording_runner.h"

namespace {

// The same number is spelled out in kRefusal, so the two must change together.
uid_t Nobody(void)
{
    return 65534;
}

uid_t Root(void)
{
    return 0;
}

/* Poses as a user for the object's lifetime. */
struct EuidGuard {
    // The setter hands back the reader it replaces; keeping that lets the destructor undo the
    // change even when an ASSERT leaves the test early.
    explicit EuidGuard(UPDATE_EUID_PF pf) : pfOld(UPDATE_SetEuidReader(pf)) {}
    ~EuidGuard() { UPDATE_SetEuidReader(pfOld); }
    UPDATE_EUID_PF pfOld;
};

const char kRefusal[] = "update must run as root (effective uid 65534): nothing done.\n";

int Main(std::vector<std::string> words)
{
    // Goes in before the pointers are taken, because an insertion may move the strings. "-h" alone
    // thus gives argc 2, and the closing null pointer is not counted.
    words.insert(words.begin(), "update");
    std::vector<char *> argv;
    for (std::string &word : words) {
        argv.push_back(&word[0]);
    }
    argv.push_back(nullptr);
    return UPDATE_Main(static_cast<int>(words.size()), argv.data());
}

TEST(NotRootTest, UpdateRunsAreRefusedBeforeAnyEffect)
{
    EuidGuard stAs(Nobody);
    const struct {
        const char *pszName;
        std::vector<std::string> words;
    } astCases[] = {
        {"local", {"-local", "/nonexistent", "all"}},
        {"tftp check", {"-tftp", "10.0.0.1", "all", "-check"}},
        {"debug", {"-tftp", "10.0.0.1", "uImage", "-debug"}},
        {"second stage", {"-local", "/tmp", "all", "-w", "-loop"}},
        {"delegation", {"-local", "/nonexistent", "all", "-newword"}},
    };
    for (const auto &c : astCases) {
        SCOPED_TRACE(c.pszName);
        RecordingRunner stRunner;
        testing::internal::CaptureStdout();
        int iRet = Main(c.words);
        std::string strOut = testing::internal::GetCapturedStdout();
        EXPECT_EQ(iRet, -1);
        EXPECT_EQ(strOut, kRefusal);
        // gtest evaluates the streamed part only when the expectation fails, so front() is not
        // called while the list of calls is empty.
        EXPECT_TRUE(stRunner.calls.empty()) << stRunner.Trace().front();
    }
}

/* Screens and the parser's own refusals stay as they are. */
TEST(NotRootTest, ScreensAndAppletsStillWork)
{
    EuidGuard stAs(Nobody);
    const struct {
        const char *pszName;
        std::vector<std::string> words;
        int iRet;
    } astCases[] = {
        {"help", {"-h"}, 0},
        {"version", {"-v"}, 0},
        {"inner version", {"-i"}, 0},
        {"no address", {"-tftp", "10.0.0.1"}, -1},
    };
    for (const auto &c : astCases) {
        SCOPED_TRACE(c.pszName);
        RecordingRunner stRunner;
        testing::internal::CaptureStdout();
        int iRet = Main(c.words);
        std::string strOut = testing::internal::GetCapturedStdout();
        EXPECT_EQ(iRet, c.iRet);
        EXPECT_EQ(strOut.find("must run as root"), std::string::npos) << strOut;
    }
    (void)UPDATE_InitBoard(UPDATE_BOARD_VARIANT, UPDATE_BOARD_LAYOUT_ID, &g_pstPartitionInfo);
}

TEST(NotRootTest, RootPasses)
{
    EuidGuard stAs(Root);
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_RefuseNotRoot(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
