/*
 * Checks how progress reaches other processes through two small files and the globals g_stProgress
 * and g_stDownload. A download callback stores its percent in a status record, and setting the
 * rate reads that record back and publishes the mean of download and installation, or 101 for
 * failure. The fixture supplies the directory, the file paths and the log that the cases share.
 * The last cases cover a separate figure, the bytes moved by flash work, which is sampled from the
 * kernel's I/O counters between a begin and an end call and kept in a file of its own.
 */
#include "common/func_exec.h"
#include "common/update_log.h"
#include "common/update_paths.h"
#include "common/update_rate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "status_fixture.h"
#include "test_files.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <atomic>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Adds to the shared status-file fixture what the rate cases need: a simulated cloud download, a
// hand-written status record and a count of directory entries.
class RateTest : public StatusFilesTest {
protected:
    RateTest() : StatusFilesTest("rate_test") {}

    // The address set here is what makes the rate code fold in the download percent; with
    // g_stDownload zeroed, the rate is published as given.
    void StartCloudDownload()
    {
        snprintf(g_stDownload.Url, sizeof(g_stDownload.Url), "http://127.0.0.1/Program.bin");
        snprintf(g_stDownload.File, sizeof(g_stDownload.File), "%s/Program.bin", m_strDir.c_str());
    }

    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the next call reads it.
    void WriteStat(const std::string &strText) { std::ofstream(m_strStat, std::ios::binary) << strText; }

    // Counts entries under whatever name, so a leftover temporary file shows up without the test
    // knowing what it would be called.
    int EntriesInDir() const
    {
        int iEntries = 0;
        for (const auto &entry : std::filesystem::directory_iterator(m_strDir)) {
            (void)entry;
            iEntries++;
        }
        return iEntries;
    }
};

// Null paths are stored as empty ones and switch the files off: the rate still reaches
// g_stProgress, and no failed open is logged.
TEST_F(RateTest, WithoutAProgressFileOnlyTheStateIsPublished)
{
    UPDATE_SetStatusPaths(nullptr, nullptr);
    EXPECT_STREQ(UPDATE_GetRatePath(), "");
    EXPECT_STREQ(UPDATE_GetDownloadStatPath(), "");
    UPDATE_SetRate(30);
    EXPECT_EQ(g_stProgress.Rate, 30);
    EXPECT_FALSE(Exists(m_strRate));
    EXPECT_EQ(ReadWhole(m_strLog).find("failed to open"), std::string::npos);
    // The paths are set again to show that the files can be switched back on after having been
    // off.
    UPDATE_SetStatusPaths(m_strRate.c_str(), m_strStat.c_str());
    EXPECT_EQ(UPDATE_GetRatePath(), m_strRate);
    EXPECT_EQ(UPDATE_GetDownloadStatPath(), m_strStat);
}

// With a cloud address the published rate is (download + rate) / 2, rounded down: 60 and 40 give
// 50, 100 and 99 give 99. A failed or missing record publishes 101 instead, sets Error to -1 and
// leaves Rate alone. Values above 100 bypass the folding, so the record is left in place for them.
TEST_F(RateTest, SetRateFoldsDownloadStatus)
{
    struct Case {
        const char *pszName;
        bool bCloud;
        const char *pszStat; /* nullptr: no status file */
        unsigned int uiRate;
        const char *pszPublished;
        int32_t iRate;  /* Rate afterwards */
        int32_t iError; /* Error afterwards */
        bool bStatRemains;
        const char *pszMessage;
    } astCases[] = {
        {"no cloud download", false, nullptr, 40, "40", 40, 0, false, ""},
        {"no cloud ignores a stale status file", false, "Stat:4,DownladRate:0", 40, "40", 40, 0, true, ""},
        {"running download", true, "Stat:0,DownladRate:60", 40, "50", 50, 0, true, ""},
        {"set-up record", true, "Stat:1,DownladRate:0", 30, "15", 15, 0, true, ""},
        {"complete download, 99", true, "Stat:0,DownladRate:100", 99, "99", 99, 0, true, ""},
        {"complete download, 100", true, "Stat:0,DownladRate:100", 100, "100", 100, 0, true, ""},
        {"rounds down", true, "Stat:0,DownladRate:25", 0, "12", 12, 0, true, ""},
        {"unparsable record counts as 0", true, "garbage", 40, "20", 20, 0, true, ""},
        {"foreign percent is capped", true, "Stat:0,DownladRate:900", 100, "100", 100, 0, true, ""},
        {"failed download", true, "Stat:4,DownladRate:0", 10, "101", 7, -1, false, "Download failed err is[4]\n"},
        {"file too small", true, "Stat:2,DownladRate:100", 60, "101", 7, -1, false, "Download failed err is[2]\n"},
        {"status file missing", true, nullptr, 10, "101", 7, -1, false, "Download failed err is[4]\n"},
        {"failure value is not folded", true, "Stat:0,DownladRate:60", 101, "101", 7, -1, true, ""},
        {"value above 100 is not folded", true, "Stat:0,DownladRate:60", 150, "150", 150, 0, true, ""},
    };
    for (const Case &c : astCases) {
        SCOPED_TRACE(c.pszName);
        memset(&g_stDownload, 0, sizeof(g_stDownload));
        g_stProgress.Error = 0;
        // Rate 7 and Finished 1 are marks: a failed row must leave both as they are, a good row
        // must replace the rate and clear Finished.
        g_stProgress.Rate = 7;
        g_stProgress.Finished = 1;
        if (c.bCloud) {
            StartCloudDownload();
        }
        unlink(m_strStat.c_str());
        if (c.pszStat != nullptr) {
            WriteStat(c.pszStat);
        }
        // The old text is longer than the values published here, so digits left behind by a
        // partial overwrite would show, such as 5000 in place of 50.
        std::ofstream(m_strRate) << "1000";

        testing::internal::CaptureStdout();
        UPDATE_SetRate(c.uiRate);
        std::string strOut = testing::internal::GetCapturedStdout();

        EXPECT_EQ(ReadWhole(m_strRate), c.pszPublished);
        EXPECT_EQ(g_stProgress.Rate, c.iRate);
        EXPECT_EQ(g_stProgress.Error, c.iError);
        EXPECT_EQ(g_stProgress.Finished, c.iError == 0 ? 0 : 1);
        EXPECT_EQ(Exists(m_strStat), c.bStatRemains);
        // Compared whole, so a row without a failure must also print nothing.
        EXPECT_EQ(strOut, c.pszMessage);
    }
}

// The first call deletes the record after reporting status 4. The second finds no record, which
// counts as status 4 again, so the failure and its message repeat and a later rate of 60 cannot
// hide them.
TEST_F(RateTest, FailedDownloadStaysFailed)
{
    StartCloudDownload();
    WriteStat("Stat:4,DownladRate:0");
    testing::internal::CaptureStdout();
    UPDATE_SetRate(10);
    UPDATE_SetRate(60);
    std::string strOut = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ReadWhole(m_strRate), "101");
    EXPECT_EQ(g_stProgress.Error, -1);
    EXPECT_EQ(strOut, "Download failed err is[4]\nDownload failed err is[4]\n");
    EXPECT_NE(ReadWhole(m_strLog).find("]Download failed err is[4]\n"), std::string::npos);
}

TEST_F(RateTest, ProgressFileIsRewrittenWhole)
{
    // A fixed mask makes the mode check independent of the environment. It is put back before the
    // first assertion, which could otherwise leave the test early with the mask still changed.
    mode_t oldMask = umask(022);
    UPDATE_SetRate(100);
    UPDATE_SetRate(5);
    umask(oldMask);
    EXPECT_EQ(ReadWhole(m_strRate), "5");
    struct stat st;
    ASSERT_EQ(stat(m_strRate.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// The parent directory is missing, so the open fails; the state in memory must still advance and
// the log must name the path.
TEST_F(RateTest, UnwritableProgressFileStillPublishesState)
{
    std::string strBad = m_strDir + "/nodir/update_rate.log";
    UPDATE_SetStatusPaths(strBad.c_str(), m_strStat.c_str());
    UPDATE_SetRate(30);
    EXPECT_EQ(g_stProgress.Rate, 30);
    EXPECT_NE(ReadWhole(m_strLog).find("]failed to open " + strBad + " fd -1 \n"), std::string::npos);
}

// The file shows 101 for each code. Negative codes are kept in Error and leave Rate at 60, while
// code 0 ends with Error -1 and with Rate and Finished reset to 0.
TEST_F(RateTest, SetResult)
{
    struct Case {
        int iCode;
        int32_t iError;
        int32_t iRate;
    } astCases[] = {
        {-9, -9, 60},
        {-12, -12, 60},
        {0, -1, 0},
    };
    for (const Case &c : astCases) {
        SCOPED_TRACE(c.iCode);
        g_stProgress.Error = 0;
        g_stProgress.Rate = 60;
        g_stProgress.Finished = 1;
        UPDATE_SetResult(c.iCode);
        EXPECT_EQ(ReadWhole(m_strRate), "101");
        EXPECT_EQ(g_stProgress.Error, c.iError);
        EXPECT_EQ(g_stProgress.Rate, c.iRate);
        EXPECT_EQ(g_stProgress.Finished, c.iCode == 0 ? 0 : 1);
    }
}

// Follows one callback through both files: 500 of 2000 bytes is 25 percent, the record is written
// first, and the rate published from it is 25 / 2 = 12 because the installation has not begun.
TEST_F(RateTest, DownloadProgressWritesRecordAndPublishesHalf)
{
    StartCloudDownload();
    EXPECT_EQ(UPDATE_DownloadProgress(nullptr, 2000.0, 500.0, 0.0, 0.0), 0);
    EXPECT_EQ(ReadWhole(m_strStat), "Stat:0,DownladRate:25");
    EXPECT_EQ(ReadWhole(m_strRate), "12");
    EXPECT_EQ(g_stDownload.Total, 2000.0);
    EXPECT_EQ(g_stDownload.Now, 500.0);
    EXPECT_EQ(g_stDownload.Stat, 0u);
    EXPECT_EQ(g_stDownload.DownladRate, 25u);
    EXPECT_EQ(g_stProgress.Rate, 12);
}

// An unknown size gives 0 instead of a division by zero, and figures outside the range are held at
// 0 or 100.
TEST_F(RateTest, DownloadPercentStaysAPercentage)
{
    struct Case {
        double dTotal;
        double dNow;
        uint32_t uiRate;
    } astCases[] = {
        {0.0, 0.0, 0},      /* size not known yet */
        {0.0, 500.0, 0},    /* size not known, data flowing */
        {3.0, 1.0, 33},     /* truncated */
        {2000.0, 2000.0, 100},
        {2000.0, 2500.0, 100},
        {2000.0, -5.0, 0},
    };
    StartCloudDownload();
    for (const Case &c : astCases) {
        SCOPED_TRACE(c.dNow);
        EXPECT_EQ(UPDATE_DownloadProgress(nullptr, c.dTotal, c.dNow, 0.0, 0.0), 0);
        EXPECT_EQ(g_stDownload.DownladRate, c.uiRate);
        EXPECT_EQ(ReadWhole(m_strStat), "Stat:0,DownladRate:" + std::to_string(c.uiRate));
        // Integer division matches the rounding down of the published rate: 33 percent becomes 16.
        EXPECT_EQ(ReadWhole(m_strRate), std::to_string(c.uiRate / 2));
    }
}

// Converting a double that does not fit into uint64_t is undefined in C++, so the limits are
// tested from both sides. Negative figures and NaN become 0, 2^64 and above become UINT64_MAX, and
// fractions are cut off.
TEST(RateClamp, FiguresNoCountHoldsAreClampedNotConverted)
{
    const struct {
        double dBytes;
        uint64_t ulBytes;
    } astCases[] = {
        {0.0, 0},
        {-1.0, 0},
        {-1e308, 0},
        {std::nan(""), 0},
        {12345.9, 12345},
        {9007199254740992.0, 9007199254740992ULL},
        {18446744073709549568.0, 18446744073709549568ULL}, /* the last double below 2^64 */
        {18446744073709551616.0, UINT64_MAX},              /* 2^64 */
        {1.79067e+308, UINT64_MAX},
        {std::numeric_limits<double>::infinity(), UINT64_MAX},
    };
    for (const auto &c : astCases) {
        SCOPED_TRACE(c.dBytes);
        EXPECT_EQ(c.ulBytes, UPDATE_ClampBytes(c.dBytes));
    }
}

TEST_F(RateTest, HugeOrOddFiguresStayAPercentage)
{
    /* Under the sanitizer (float-cast-overflow) an unclamped conversion of
     * these ends the test. */
    StartCloudDownload();
    const double dTwo64 = 18446744073709551616.0;
    const struct {
        double dTotal, dNow;
        uint32_t uiRate;
    } astCases[] = {
        {dTwo64, dTwo64, 100},
        {1.79067e+308, 1e300, 0},
        {dTwo64 * 4, dTwo64, 25},
        {std::nan(""), 10.0, 0},
        {2000.0, std::nan(""), 0},
        {-1.0, -1.0, 0},
    };
    for (const auto &c : astCases) {
        SCOPED_TRACE(c.dNow);
        EXPECT_EQ(UPDATE_DownloadProgress(nullptr, c.dTotal, c.dNow, 0.0, 0.0), 0);
        EXPECT_EQ(g_stDownload.DownladRate, c.uiRate);
    }
}

TEST_F(RateTest, ShorterRecordKeepsNoStaleDigits)
{
    /* A resumed transfer starts its percent low again. */
    StartCloudDownload();
    // The old record is two characters longer than the new one; written over in place, it would
    // read 500 instead of 5.
    WriteStat("Stat:0,DownladRate:100");
    EXPECT_EQ(UPDATE_DownloadProgress(nullptr, 2000.0, 100.0, 0.0, 0.0), 0);
    EXPECT_EQ(ReadWhole(m_strStat), "Stat:0,DownladRate:5");
    EXPECT_EQ(ReadWhole(m_strRate), "2");
}

TEST_F(RateTest, ReadersNeverSeeATornFile)
{
    /* Other processes poll both files without a lock while they are being
     * rewritten: each read must find one whole value, of either length. */
    const std::set<std::string> setRecords = {"Stat:0,DownladRate:5", "Stat:0,DownladRate:100",
                                              "Stat:0,DownladRate:19", "Stat:0,DownladRate:20"};
    const std::set<std::string> setRates = {"7", "20"};
    // Both files are filled before the reader starts, so an early read cannot find them absent and
    // count as torn.
    ASSERT_EQ(UPDATE_WriteStatRecord(m_strStat.c_str(), 0, 5), 0);
    UPDATE_SetRate(7);
    std::atomic<bool> bDone{false};
    // The lengths alternate on purpose: 100 and 5, or 20 and 7, would mix visibly if a file were
    // truncated and refilled in place. No cloud address is set, so the rates appear unfolded.
    std::thread writer([&]() {
        const uint32_t auiRates[] = {100, 5, 19, 20};
        for (int i = 0; i < 800; i++) {
            EXPECT_EQ(0, UPDATE_WriteStatRecord(m_strStat.c_str(), 0, auiRates[i % 4]));
            UPDATE_SetRate((i % 2 == 0) ? 20 : 7);
        }
        bDone = true;
    });
    // Bad values are collected and judged after the join. A fatal assertion inside the loop would
    // leave the test with a joinable thread, and destroying that ends the whole process.
    std::set<std::string> setBadRecords, setBadRates;
    int iReads = 0;
    while (!bDone) {
        std::string strRecord = ReadWhole(m_strStat);
        std::string strRate = ReadWhole(m_strRate);
        if (setRecords.count(strRecord) == 0) {
            setBadRecords.insert(strRecord);
        }
        if (setRates.count(strRate) == 0) {
            setBadRates.insert(strRate);
        }
        iReads++;
    }
    writer.join();
    // Guards against an empty pass in which the writer finished before a single read took place.
    EXPECT_GT(iReads, 0);
    // The streamed part is evaluated only on failure, so begin() is not dereferenced while the set
    // is empty.
    EXPECT_TRUE(setBadRecords.empty()) << *setBadRecords.begin();
    EXPECT_TRUE(setBadRates.empty()) << "[" << *setBadRates.begin() << "]";
    /* Nothing half made is left beside them (the log is the third file). */
    EXPECT_EQ(EntriesInDir(), 3);
}

TEST_F(RateTest, WriteDownloadStatRecord)
{
    // With an empty mask the record comes out as 0777, so other users can replace its content; the
    // rate file in the earlier case is 0644 instead.
    mode_t oldMask = umask(0);
    g_stDownload.Stat = 1;
    g_stDownload.DownladRate = 0;
    EXPECT_EQ(UPDATE_WriteDownloadStat(), 0);
    umask(oldMask);
    EXPECT_EQ(ReadWhole(m_strStat), "Stat:1,DownladRate:0");
    struct stat st;
    ASSERT_EQ(stat(m_strStat.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0777u);
    /* Without a cloud address the progress is published unfolded. */
    EXPECT_EQ(ReadWhole(m_strRate), "0");
}

// When the record cannot be opened the function stops there: it returns -1 and publishes no rate.
TEST_F(RateTest, WriteDownloadStatOpenFailure)
{
    std::string strBad = m_strDir + "/nodir/download_stat.log";
    UPDATE_SetStatusPaths(m_strRate.c_str(), strBad.c_str());
    testing::internal::CaptureStdout();
    int iRet = UPDATE_WriteDownloadStat();
    std::string strOut = testing::internal::GetCapturedStdout();
    EXPECT_EQ(iRet, -1);
    EXPECT_EQ(strOut, "failed to open");
    EXPECT_FALSE(Exists(m_strRate));
}

TEST_F(RateTest, StatRecordThatCannotBePutInPlace)
{
    /* A directory where the record belongs: the new file cannot replace it. */
    std::string strBad = m_strDir + "/stat.d";
    ASSERT_EQ(mkdir(strBad.c_str(), 0755), 0);
    testing::internal::CaptureStdout();
    int iRet = UPDATE_WriteStatRecord(strBad.c_str(), 0, 50);
    std::string strOut = testing::internal::GetCapturedStdout();
    // This failure has its own code, -6, apart from the -1 of a failed open, because here the new
    // content was ready but could not take its place.
    EXPECT_EQ(iRet, -6);
    EXPECT_EQ(strOut, "failed to write");
    EXPECT_EQ(EntriesInDir(), 2);  /* the log and the directory: no half-made record */
}

// Repeats the calls that open the status files and compares the number of open descriptors. The
// directory iterator holds one itself, but it does so in both counts and cancels out.
TEST_F(RateTest, ReleasesDescriptors)
{
    auto CountFds = []() {
        int iCount = 0;
        for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            (void)entry;
            iCount++;
        }
        return iCount;
    };
    StartCloudDownload();
    // Counted before the capture starts and again after it is fetched, since the capture uses
    // descriptors of its own.
    int iBefore = CountFds();
    testing::internal::CaptureStdout();
    for (int i = 0; i < 3; i++) {
        UPDATE_DownloadProgress(nullptr, 2000.0, 500.0, 0.0, 0.0);
        UPDATE_SetRate(40);
        WriteStat("Stat:2,DownladRate:10");
        UPDATE_SetResult(-1);
    }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(CountFds(), iBefore);
}

}  // namespace

namespace {

/* The watch samples from a thread of its own: its reads are not the
 * writer's. */
uint64_t Sample(void)
{
    uint64_t ulMoved = 0;
    // The join comes before the return, so the result is complete and the local variable outlives
    // the thread that writes to it.
    std::thread([&]() { ulMoved = UPDATE_SampleMoved(); }).join();
    return ulMoved;
}

// Returns UINT64_MAX when the movement file is refused or unreadable, which keeps that apart from
// a real count of 0.
uint64_t MovedFileValue(void)
{
    uint64_t ulValue = 0;
    int iRet = -1;
    std::thread([&]() { iRet = UPDATE_ReadMovedFile(&ulValue); }).join();
    return (iRet == 0) ? ulValue : UINT64_MAX;
}

// Polls about every millisecond for up to 20000 rounds, roughly 20 seconds. The condition is
// evaluated once more at the end, so it must be repeatable.
bool WaitFor(const std::function<bool()> &fDone)
{
    for (int i = 0; i < 20000 && !fDone(); i++) {
        usleep(1000);
    }
    return fDone();
}

}  // namespace

/* The kernel's own I/O counters: a write tool's bytes while the writer waits
 * for it, the writing thread's reads (the read-back) while it runs none;
 * starting a tool and the work outside the writer's span move nothing. */
TEST_F(RateTest, FlashWorkMovesByTheKernelsIoCounters)
{
    // Without readable counters there is nothing to measure, so the case is skipped rather than
    // failed.
    if (access("/proc/self/io", R_OK) != 0) {
        GTEST_SKIP() << "no I/O accounting in this kernel";
    }
    const std::string strMoved = m_strDir + "/update_moved.log";
    UPDATE_SetMovedPath(strMoved.c_str(), "/proc");
    const std::string strData = m_strDir + "/data";
    std::ofstream(strData, std::ios::binary) << std::string(65536, 'd');
    // Reads on the calling thread, which is the one that later begins the flash work, so these
    // bytes count as the writer's reads.
    auto ReadData = [&]() {
        std::ifstream in(strData, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()).size();
    };

    /* outside the span: no movement */
    uint64_t ulStart = Sample();
    EXPECT_EQ(65536u, ReadData());
    EXPECT_EQ(ulStart, Sample());

    UPDATE_FlashWorkBegin();
    (void)Sample(); /* the baseline */
    EXPECT_EQ(65536u, ReadData());
    uint64_t ulRead = Sample();
    // At least, not exactly: the counter belongs to the whole thread and may include other small
    // reads.
    EXPECT_GE(ulRead - ulStart, 65536u);
    EXPECT_EQ(ulRead, MovedFileValue());
    EXPECT_EQ(ulRead, Sample()); /* nothing more read */

    /* a tool (the shell's own printf writes): held on a fifo before and
     * after it writes */
    const std::string strGo = m_strDir + "/go", strEnd = m_strDir + "/end", strOut = m_strDir + "/out";
    ASSERT_EQ(0, mkfifo(strGo.c_str(), 0600));
    ASSERT_EQ(0, mkfifo(strEnd.c_str(), 0600));
    // The tool waits on the first fifo, writes 200000 zeros in a single number, then waits on the
    // second. That last wait keeps the process alive, because its counters vanish from /proc once
    // it has ended and been reaped.
    const std::string strScript = "read x < " + strGo + "; printf %0200000d 0 > " + strOut +
                                  "; read x < " + strEnd;
    const char *apszArgv[] = {"/bin/sh", "-c", strScript.c_str(), nullptr};
    std::atomic<int> iStatus{-100};
    // Running the tool blocks until it ends, so it gets a thread of its own while this one samples
    // and opens the fifos.
    std::thread worker([&]() { iStatus = FUNC_RunArgv(const_cast<char *const *>(apszArgv)); });
    ASSERT_TRUE(WaitFor([]() { return FUNC_WaitedChild() > 0; }));
    (void)Sample(); /* the tool's baseline: its start moved nothing */
    EXPECT_EQ(ulRead, Sample());
    // Opening the fifo for writing waits for the shell to open it for reading; the line then lets
    // the shell go on to its printf.
    std::ofstream(strGo) << "\n";
    EXPECT_TRUE(WaitFor([&]() {
        struct stat st;
        return stat(strOut.c_str(), &st) == 0 && st.st_size == 200000;
    }));
    // Has to come before the second fifo is released, while the tool still exists and its written
    // bytes can be read.
    uint64_t ulWritten = Sample();
    std::ofstream(strEnd) << "\n";
    worker.join();
    UPDATE_FlashWorkEnd();
    EXPECT_EQ(0, iStatus.load());
    EXPECT_GE(ulWritten - ulRead, 200000u);
    // Ending the span keeps the total of the last sample; it is not reset.
    EXPECT_EQ(ulWritten, UPDATE_GetMoved());
    UPDATE_SetMovedPath(nullptr, nullptr);
}

/* A first stage trusts the movement file only when its own user wrote it
 * and no one else may: another's file at the name in /tmp would keep a hung
 * writer's run alive. */
TEST_F(RateTest, MovementFileOfAnotherWriterIsNotRead)
{
    const std::string strMoved = m_strDir + "/update_moved.log";
    UPDATE_SetMovedPath(strMoved.c_str(), "/proc");
    // Accepted is only a file of the own user that neither group nor others may write. Failing
    // either condition gives UINT64_MAX, even though the content is the same valid 4096 each time.
    const struct {
        mode_t mode;
        uid_t uid;
        uint64_t ulRead;
    } astCases[] = {
        {0644, geteuid(), 4096},
        {0664, geteuid(), UINT64_MAX},
        {0666, geteuid(), UINT64_MAX},
        {0644, 65534, UINT64_MAX},
    };
    for (const auto &c : astCases) {
        if (c.uid != geteuid() && geteuid() != 0) {
            continue; /* only root can give a file away */
        }
        // Each round starts from a new file, because owner and mode of the previous one would
        // otherwise carry over.
        unlink(strMoved.c_str());
        std::ofstream(strMoved) << "4096";
        // The mode is set explicitly since the mask would otherwise decide it, and could turn 0666
        // into the accepted 0644.
        ASSERT_EQ(0, chmod(strMoved.c_str(), c.mode));
        ASSERT_EQ(0, chown(strMoved.c_str(), c.uid, static_cast<gid_t>(-1)));
        EXPECT_EQ(c.ulRead, MovedFileValue()) << std::oct << c.mode << std::dec << " uid " << c.uid;
    }
    UPDATE_SetMovedPath(nullptr, nullptr);
}
