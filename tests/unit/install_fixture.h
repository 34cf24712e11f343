#ifndef INSTALL_FIXTURE_H
#define INSTALL_FIXTURE_H

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/func_exec.h"
#include "common/update_rate.h"
#include "flash/partition_map.h"
#include "package/package.h"
#include "package_fixture.h"
#include "status_fixture.h"

namespace insttest {

/* One command as a runner saw it, and the progress rate at that moment. */
struct Call {
    std::string strWords;
    int iRate;
};

/* Records every command and pause instead of running it; a test decides
 * each command's status. */
struct FakeRunner {
    std::vector<Call> calls;
    std::vector<unsigned int> sleeps;
    std::function<int(const std::string &)> status = [](const std::string &) { return 0; };
    std::function<void(const std::string &)> onCall;

    int Record(const std::vector<std::string> &words)
    {
        std::string strJoined;
        for (const std::string &w : words) {
            strJoined += (strJoined.empty() ? "" : " ") + w;
        }
        int iRate;
        {
            pthread_mutex_lock(&g_ProgressMutex);
            iRate = g_stProgress.Rate;
            pthread_mutex_unlock(&g_ProgressMutex);
        }
        calls.push_back({strJoined, iRate});
        if (onCall) {
            onCall(strJoined);
        }
        return status(strJoined);
    }
    std::vector<std::string> Matching(const std::string &strPart) const
    {
        std::vector<std::string> out;
        for (const Call &c : calls) {
            if (c.strWords.find(strPart) != std::string::npos) {
                out.push_back(c.strWords);
            }
        }
        return out;
    }
};

inline FakeRunner *&Active()
{
    static FakeRunner *s_pFake = nullptr;
    return s_pFake;
}

inline int FakeSystem(const char *pszCmd)
{
    return Active()->Record({std::string("sh -c ") + pszCmd});
}

inline int FakeRunArgv(char *const apszArgv[])
{
    std::vector<std::string> words;
    for (int i = 0; apszArgv[i] != nullptr; i++) {
        words.push_back(apszArgv[i]);
    }
    return Active()->Record(words);
}

inline int FakeRunCommand(const char *const apszArgv[], const FUNC_REDIRECT_S *)
{
    return FakeRunArgv(const_cast<char *const *>(apszArgv));
}

inline void FakeSleep(unsigned int uiSeconds)
{
    Active()->sleeps.push_back(uiSeconds);
}

const FUNC_RUNNER_S kFakeRunner = {FakeSystem, FakeRunArgv, FakeRunCommand, FakeSleep};

/* A scratch directory on tmpfs, for the cases where the package must lie in
 * RAM; empty when the host has no tmpfs at /dev/shm. */
class ShmDir {
public:
    ShmDir()
    {
        struct stat st;
        if (stat("/dev/shm", &st) == 0) {
            std::string strTemplate = "/dev/shm/install.XXXXXX";
            if (mkdtemp(&strTemplate[0]) != nullptr) {
                m_strDir = strTemplate;
            }
        }
    }
    ~ShmDir()
    {
        if (!m_strDir.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(m_strDir, ec);
        }
    }
    const std::string &Dir() const { return m_strDir; }

private:
    std::string m_strDir;
};

/* The fake runner installed, the selected map in place, status files and
 * log in a scratch directory. */
class EngineTest : public StatusFilesTest {
protected:
    explicit EngineTest(const char *pszPrefix) : StatusFilesTest(pszPrefix) {}

    void SetUp() override
    {
        StatusFilesTest::SetUp();
        m_pstSavedMap = g_pstPartitionInfo;
        ASSERT_EQ(0, UPDATE_InitBoard(&g_pstPartitionInfo));
        Active() = &m_fake;
        m_pstSavedRunner = FUNC_SetRunner(&kFakeRunner);
    }
    void TearDown() override
    {
        FUNC_SetRunner(m_pstSavedRunner);
        Active() = nullptr;
        g_pstPartitionInfo = m_pstSavedMap;
        StatusFilesTest::TearDown();
    }

    FakeRunner m_fake;

private:
    PARTITION_INFO_S *m_pstSavedMap = nullptr;
    const FUNC_RUNNER_S *m_pstSavedRunner = nullptr;
};

/* A package with images at the given table indexes and a head whose CRC
 * field matches its data region. */
inline std::vector<unsigned char> MakeSealedPackage(const std::string &strPath, const std::vector<pkgtest::Image> &images,
                                                    uint32_t uiCount = 11)
{
    pkgtest::Bytes pkg = pkgtest::MakePackage("", "NVR-UNIT", images, uiCount);
    pkgtest::WriteFile(strPath, pkg);
    uint32_t uiCrc = 0;
    int fd = open(strPath.c_str(), O_RDONLY);
    if (fd >= 0) {
        (void)UPDATE_CountCrc(fd, &uiCrc);
        close(fd);
    }
    std::string strHead = "QMDXV300R003B03SP02$T1$B0129P31$" + std::to_string(uiCrc);
    memset(&pkg[0], 0, UPDATE_HEAD_TEXT_LEN);
    memcpy(&pkg[0], strHead.data(), strHead.size());
    pkgtest::WriteFile(strPath, pkg);
    return pkg;
}

}  // namespace insttest

#endif
