#ifndef INSTALL_FIXTURE_H
#define INSTALL_FIXTURE_H

#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/update_rate.h"
#include "custom/custom.h"
#include "flash/partition_map.h"
#include "package/package.h"
#include "package_fixture.h"
#include "recording_runner.h"
#include "status_fixture.h"

namespace insttest {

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

/* The recording runner installed, the selected map in place, status files and
 * log in a scratch directory. */
class EngineTest : public StatusFilesTest {
protected:
    explicit EngineTest(const char *pszPrefix) : StatusFilesTest(pszPrefix) {}

    void SetUp() override
    {
        StatusFilesTest::SetUp();
        m_pstSavedMap = g_pstPartitionInfo;
        ASSERT_EQ(0, UPDATE_InitBoard(UPDATE_BOARD_VARIANT, UPDATE_BOARD_LAYOUT_ID, &g_pstPartitionInfo));
        m_strCustomEnv = m_strDir + "/proc_env";
        m_strCustomMtd = m_strDir + "/proc_mtd";
        m_strDevcap = m_strDir + "/devcap.xml";
        m_stCustom = {m_strDir.c_str(), m_strCustomEnv.c_str(), m_strCustomMtd.c_str(), m_strDevcap.c_str(),
                      "/dev/null", NoNvram, NoNvram};
    }
    void TearDown() override
    {
        g_pstPartitionInfo = m_pstSavedMap;
        StatusFilesTest::TearDown();
    }

    /* Pauses are not recorded: the engine's retries would count as calls. */
    RecordingRunner m_fake{false};
    /* Customisation works in the scratch directory; nvram refuses. */
    UPDATE_CUSTOM_CTX_S m_stCustom = {};
    std::string m_strDevcap;

private:
    static int NoNvram(const char *, NVRAM_ITEM_S *) { return -1; }
    PARTITION_INFO_S *m_pstSavedMap = nullptr;
    std::string m_strCustomEnv, m_strCustomMtd;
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
