#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "test_files.h"
#include "common/func_exec.h"
#include "common/update_log.h"
#include "fetch/relocate.h"

namespace {

// Globals, because pfExec is a plain function pointer and cannot reach the fixture.
std::string g_execPath;
char *const *g_execArgv = nullptr;
int g_execCalls = 0;

int FakeExec(const char *path, char *const argv[])
{
    g_execCalls++;
    g_execPath = path;
    g_execArgv = argv;
    // Plays an exec that failed, so a relocation that copied well still returns -1 in these tests.
    return -1;
}

/* The running executable is played by a symlink in a scratch directory;
 * programs run, the exec is only recorded. */
class RelocateTest : public ::testing::Test {
protected:
    ScratchDir m_scratch{"reloc"};

    void SetUp() override
    {
        m_dir = m_scratch.Dir();
        ASSERT_FALSE(m_dir.empty());
        m_self = m_dir + "/self";
        m_exe = m_dir + "/exe";
        m_target = m_dir + "/memupdate";
        m_stage2 = m_dir + "/busybox";
        std::ofstream(m_exe) << "binary image";
        g_execCalls = 0;
        g_execPath.clear();
        g_execArgv = nullptr;
        m_stRunner = *FUNC_GetRunner();
        m_stRunner.pfExec = FakeExec;
        m_pstOldRunner = FUNC_SetRunner(&m_stRunner);
    }
    void TearDown() override { FUNC_SetRunner(m_pstOldRunner); }
    int Relocate(const std::string &linkTo, const std::string &target)
    {
        unlink(m_self.c_str());
        EXPECT_EQ(0, symlink(linkTo.c_str(), m_self.c_str()));
        return UPDATE_RelocateSelf(m_argv, m_self.c_str(), target.c_str(), m_stage2.c_str(), "/proc/self/fd");
    }

    std::string m_dir, m_self, m_exe, m_target, m_stage2;
    char m_a0[8] = "update", m_a1[8] = "-tftp", m_a2[16] = "10.0.0.1", m_a3[8] = "all";
    char *m_argv[5] = {m_a0, m_a1, m_a2, m_a3, nullptr};
    FUNC_RUNNER_S m_stRunner;
    const FUNC_RUNNER_S *m_pstOldRunner = nullptr;
};

TEST_F(RelocateTest, AlreadyInRamNeitherCopiesNorExecs)
{
    // Neither path exists, so the link text alone must decide the outcome.
    EXPECT_EQ(0, Relocate(m_target, m_target));
    EXPECT_EQ(0, Relocate(m_stage2, m_target));
    EXPECT_EQ(0, g_execCalls);
    EXPECT_NE(0, access(m_target.c_str(), F_OK));
}

TEST_F(RelocateTest, CopiesThenExecsTheCopyWithTheSameArguments)
{
    /* A link someone left at the copy's name is neither written through
     * nor run: the copy is a new file, the tool's alone. */
    std::string strVictim = m_dir + "/victim";
    std::ofstream(strVictim) << "victim";
    ASSERT_EQ(0, symlink(strVictim.c_str(), m_target.c_str()));
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, Relocate(m_exe, m_target));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(1, g_execCalls);
    EXPECT_EQ(m_target, g_execPath);
    EXPECT_EQ(m_argv, g_execArgv);
    EXPECT_EQ("binary image", ReadWhole(m_target));
    EXPECT_EQ("victim", ReadWhole(strVictim));
    struct stat st;
    ASSERT_EQ(0, lstat(m_target.c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(0700u, st.st_mode & 07777);
}

TEST_F(RelocateTest, CopyFailureReturnsItsStatus)
{
    // The parent directory is absent, so the copy fails and the exec must not be reached.
    EXPECT_NE(0, Relocate(m_exe, m_dir + "/missing/memupdate"));
    EXPECT_EQ(0, g_execCalls);
}

TEST_F(RelocateTest, LinkTooLongOrMissing)
{
    struct {
        std::string linkTo;
        bool makeLink;
        std::string message;
    } cases[] = {
        {"/" + std::string(63, 'x'), true, "read update link failed, error: File name too long\n"},
        {"", false, "read update link failed, error: No such file or directory\n"},
    };
    for (auto &c : cases) {
        unlink(m_self.c_str());
        if (c.makeLink) {
            ASSERT_EQ(0, symlink(c.linkTo.c_str(), m_self.c_str()));
        }
        testing::internal::CaptureStdout();
        EXPECT_EQ(-1, UPDATE_RelocateSelf(m_argv, m_self.c_str(), m_target.c_str(), m_stage2.c_str(), "/proc/self/fd"));
        EXPECT_EQ(c.message, testing::internal::GetCapturedStdout());
        EXPECT_EQ(0, g_execCalls);
    }
}

TEST_F(RelocateTest, PathOfSixtyThreeCharactersIsAccepted)
{
    // Pads the name to the limit: a directory of 20 characters, a slash and 42 letters make 63.
    std::string longName = m_dir + "/" + std::string(63 - m_dir.size() - 1, 'e');
    ASSERT_EQ(63u, longName.size());
    std::ofstream(longName) << "x";
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, Relocate(longName, m_target));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(1, g_execCalls);
}

}  // namespace
