#include "common/update_log.h"

#include "common/func_exec.h"

#include <gtest/gtest.h>

#include "test_files.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

/* 2024-03-07 09:05:03 UTC */
time_t FixedClock(time_t *ptOut)
{
    struct tm stTm = {};
    // Years count from 1900 and months from 0, so 2 means March.
    stTm.tm_year = 2024 - 1900;
    stTm.tm_mon = 2;
    stTm.tm_mday = 7;
    stTm.tm_hour = 9;
    stTm.tm_min = 5;
    stTm.tm_sec = 3;
    // timegm() takes the fields as UTC whatever TZ says; mktime() would shift them by the local
    // zone.
    time_t t = timegm(&stTm);
    if (ptOut != nullptr) {
        *ptOut = t;
    }
    return t;
}

class LogTest : public ::testing::Test {
protected:
    ScratchDir m_scratch{"log_test"};

    void SetUp() override
    {
        m_strDir = m_scratch.Dir();
        ASSERT_FALSE(m_strDir.empty());
        m_strLog = m_strDir + "/update.log";

        // The value is copied into a string, because setenv() may invalidate the pointer from
        // getenv(). The flag tells an unset variable from an empty one, so that TearDown() can
        // restore either.
        const char *pszTz = getenv("TZ");
        m_bHadTz = (pszTz != nullptr);
        m_strOldTz = m_bHadTz ? pszTz : "";
        setenv("TZ", "UTC", 1);
        tzset();
        // Copies the active runner and replaces only its clock. The copy is a member because its
        // address is handed over and must stay valid until TearDown() puts the old runner back.
        m_stRunner = *FUNC_GetRunner();
        m_stRunner.pfTime = FixedClock;
        m_pstOldRunner = FUNC_SetRunner(&m_stRunner);
    }

    void TearDown() override
    {
        UPDATE_LogClose();
        FUNC_SetRunner(m_pstOldRunner);
        if (m_bHadTz) {
            setenv("TZ", m_strOldTz.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

    // Prefix("ver_cmp", 3540) gives "2024-03-07 09:05:03[ver_cmp 3540]", with no blank before the
    // message.
    static std::string Prefix(const char *pszModule, int iLine)
    {
        return std::string("2024-03-07 09:05:03[") + pszModule + " " + std::to_string(iLine) + "]";
    }

    std::string m_strDir;
    std::string m_strLog;
    bool m_bHadTz = false;
    FUNC_RUNNER_S m_stRunner;
    const FUNC_RUNNER_S *m_pstOldRunner = nullptr;
    std::string m_strOldTz;
};

TEST_F(LogTest, LineFormatAtKnownTime)
{
    ASSERT_EQ(UPDATE_LogOpen(m_strLog.c_str()), 0);
    EXPECT_EQ(UPDATE_LogIsOpen(), 1);
    // The macro logs the line it stands on, so the next statement must stay directly below this
    // one.
    int iLine = __LINE__ + 1;
    UPDATE_LOG("Begin to start watch!\n");
    UPDATE_LogWrite("ver_cmp", 3540, "value %s=%d\n", "rate", 42);
    // The log is still open here, so this also requires that each message reaches the file without
    // waiting for the close.
    EXPECT_EQ(ReadWhole(m_strLog), Prefix("update", iLine) + "Begin to start watch!\n" +
                                       Prefix("ver_cmp", 3540) + "value rate=42\n");
}

// The writer adds no line end of its own: the next prefix follows on the same line, and a leading
// line break comes after that prefix.
TEST_F(LogTest, MessageWithoutLineEndRunsOn)
{
    ASSERT_EQ(UPDATE_LogOpen(m_strLog.c_str()), 0);
    UPDATE_LogWrite("update", 10, "failed to open");
    UPDATE_LogWrite("update_nvram", 11, "\r\nnext\n");
    EXPECT_EQ(ReadWhole(m_strLog), Prefix("update", 10) + "failed to open" + Prefix("update_nvram", 11) + "\r\nnext\n");
}

TEST_F(LogTest, PrintEchoesBareMessage)
{
    ASSERT_EQ(UPDATE_LogOpen(m_strLog.c_str()), 0);
    testing::internal::CaptureStdout();
    UPDATE_LogPrint("update_comm", 77, "update %s success!\n", "all");
    std::string strOut = testing::internal::GetCapturedStdout();
    EXPECT_EQ(strOut, "update all success!\n");
    EXPECT_EQ(ReadWhole(m_strLog), Prefix("update_comm", 77) + "update all success!\n");
}

// Once closed, a plain write is dropped entirely, while the print variant loses only its log half.
TEST_F(LogTest, ClosedLogWritesNothingButPrintStillEchoes)
{
    ASSERT_EQ(UPDATE_LogOpen(m_strLog.c_str()), 0);
    UPDATE_LogWrite("update", 1, "before\n");
    UPDATE_LogClose();
    EXPECT_EQ(UPDATE_LogIsOpen(), 0);

    testing::internal::CaptureStdout();
    UPDATE_LogWrite("update", 2, "hidden\n");
    UPDATE_LogPrint("update", 3, "Update success. System reboot now...");
    std::string strOut = testing::internal::GetCapturedStdout();
    EXPECT_EQ(strOut, "Update success. System reboot now...");
    EXPECT_EQ(ReadWhole(m_strLog), Prefix("update", 1) + "before\n");
}

TEST_F(LogTest, RunsAppendAndReopenClosesPrevious)
{
    ASSERT_EQ(UPDATE_LogOpen(m_strLog.c_str()), 0);
    UPDATE_LogWrite("update", 1, "first run\n");
    UPDATE_LogClose();
    ASSERT_EQ(UPDATE_LogOpen(m_strLog.c_str()), 0);
    UPDATE_LogWrite("update", 2, "second run\n");

    std::string strOther = m_strDir + "/other.log";
    // Opened without closing the first log: later messages go to the new file alone.
    ASSERT_EQ(UPDATE_LogOpen(strOther.c_str()), 0);
    UPDATE_LogWrite("update", 3, "elsewhere\n");

    EXPECT_EQ(ReadWhole(m_strLog), Prefix("update", 1) + "first run\n" + Prefix("update", 2) + "second run\n");
    EXPECT_EQ(ReadWhole(strOther), Prefix("update", 3) + "elsewhere\n");
}

TEST_F(LogTest, OpenFailureIsReportedOnStdout)
{
    std::string strBad = m_strDir + "/nodir/update.log";
    testing::internal::CaptureStdout();
    int iRet = UPDATE_LogOpen(strBad.c_str());
    std::string strOut = testing::internal::GetCapturedStdout();
    EXPECT_EQ(iRet, -1);
    EXPECT_EQ(strOut, "Open log file " + strBad + " failed\n");
    EXPECT_EQ(UPDATE_LogIsOpen(), 0);
}

// A message of 5000 characters must not be cut to the size of some fixed buffer.
TEST_F(LogTest, LongMessageStaysWhole)
{
    ASSERT_EQ(UPDATE_LogOpen(m_strLog.c_str()), 0);
    std::string strLong(5000, 'x');
    UPDATE_LogWrite("update", 9, "%s\n", strLong.c_str());
    EXPECT_EQ(ReadWhole(m_strLog), Prefix("update", 9) + strLong + "\n");
}


/* A host tool's echo: its own stream, each message on a line of its own
 * behind the prefix; the log keeps the messages as they are. */
TEST_F(LogTest, EchoSinkOfAHostTool)
{
    ASSERT_EQ(UPDATE_LogOpen(m_strLog.c_str()), 0);
    std::string strEcho = m_strDir + "/echo.txt";
    FILE *pEcho = fopen(strEcho.c_str(), "w");
    ASSERT_NE(pEcho, nullptr);
    // Each message starts with the prefix on its own line: a leading line break is dropped, a
    // missing line end is supplied, and a lone "\n" adds no empty line.
    UPDATE_LogSetEcho(pEcho, "tool: ");
    testing::internal::CaptureStdout();
    UPDATE_LOG_PRINT("Decrypt sha256 data failed!");
    UPDATE_LOG_PRINT("sub image count %d\n", 11);
    UPDATE_PRINT("\r\nmalloc failed!");
    UPDATE_PRINT("\n");
    std::string strOut = testing::internal::GetCapturedStdout();
    // Resets the echo before the stream is closed, so nothing can be written to a closed file; the
    // print at the end shows that stdout is back without a prefix.
    UPDATE_LogSetEcho(nullptr, nullptr);
    fclose(pEcho);
    EXPECT_EQ(strOut, "");
    EXPECT_EQ(ReadWhole(strEcho), "tool: Decrypt sha256 data failed!\ntool: sub image count 11\ntool: malloc failed!\n");
    std::string strLog = ReadWhole(m_strLog);
    // In the log the first message still has no line end, so the next time stamp follows it at
    // once.
    EXPECT_NE(strLog.find("]Decrypt sha256 data failed!2024-03-07"), std::string::npos) << strLog;
    // UPDATE_PRINT goes to the echo only and leaves no trace in the log.
    EXPECT_EQ(strLog.find("malloc"), std::string::npos) << strLog;

    testing::internal::CaptureStdout();
    UPDATE_PRINT("bare");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "bare");
}

/* On the console each message starts a line of its own, a command's output
 * too; a message's own leading line end only closes an open line. The log
 * keeps the bytes as they were. */
TEST_F(LogTest, ConsoleMessagesStartTheirOwnLines)
{
    ASSERT_EQ(UPDATE_LogOpen(m_strLog.c_str()), 0);
    UPDATE_LogEndLine();
    testing::internal::CaptureStdout();
    UPDATE_LOG_PRINT("Decrypt sha256 data failed!");
    UPDATE_LOG_PRINT("Failed to get Image head.");
    UPDATE_LOG_PRINT("\nthe package is not signed\n");
    UPDATE_LOG_PRINT("\nnothing was written to flash\n");
    UPDATE_PRINT("loading....");
    ASSERT_EQ(FUNC_System("printf 'client line\\n'"), 0);
    UPDATE_PRINT("done!");
    UPDATE_LogEndLine();
    UPDATE_LogEndLine();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Decrypt sha256 data failed!\nFailed to get Image head.\nthe package is not signed\n"
              "nothing was written to flash\nloading....\nclient line\ndone!\n");
    std::string strLog = ReadWhole(m_strLog);
    EXPECT_NE(strLog.find("]Decrypt sha256 data failed!2024-03-07"), std::string::npos) << strLog;
    EXPECT_NE(strLog.find("]Failed to get Image head.2024-03-07"), std::string::npos) << strLog;
    EXPECT_NE(strLog.find("]\nthe package is not signed\n2024-03-07"), std::string::npos) << strLog;
}

}  // namespace
