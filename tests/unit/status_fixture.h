#ifndef STATUS_FIXTURE_H
#define STATUS_FIXTURE_H

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "common/update_log.h"
#include "common/update_rate.h"
#include "test_files.h"

/* The process-wide state the status writers and the log keep, pointed at a
 * scratch directory for one test and reset on both sides of it. */
class StatusFilesTest : public ::testing::Test {
protected:
    explicit StatusFilesTest(const char *pszPrefix) : m_scratch(pszPrefix) {}

    void SetUp() override
    {
        m_strDir = m_scratch.Dir();
        ASSERT_FALSE(m_strDir.empty());
        m_strLog = m_strDir + "/update.log";
        m_strRate = m_strDir + "/update_rate.log";
        m_strStat = m_strDir + "/download_stat.log";
        UPDATE_SetStatusPaths(m_strRate.c_str(), m_strStat.c_str());
        memset(&g_stProgress, 0, sizeof(g_stProgress));
        memset(&g_stDownload, 0, sizeof(g_stDownload));
        ASSERT_EQ(UPDATE_LogOpen(m_strLog.c_str()), 0);
    }

    void TearDown() override
    {
        UPDATE_LogClose();
        memset(&g_stProgress, 0, sizeof(g_stProgress));
        memset(&g_stDownload, 0, sizeof(g_stDownload));
        UPDATE_SetStatusPaths(nullptr, nullptr);
    }

    std::string Log() const { return ReadWhole(m_strLog); }

    ScratchDir m_scratch;
    std::string m_strDir, m_strLog, m_strRate, m_strStat;
};

#endif
