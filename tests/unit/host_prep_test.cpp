#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/host_prep.h"
#include "test_files.h"

namespace {

/* Every command the preparation would run, in order, tagged with the runner;
 * nothing is executed on the host. */
std::vector<std::string> g_vecCalls;
std::string g_strListing;
int g_iListingRet = 0;

int RecordSystem(const char *pszCmd)
{
    g_vecCalls.push_back(std::string("system: ") + pszCmd);
    return 0;
}

/* 7 for every command but the one numbered g_iNotStartedAt (from 1), which
 * could not be started. */
int g_iNotStartedAt = 0;

int RecordFuncSystem(const char *pszCmd)
{
    g_vecCalls.push_back(std::string("func: ") + pszCmd);
    int iNumber = 0;
    for (const std::string &strCall : g_vecCalls) {
        iNumber += (strCall.rfind("func: ", 0) == 0) ? 1 : 0;
    }
    return (iNumber == g_iNotStartedAt) ? 127 : 7;
}

int FakeFirstLine(const char *pszCmd, char *pszLine, int iLineLen)
{
    g_vecCalls.push_back(std::string("pipe: ") + pszCmd);
    snprintf(pszLine, (size_t)iLineLen, "%s", g_strListing.c_str());
    return g_iListingRet;
}

void RecordSleep(unsigned int uiMs)
{
    g_vecCalls.push_back("sleep " + std::to_string(uiMs));
}

class HostPrepTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_vecCalls.clear();
        g_strListing.clear();
        g_iListingRet = 0;
        g_iNotStartedAt = 0;
        g_bServiceStopped = 0;
        HOST_SEAMS_S stSeams = {RecordSystem, RecordFuncSystem, FakeFirstLine, RecordSleep};
        UPDATE_HostSetSeams(&stSeams);
    }
    void TearDown() override
    {
        UPDATE_HostSetSeams(nullptr);
        g_bServiceStopped = 0;
    }
};

TEST_F(HostPrepTest, StopServiceRunsItsCommandLinesInOrder)
{
    EXPECT_EQ(UPDATE_StopService(), 7);
    EXPECT_EQ(g_bServiceStopped, 1);
    const std::vector<std::string> vecExpect = {
        "system: mt boardagent set smart stop",
        "system: killall daemon core;pg_ctl stop -D /var/fs_disk/database -m fast",
        "sleep 3000",
        "system: killall postgres",
        "sleep 1000",
        "func: mt boardagent set mi audio stop",
        "sleep 1",
        "func: mt boardagent set mi vi stop",
    };
    EXPECT_EQ(g_vecCalls, vecExpect);
}

/* Where the tools' output goes and when the move counts as failed; what the
 * commands do is checked on the board. */
TEST_F(HostPrepTest, ReplaceUtilsOutputSinkAndCommandsThatDidNotStart)
{
    ScratchDir scratch{"host_prep"};
    ASSERT_FALSE(scratch.Dir().empty());
    const std::string strLog = scratch.Path("update.log");
    const size_t uiAllCalls = 12; /* the loader listing and eleven moves */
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
        g_vecCalls.clear();
        g_strListing = "ld-linux-aarch64.so.1\n";
        g_iNotStartedAt = c.iNotStartedAt;
        testing::internal::CaptureStdout();
        EXPECT_EQ(UPDATE_ReplaceUtils(c.strLogArg.c_str()), c.iExpect);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.pszLast);
        EXPECT_EQ(g_vecCalls.size(), c.uiCalls);
        for (const std::string &strCall : g_vecCalls) {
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
        g_vecCalls.clear();
        g_strListing = c.pszListing;
        g_iListingRet = c.iListingRet;
        EXPECT_EQ(UPDATE_ReplaceUtils("/dev/null"), -1) << c.pszListing;
        ASSERT_EQ(g_vecCalls.size(), 1u) << c.pszListing;
        EXPECT_EQ(g_vecCalls[0].rfind("pipe: ", 0), 0u);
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
    EXPECT_EQ(g_vecCalls, vecExpect);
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
