#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "common/func_exec.h"
#include "common/update_log.h"
#include "common/update_outcome.h"
#include "common/update_rate.h"
#include "flash/partition_map.h"
#include "main/run_control.h"
#include "common/update_outcome.h"
#include "main/update_cmdline.h"
#include "test_files.h"
#include "update_config.h"

namespace {

/* Every effect of the run control on the system goes to these recorders: no
 * test can reboot, signal or clean the host. */
struct FakeSystem {
    std::vector<unsigned int> sleeps;
    int syncs = 0;
    std::vector<std::pair<pid_t, int>> kills;
    std::vector<std::string> commands;
    std::function<void(void)> onSleep;
    std::string resetHook;
};
FakeSystem g_fake;

void FakeSleep(unsigned int s)
{
    g_fake.sleeps.push_back(s);
    if (g_fake.onSleep) {
        g_fake.onSleep();
    }
}
void FakeSync(void) { g_fake.syncs++; }
int FakeKill(pid_t pid, int sig)
{
    g_fake.kills.emplace_back(pid, sig);
    return 0;
}
int FakeSystemCmd(const char *cmd)
{
    g_fake.commands.emplace_back(cmd);
    return 0;
}

void SetProgress(int error, int rate, int finished)
{
    pthread_mutex_lock(&g_ProgressMutex);
    g_stProgress.Error = error;
    g_stProgress.Rate = rate;
    g_stProgress.Finished = finished;
    pthread_mutex_unlock(&g_ProgressMutex);
}

class RunControlTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_scratch.Dir().empty());
        ASSERT_EQ(0, UPDATE_InitBoard(UPDATE_BOARD_VARIANT, UPDATE_BOARD_LAYOUT_ID, &g_pstPartitionInfo));
        g_fake = FakeSystem();
        g_fake.resetHook = m_scratch.Path("reset_hook");
        SetProgress(0, 0, 0);
        /* Command lines and pauses are recorded, never run; the word
         * runners stay real. */
        m_stRunner = *FUNC_GetRunner();
        m_stRunner.pfSystem = FakeSystemCmd;
        m_stRunner.pfSleep = FakeSleep;
        m_stRunner.pfSync = FakeSync;
        m_stRunner.pfKill = FakeKill;
        m_pstOldRunner = FUNC_SetRunner(&m_stRunner);
    }
    void TearDown() override
    {
        FUNC_SetRunner(m_pstOldRunner);
        g_fake.onSleep = nullptr;
        SetProgress(0, 0, 0);
    }
    ScratchDir m_scratch{"runctl"};
    FUNC_RUNNER_S m_stRunner;
    const FUNC_RUNNER_S *m_pstOldRunner = nullptr;
};

TEST_F(RunControlTest, IdleCountResetsOnlyOnARise)
{
    const int rates[] = {10, 20, 15, 15, 20, 21};
    const int idle[] = {0, 0, 1, 2, 3, 0};
    const int best[] = {10, 20, 20, 20, 20, 21};
    UPDATE_WATCH_S watch = {0, 0, -1, 0};
    for (size_t i = 0; i < sizeof(rates) / sizeof(rates[0]); i++) {
        SCOPED_TRACE(i);
        UPDATE_PROGRESS_S p = {0, rates[i], 0};
        int result = 12345;
        EXPECT_EQ(1, UPDATE_WatchPoll(&watch, &p, -1, 0, &result));
        EXPECT_EQ(12345, result);
        EXPECT_EQ(idle[i], watch.iIdle);
        EXPECT_EQ(best[i], watch.iBest);
    }
}

TEST_F(RunControlTest, PollEnds)
{
    struct {
        UPDATE_PROGRESS_S p;
        int result;
    } cases[] = {
        {{-9, 50, 0}, -9}, {{-1, 100, 1}, -1}, {{0, 100, 0}, 0}, {{0, 0, 1}, 0}, {{0, 101, 0}, 0},
    };
    for (auto &c : cases) {
        for (int stage : {-1, 40}) {
            UPDATE_WATCH_S watch = {0, 0, -1, 0};
            int result = 12345;
            EXPECT_EQ(0, UPDATE_WatchPoll(&watch, &c.p, stage, 0, &result));
            EXPECT_EQ(c.result, result);
        }
    }
}

/* While a second stage runs, the first stage's own rate stays at 20: the
 * rises of the progress file the second stage writes are what counts. */
TEST_F(RunControlTest, WatchFollowsTheSecondStagesProgressFile)
{
    struct {
        int rate;  /* the first stage's own */
        int stage; /* the progress file's, -1: no program waited for */
        int idle;
    } polls[] = {
        {10, -1, 0}, {20, -1, 0}, /* hand-over: own rate 20 */
        {20, 20, 0},              /* the second stage starts: the file still holds 20 */
        {20, 20, 1}, {20, 0, 2},  /* its own first value is lower: no rise */
        {20, 60, 0}, {20, 60, 1}, {20, 65, 0}, {20, 65, 1}, {20, 65, 2},
        {20, -1, 3},              /* it ended: nothing rose */
        {20, 30, 0},              /* another program: a fresh start */
        {99, -1, 0},
    };
    UPDATE_WATCH_S watch = {0, 0, -1, 0};
    for (size_t i = 0; i < sizeof(polls) / sizeof(polls[0]); i++) {
        SCOPED_TRACE(i);
        UPDATE_PROGRESS_S p = {0, polls[i].rate, 0};
        int result = 12345;
        EXPECT_EQ(1, UPDATE_WatchPoll(&watch, &p, polls[i].stage, 0, &result));
        EXPECT_EQ(polls[i].idle, watch.iIdle);
    }
}

/* Bytes moved by the flash work count as progress while the rate stands:
 * any change resets the idle count, a standing figure does not. */
TEST_F(RunControlTest, WatchCountsMovedBytesAsProgress)
{
    struct {
        int rate;
        uint64_t moved;
        int idle;
    } polls[] = {
        {60, 0, 0},                  /* the rate rose */
        {60, 0, 1}, {60, 131072, 0}, /* a block written */
        {60, 131072, 1}, {60, 131072, 2},
        {60, 262144, 0},             /* the next one */
        {60, 262144, 1}, {60, 4096, 0}, /* a second stage's figure after a stale one */
        {65, 4096, 0},
    };
    UPDATE_WATCH_S watch = {0, 0, -1, 0};
    for (size_t i = 0; i < sizeof(polls) / sizeof(polls[0]); i++) {
        SCOPED_TRACE(i);
        UPDATE_PROGRESS_S p = {0, polls[i].rate, 0};
        int result = 12345;
        EXPECT_EQ(1, UPDATE_WatchPoll(&watch, &p, -1, polls[i].moved, &result));
        EXPECT_EQ(polls[i].idle, watch.iIdle);
    }
}

/* 601 in the product's build. */
const size_t kStallPolls = UPDATE_WATCH_IDLE_MAX + 1;

/* The sleep seam plays the job: each poll's sleep publishes the next value. */
void Script(std::vector<int> rates)
{
    auto next = std::make_shared<size_t>(1);
    SetProgress(0, rates[0], 0);
    g_fake.onSleep = [rates, next]() {
        if (*next < rates.size()) {
            SetProgress(0, rates[(*next)++], 0);
        }
    };
}

TEST_F(RunControlTest, WatchStallsAfter601PollsWithoutARise)
{
    struct {
        std::vector<int> rates;
        size_t polls;
    } cases[] = {
        {{10}, 1 + kStallPolls},                     /* publishes 10 and hangs */
        {{10, 20, 15, 15, 20, 21}, 6 + kStallPolls}, /* only 21 restarts the count */
        {{0}, kStallPolls},                          /* nothing ever published */
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.polls);
        g_fake.sleeps.clear();
        Script(c.rates);
        testing::internal::CaptureStdout();
        EXPECT_EQ(-10, UPDATE_Watch());
        EXPECT_EQ("Begin to start watch!\n", testing::internal::GetCapturedStdout());
        EXPECT_EQ(c.polls, g_fake.sleeps.size());
        EXPECT_EQ(std::vector<unsigned int>(c.polls, 1u), g_fake.sleeps);
    }
}

TEST_F(RunControlTest, WatchEndsOnErrorOrCompletion)
{
    struct {
        UPDATE_PROGRESS_S end;
        int ret;
        std::string out;
    } cases[] = {
        {{-9, 0, 0}, -9, "Begin to start watch!\nerr:-9!\n"},
        {{-12, 40, 0}, -12, "Begin to start watch!\nerr:-12!\n"},
        {{0, 100, 0}, 0, "Begin to start watch!\n"},
        {{0, 0, 1}, 0, "Begin to start watch!\n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.ret);
        g_fake.sleeps.clear();
        SetProgress(0, 10, 0);
        int polls = 0;
        UPDATE_PROGRESS_S end = c.end;
        g_fake.onSleep = [&polls, end]() {
            if (++polls == 3) {
                SetProgress(end.Error, end.Rate, end.Finished);
            }
        };
        testing::internal::CaptureStdout();
        EXPECT_EQ(c.ret, UPDATE_Watch());
        EXPECT_EQ(c.out, testing::internal::GetCapturedStdout());
        EXPECT_EQ(3u, g_fake.sleeps.size());
    }
}

TEST_F(RunControlTest, RebootPausesSyncsSignalsInitAndPokesTheResetHook)
{
    UPDATE_Reboot(g_fake.resetHook.c_str());
    EXPECT_EQ((std::vector<unsigned int>{6, 2, 1}), g_fake.sleeps);
    EXPECT_EQ(3, g_fake.syncs);
    ASSERT_EQ(3u, g_fake.kills.size());
    for (auto &k : g_fake.kills) {
        EXPECT_EQ(1, k.first);
        EXPECT_EQ(SIGTERM, k.second);
    }
    EXPECT_EQ("r", ReadWhole(g_fake.resetHook));
}

TEST_F(RunControlTest, CleanCommands)
{
    UPDATE_CleanTmp();
    EXPECT_EQ((std::vector<std::string>{"rm -rf /tmp/Program.bin /tmp/psResult"}), g_fake.commands);
    g_fake.commands.clear();
    UPDATE_CleanAll();
    EXPECT_EQ((std::vector<std::string>{"rm -rf /tmp/Program.bin /tmp/psResult", "rm -rf /tmp/update_rate.log"}),
              g_fake.commands);
}

class StartInfoTest : public RunControlTest {
protected:
    void SetUp() override
    {
        RunControlTest::SetUp();
        ASSERT_FALSE(m_scratch.Dir().empty());
        m_log = m_scratch.Path("update.log");
        ASSERT_EQ(0, UPDATE_LogOpen(m_log.c_str()));
    }
    void TearDown() override
    {
        UPDATE_LogClose();
        RunControlTest::TearDown();
    }
    ScratchDir m_scratch{"runctl_log"};
    std::string m_log;
};

TEST_F(StartInfoTest, PasswordIsMaskedInBothLines)
{
    struct {
        std::vector<std::string> words;
        std::string joined;
    } cases[] = {
        {{"update", "-ftp", "10.0.0.1", "all", "-u", "admin", "-p", "Sup3rSecret"},
         "update -ftp 10.0.0.1 all -u admin -p ******** "},
        {{"update", "-ftp", "10.0.0.1", "-password", "Sup3rSecret", "all"},
         "update -ftp 10.0.0.1 -password ******** all "},
    };
    for (auto &c : cases) {
        std::vector<char *> argv;
        for (auto &w : c.words) {
            argv.push_back(&w[0]);
        }
        argv.push_back(nullptr);
        UPDATE_OPTION_S opt;
        memset(&opt, 0, sizeof(opt));
        char extra[UPDATE_EXTRA_LEN] = {0};
        ASSERT_EQ(0, UPDATE_ParseOption(static_cast<int>(c.words.size()), argv.data(), &opt, extra));
        ASSERT_STREQ("Sup3rSecret", opt.password);

        testing::internal::CaptureStdout();
        UPDATE_PrintStartInfo(static_cast<int>(c.words.size()), argv.data(), &opt);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ("Start update process: " + c.joined + "\n", out);
        std::string log = ReadWhole(m_log);
        EXPECT_NE(std::string::npos, log.find("]Start update process: " + c.joined + "\n")) << log;
        EXPECT_NE(std::string::npos, log.find("remote:10.0.0.1, user:" + std::string(opt.user) +
                                              ", password:********\n"))
            << log;
        EXPECT_EQ(std::string::npos, log.find("Sup3rSecret")) << log;
        EXPECT_EQ(std::string::npos, out.find("Sup3rSecret"));
    }
}

TEST_F(StartInfoTest, LongCommandLineIsBounded)
{
    std::vector<std::string> words = {"update", "-ftp", "10.0.0.1"};
    for (int i = 0; i < 60; i++) {
        words.push_back("abcdefghijklmno");
    }
    words.push_back("-p");
    words.push_back("Sup3rSecret");
    std::vector<char *> argv;
    for (auto &w : words) {
        argv.push_back(&w[0]);
    }
    argv.push_back(nullptr);
    UPDATE_OPTION_S opt;
    memset(&opt, 0, sizeof(opt));
    testing::internal::CaptureStdout();
    UPDATE_PrintStartInfo(static_cast<int>(words.size()), argv.data(), &opt);
    std::string out = testing::internal::GetCapturedStdout();
    const std::string prefix = "Start update process: ";
    ASSERT_EQ(0u, out.find(prefix));
    EXPECT_LE(out.size(), prefix.size() + 511 + 1);
    EXPECT_EQ(std::string::npos, out.find("Sup3rSecret"));
}

std::atomic<bool> g_release{false};
std::atomic<bool> g_entered{false};
void *BlockingJob(void *arg)
{
    EXPECT_NE(nullptr, arg);
    g_entered = true;
    while (!g_release) {
        usleep(1000);
    }
    return nullptr;
}

TEST_F(RunControlTest, WaitForTheWorkersClosingSteps)
{
    UPDATE_OPTION_S opt;
    memset(&opt, 0, sizeof(opt));
    g_release = false;
    g_entered = false;
    ASSERT_EQ(0, UPDATE_CreateThread(BlockingJob, &opt));
    EXPECT_EQ(-1, UPDATE_WaitJobDone(50));
    EXPECT_EQ(-1, UPDATE_WaitJobDone(0));
    g_release = true;
    EXPECT_EQ(0, UPDATE_WaitJobDone(10000));
    EXPECT_TRUE(g_entered);
    EXPECT_EQ(0, UPDATE_WaitJobDone(0));
}

void *SelfSignallingJob(void *)
{
    UPDATE_JobDone();
    return nullptr;
}

TEST_F(RunControlTest, JobDoneIsIdempotent)
{
    UPDATE_OPTION_S opt;
    memset(&opt, 0, sizeof(opt));
    ASSERT_EQ(0, UPDATE_CreateThread(SelfSignallingJob, &opt));
    EXPECT_EQ(0, UPDATE_WaitJobDone(10000));
    UPDATE_JobDone();
    EXPECT_EQ(0, UPDATE_WaitJobDone(0));
    /* The worker's own closing call follows the job's; let it land before
     * the next test starts a worker of its own. */
    usleep(100000);
}

/* Jobs that end a moment after the watch has started: one publishes its
 * completion first, the other ends without an outcome. */
void *FinishingJob(void *)
{
    usleep(100000);
    SetProgress(0, 0, 1);
    return nullptr;
}

void *SilentJob(void *)
{
    usleep(100000);
    return nullptr;
}

/* A failed download publishes the bare 101 (-1) before the job stores its
 * own code; a watch that looks in between still ends with the job's code. */
void *LateCodeJob(void *)
{
    SetProgress(-1, 0, 0);
    usleep(300000);
    SetProgress(4, 0, 0);
    return nullptr;
}

void *BareFailureJob(void *)
{
    SetProgress(-1, 0, 0);
    usleep(300000);
    return nullptr;
}

TEST_F(RunControlTest, WatchTakesTheJobsCodeOverTheBareFailure)
{
    struct {
        void *(*entry)(void *);
        int ret;
    } cases[] = {
        {LateCodeJob, 4},
        {BareFailureJob, -1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.ret);
        UPDATE_OPTION_S opt;
        memset(&opt, 0, sizeof(opt));
        SetProgress(-1, 0, 0);
        ASSERT_EQ(0, UPDATE_CreateThread(c.entry, &opt));
        testing::internal::CaptureStdout();
        EXPECT_EQ(c.ret, UPDATE_Watch());
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(0, UPDATE_WaitJobDone(10000));
        usleep(100000);
    }
}

/* While the worker runs, the pause between polls ends with it, so the outcome
 * is seen at once; once it has ended the watch paces itself with the
 * one-second sleep again and still gives up after the usual polls. */
TEST_F(RunControlTest, WatchPauseEndsWithTheWorker)
{
    struct {
        void *(*entry)(void *);
        int ret;
    } cases[] = {
        {FinishingJob, 0},
        {SilentJob, -10},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.ret);
        UPDATE_OPTION_S opt;
        memset(&opt, 0, sizeof(opt));
        SetProgress(0, 0, 0);
        g_fake.sleeps.clear();
        ASSERT_EQ(0, UPDATE_CreateThread(c.entry, &opt));
        testing::internal::CaptureStdout();
        EXPECT_EQ(c.ret, UPDATE_Watch());
        testing::internal::GetCapturedStdout();
        if (c.ret == 0) {
            EXPECT_EQ(0u, g_fake.sleeps.size());
        } else {
            /* 601 pauses in all; the first ones waited for the worker. */
            EXPECT_LT(g_fake.sleeps.size(), 601u);
            EXPECT_GT(g_fake.sleeps.size(), 590u);
        }
        EXPECT_EQ(0, UPDATE_WaitJobDone(10000));
    }
}

TEST_F(RunControlTest, OutcomeTable)
{
    struct {
        const char *name;
        unsigned updateType;
        unsigned check;
        unsigned reboot;
        int result;
        std::string out;
        bool rebooted;
        std::vector<std::string> commands;
        const char *written; /* flash areas the run wrote, comma separated */
    } cases[] = {
        {"first stage, success, reboot", 0xE3, 0, 1, 0, "Update success. System reboot now...", true, {}, nullptr},
        {"second stage, success, reboot", 0xA3, 0, 1, 0, "update all success!\nUpdate success. System reboot now...",
         true, {}, nullptr},
        {"second stage, success, wait", 0xA3, 0, 0, 0, "update all success!", false, {}, nullptr},
        {"program alone, wait", 0x02, 0, 0, 0, "update program success!\n", false, {}, nullptr},
        {"check passed ignores -reboot", 0xE3, 1, 1, 0, "", false, {}, nullptr},
        {"failure reboots whatever -wait says", 0xE3, 0, 0, -9,
         "nothing was written to flash\nUpdate failed. System reboot soon...\n", true, {}, nullptr},
        {"stall", 0xE3, 0, 1, -10, "nothing was written to flash\nUpdate failed. System reboot soon...\n", true, {}, nullptr},
        {"failure after writes names them", 0xE3, 0, 1, -1,
         "written to flash before the failure: kernel,program\nUpdate failed. System reboot soon...\n", true, {},
         "kernel,program,kernel"},
        {"failed check cleans up, no reboot", 0xE3, 1, 1, -9, "load or update failed!err:-9\n", false,
         {"rm -rf /tmp/Program.bin /tmp/psResult", "rm -rf /tmp/update_rate.log"}, nullptr},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        g_fake.kills.clear();
        g_fake.commands.clear();
        UPDATE_OPTION_S opt;
        memset(&opt, 0, sizeof(opt));
        opt.UpdateType = static_cast<uint16_t>(c.updateType);
        opt.CheckFlag = static_cast<uint16_t>(c.check);
        opt.RebootFlag = static_cast<uint16_t>(c.reboot);
        UPDATE_OutcomeStart(nullptr, 0);
        std::string written = (c.written != nullptr) ? c.written : "";
        for (size_t at = 0; !written.empty();) {
            size_t end = written.find(',', at);
            UPDATE_OutcomeWritten(written.substr(at, end - at).c_str());
            if (end == std::string::npos) {
                break;
            }
            at = end + 1;
        }
        UPDATE_LogEndLine(); /* each row as a fresh run */
        testing::internal::CaptureStdout();
        EXPECT_EQ(c.result, UPDATE_CompleteRun(&opt, c.result, g_fake.resetHook.c_str(), "/nonexistent/chip"));
        EXPECT_EQ(c.out, testing::internal::GetCapturedStdout());
        EXPECT_EQ(c.rebooted ? 3u : 0u, g_fake.kills.size());
        EXPECT_EQ(c.commands, g_fake.commands);
    }
}

}  // namespace

#include "flash/unlock.h"
#include "flash_runner_fixture.h"

namespace {

TEST(FlashUnlock, ActsOnlyOnNor)
{
    ScratchDir scratch("unlock");
    ASSERT_FALSE(scratch.Dir().empty());
    const std::string dir = scratch.Dir();
    const std::string plain = dir + "/chip";
    std::ofstream(plain) << "not an mtd device";
    /* The selected map's flash type decides: variants 8 (NAND), 11 (eMMC), 4 (NOR). */
    struct {
        uint32_t variant;
        std::string dev;
        std::string out;
    } cases[] = {
        {8, dir + "/missing", ""},
        {11, dir + "/missing", ""},
        {4, dir + "/missing", "failed to open " + dir + "/missing, error No such file or directory!\n"},
        {4, plain, "failed to get mtd info, error Inappropriate ioctl for device\n"},
    };
    /* An emulator may answer an unknown ioctl on a plain file with ENOSYS. */
    const std::string strNoSys = std::string("failed to get mtd info, error ") + strerror(ENOSYS) + "\n";
    for (auto &c : cases) {
        SCOPED_TRACE(c.dev);
        ScopedMap map(c.variant);
        ASSERT_TRUE(map.Selected());
        testing::internal::CaptureStdout();
        UPDATE_UnlockFlash(c.dev.c_str());
        std::string strOut = testing::internal::GetCapturedStdout();
        if (c.dev == plain && strOut == strNoSys) {
            continue;
        }
        EXPECT_EQ(c.out, strOut);
    }
    EXPECT_EQ("not an mtd device", ReadWhole(plain));
}

}  // namespace

#include "install/install.h"

namespace {

TEST(SuccessReport, NamesWhatWasInstalled)
{
    ASSERT_EQ(0, UPDATE_InitBoard(UPDATE_BOARD_VARIANT, UPDATE_BOARD_LAYOUT_ID, &g_pstPartitionInfo));
    struct {
        unsigned updateType;
        std::string out;
    } cases[] = {
        {0xE3, ""}, /* first stage: the package's own tool reports */
        {0x40, ""},
        {0xA3, "update all success!"},
        {0xA7, "update all success!"},
        {0x05, "update uImage success!\nupdate uboot success!\n"},
        {0x18, "update config success!\nupdate bootlogo success!\n"},
        {0x0120, "update activex success!\nupdate slave_uboot success!\n"},
        {0x0680, "update oem success!\nupdate slave_kernel success!\nupdate slave_program success!\n"},
        {0x0800, ""}, /* bit 11 is never reported */
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.updateType);
        UPDATE_OPTION_S opt;
        memset(&opt, 0, sizeof(opt));
        opt.UpdateType = static_cast<uint16_t>(c.updateType);
        UPDATE_LogEndLine(); /* each row as a fresh run */
        testing::internal::CaptureStdout();
        UPDATE_ShowResult(&opt);
        EXPECT_EQ(c.out, testing::internal::GetCapturedStdout());
    }
}

}  // namespace
