#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "host/host_prep.h"
#include "recording_runner.h"
#include "test_files.h"

namespace {

/* Every command the preparation would run, in order, tagged with the runner
 * ("system" for the C library's, "func" for FUNC_System, "pipe" for the
 * first-line reader) and pauses in milliseconds; nothing is executed on the
 * host. */
class HostPrepTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_bServiceStopped = 0;
        /* 7 for every FUNC_System line but the one numbered m_iNotStartedAt
         * (from 1), which could not be started. */
        m_runner.status = [this](const std::string &) {
            int iNumber = 0;
            for (const RunnerCall &c : m_runner.calls) {
                iNumber += (c.eVia == RunnerCall::SHELL) ? 1 : 0;
            }
            return (iNumber == m_iNotStartedAt) ? 127 : 7;
        };
    }
    void TearDown() override { g_bServiceStopped = 0; }

    std::vector<std::string> Calls() const
    {
        std::vector<std::string> out;
        for (const RunnerCall &c : m_runner.calls) {
            switch (c.eVia) {
            case RunnerCall::LIBC_SHELL:
                out.push_back("system: " + c.words[2]);
                break;
            case RunnerCall::SHELL:
                out.push_back("func: " + c.words[2]);
                break;
            case RunnerCall::FIRST_LINE:
                out.push_back("pipe: " + c.words[2]);
                break;
            case RunnerCall::PAUSE:
                out.push_back("sleep " + std::to_string(std::stoul(c.words[0]) * 1000u));
                break;
            case RunnerCall::PAUSE_MS:
                out.push_back("sleep " + c.words[0]);
                break;
            default:
                out.push_back("other: " + c.strWords);
                break;
            }
        }
        return out;
    }

    RecordingRunner m_runner;
    int m_iNotStartedAt = 0;
};

TEST_F(HostPrepTest, StopServiceRunsItsCommandLinesInOrder)
{
    /* pidof finds none of the processes: no pause at all */
    m_runner.strFirstLine = "1\n";
    EXPECT_EQ(UPDATE_StopService(), 7);
    EXPECT_EQ(g_bServiceStopped, 1);
    const std::vector<std::string> vecExpect = {
        "system: mt boardagent set smart stop",
        "system: killall daemon core;pg_ctl stop -D /var/fs_disk/database -m fast",
        "pipe: pidof daemon core >/dev/null; echo $?",
        "system: killall postgres",
        "pipe: pidof postgres >/dev/null; echo $?",
        "func: mt boardagent set mi audio stop",
        "sleep 1",
        "func: mt boardagent set mi vi stop",
    };
    EXPECT_EQ(Calls(), vecExpect);
}

/* pidof's answers, one per poll (the last one repeats), against the pause:
 * the wait ends at the first "none runs" and never outlasts the pause. */
TEST_F(HostPrepTest, WaitGoneEndsWhenTheProcessesAreGoneOrThePauseIsOver)
{
    struct {
        const char *pszName;
        std::vector<std::string> answers; /* "" : nothing could be read */
        unsigned int uiPauseMs;
        int iExpect;
        std::vector<std::string> sleeps;
    } astCases[] = {
        {"gone at once", {"1\n"}, 3000, 0, {}},
        {"gone after two polls", {"0\n", "0\n", "1\n"}, 3000, 0, {"sleep 100", "sleep 100"}},
        {"never gone", {"0\n"}, 300, -1, {"sleep 100", "sleep 100", "sleep 100"}},
        {"the last step is what is left", {"0\n"}, 250, -1, {"sleep 100", "sleep 100", "sleep 50"}},
        {"pidof missing", {"127\n"}, 200, -1, {"sleep 100", "sleep 100"}},
        {"nothing read", {""}, 200, -1, {"sleep 100", "sleep 100"}},
    };
    for (const auto &c : astCases) {
        SCOPED_TRACE(c.pszName);
        m_runner.calls.clear();
        size_t uiPoll = 0;
        m_runner.onCall = [&](const std::string &strWords) {
            if (strWords.rfind("sh -c pidof", 0) == 0) {
                const std::string &strAnswer = c.answers[std::min(uiPoll++, c.answers.size() - 1)];
                m_runner.strFirstLine = strAnswer;
                m_runner.iFirstLineRet = strAnswer.empty() ? -1 : 0;
            }
        };
        EXPECT_EQ(c.iExpect, UPDATE_WaitGone("pidof x >/dev/null; echo $?", c.uiPauseMs));
        std::vector<std::string> vecSleeps;
        for (const std::string &strCall : Calls()) {
            if (strCall.rfind("sleep", 0) == 0) {
                vecSleeps.push_back(strCall);
            }
        }
        EXPECT_EQ(c.sleeps, vecSleeps);
        EXPECT_EQ(uiPoll, c.sleeps.size() + 1);
    }
    m_runner.onCall = nullptr;
}

/* Where the tools' output goes and when the move counts as failed; what the
 * commands do is checked on the board. */
TEST_F(HostPrepTest, ReplaceUtilsOutputSinkAndCommandsThatDidNotStart)
{
    ScratchDir scratch{"host_prep"};
    ASSERT_FALSE(scratch.Dir().empty());
    const std::string strLog = scratch.Path("update.log");
    const size_t uiAllCalls = 11; /* the loader listing and ten moves */
    struct {
        const char *pszName;
        std::string strLogArg; /* the log the call is given */
        std::string strSink;   /* where the commands' output goes */
        int iNotStartedAt;
        int iExpect;
        size_t uiCalls;
        const char *pszLast;
    } astCases[] = {
        {"log writable", strLog, strLog, 0, 0, uiAllCalls, "UPDATE_ReplaceUtils success.\n"},
        {"log cannot be opened", scratch.Path("no/dir/update.log"), "/dev/null", 0, 0, uiAllCalls,
         "UPDATE_ReplaceUtils success.\n"},
        {"a command could not start", strLog, strLog, 3, -1, 4, "UPDATE_ReplaceUtils failed.\n"},
    };
    for (const auto &c : astCases) {
        SCOPED_TRACE(c.pszName);
        m_runner.calls.clear();
        m_runner.strFirstLine = "ld-linux-aarch64.so.1\n";
        m_iNotStartedAt = c.iNotStartedAt;
        testing::internal::CaptureStdout();
        EXPECT_EQ(UPDATE_ReplaceUtils(c.strLogArg.c_str()), c.iExpect);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.pszLast);
        EXPECT_EQ(Calls().size(), c.uiCalls);
        for (const std::string &strCall : Calls()) {
            if (strCall.find(">> ") != std::string::npos) {
                EXPECT_NE(strCall.find(">> " + c.strSink + " 2>&1"), std::string::npos) << strCall;
                EXPECT_EQ(strCall.find(">> " + (c.strSink == strLog ? std::string("/dev/null") : strLog)),
                          std::string::npos)
                    << strCall;
            }
        }
    }
}

TEST_F(HostPrepTest, ReplaceUtilsChangesNothingWithoutAUsableLoaderName)
{
    struct {
        const char *pszListing;
        int iListingRet;
    } astCases[] = {
        {"", -1},                    /* the listing printed nothing */
        {"\n", 0},                   /* an empty first line would bind the whole directory over /lib */
        {"ld-2.31.so;reboot\n", 0},  /* never part of a shell line */
        {"../etc/passwd\n", 0},
    };
    for (const auto &c : astCases) {
        m_runner.calls.clear();
        m_runner.strFirstLine = c.pszListing;
        m_runner.iFirstLineRet = c.iListingRet;
        EXPECT_EQ(UPDATE_ReplaceUtils("/dev/null"), -1) << c.pszListing;
        ASSERT_EQ(Calls().size(), 1u) << c.pszListing;
        EXPECT_EQ(Calls()[0].rfind("pipe: ", 0), 0u);
    }
}

TEST_F(HostPrepTest, CopyModelFileMakesTheDirectoryThenCopies)
{
    EXPECT_EQ(UPDATE_CopyModelFile(), 7);
    const std::vector<std::string> vecExpect = {
        "func: mkdir /var/fs_disk/model",
        "sleep 1",
        "func: cp /usr/bin/RatioB* /var/fs_disk/model/",
    };
    EXPECT_EQ(Calls(), vecExpect);
}

struct CopyModelCase {
    const char *pszInner;
    const char *pszLocalPub;
    const char *pszImagePub;
    int iExpect;
};

TEST(HostCopyModel, CrossingThe2930Boundary)
{
    const CopyModelCase astCases[] = {
        {"QMDXV300R003B03SP01", "B0129P30", "B0129P31", 1}, /* 29.30 -> 29.31 */
        {"QMDXV300R003B03SP01", "B0129P30", "B0129P30", 0}, /* 29.30 -> 29.30 */
        {"PMDXV300R001B11", "B0129P30", "B0130P00", 1},     /* other line, major step */
        {"QMDXV300R003B03", "B0128P99", "B0129P31", 1},
        {"QMDXV300R003B03", "B0129P31", "B0130P00", 0},     /* installed above 29.30 */
        {"QMDXV300R003B03", "B0130P00", "B0131P00", 0},
        {"QMDXV300R003B03", "B0129P30", "B0128P99", 0},     /* image below */
        {"QMDXV300R003B04", "B0129P30", "B0129P31", 0},     /* 15th character differs */
        {"XMDXV300R003B03", "B0129P30", "B0129P31", 0},
        {"QMDXV300R003B0", "B0129P30", "B0129P31", 0},      /* shorter than 15 */
        {"QMDXV300R003B03", "", "B0129P31", 1},             /* no installed version reads as lowest */
        {"QMDXV300R003B03", "B0129P30", "", 0},             /* no image version reads as lowest */
    };
    for (const auto &c : astCases) {
        UPDATE_VERSION_S stVersion = {};
        snprintf(stVersion.LocalInnerVersion, sizeof(stVersion.LocalInnerVersion), "%s", c.pszInner);
        snprintf(stVersion.LocalPubVersion, sizeof(stVersion.LocalPubVersion), "%s", c.pszLocalPub);
        snprintf(stVersion.ImagePubVersion, sizeof(stVersion.ImagePubVersion), "%s", c.pszImagePub);
        EXPECT_EQ(UPDATE_IsNeedCopyModel(&stVersion), c.iExpect)
            << c.pszInner << " " << c.pszLocalPub << " -> " << c.pszImagePub;
    }
}

} // namespace
