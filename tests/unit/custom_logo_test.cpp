#include "custom_fixture.h"
#include "custom_zip.h"

#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using Calls = std::vector<std::vector<std::string>>;

// There is no customlogo.gz partition here, so the logo has to go to bootlogo_non.gz.
const char *const MTD_PLAIN =
    "dev:    size   erasesize  name\n"
    "mtd0: 08000000 00020000 \"chip\"\n"
    "mtd9: 00080000 00010000 \"bootlogo_non.gz\"\n";

struct BootLogoCase {
    const char *pszName;
    const char *pszMtd; /* nullptr: no partition listing */
    // Selects only the expected target; the loader has to reach the same choice from the listing.
    bool bCustom;
    friend void PrintTo(const BootLogoCase &c, std::ostream *os) { *os << c.pszName; }
};

class BootLogoTest : public CustomTest, public ::testing::WithParamInterface<BootLogoCase> {};

TEST_P(BootLogoTest, LogoGoesToTheCustomAreaWhenTheBoardHasOne)
{
    const BootLogoCase &c = GetParam();
    if (c.pszMtd != nullptr) {
        Put(m_strMtd, c.pszMtd);
    }
    std::string strDir = m_scratch.Dir();
    std::string strTarget = strDir + (c.bCustom ? "/customlogo.gz" : "/bootlogo_non.gz");
    /* A directory someone made at the fixed name would take the logo in. */
    std::filesystem::create_directories(strTarget + "/theirs");
    Put(m_strOem + "/bootlogo_non.gz", "logo");
    chmod((m_strOem + "/bootlogo_non.gz").c_str(), 0666);
    m_runner.passed.push_back("mv");
    ASSERT_EQ(UPDATE_LoadBootLogoFile(&m_stCtx), 0);
    struct stat st;
    ASSERT_EQ(lstat(strTarget.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(ReadWhole(strTarget), "logo");
    Calls vecExpect = {{"mv", m_strOem + "/bootlogo_non.gz", c.bCustom ? strTarget : strDir + "/"},
                       {"flash_tool", "w", strTarget}};
    EXPECT_EQ(m_runner.Words(), vecExpect);
    EXPECT_NE(Log().find("flash_tool w " + strTarget + "\n"), std::string::npos);
}

// The custom area wins even though the boot logo partition is listed beside it, and a missing
// listing is treated like a board without a custom area.
INSTANTIATE_TEST_SUITE_P(
    Areas, BootLogoTest,
    ::testing::Values(BootLogoCase{"BootLogoArea", MTD_PLAIN, false},
                      BootLogoCase{"CustomLogoArea",
                                   "dev:    size   erasesize  name\n"
                                   "mtd9: 00080000 00010000 \"bootlogo_non.gz\"\n"
                                   "mtd11: 00080000 00010000 \"customlogo.gz\"\n",
                                   true},
                      BootLogoCase{"NoPartitionListing", nullptr, false}),
    [](const ::testing::TestParamInfo<BootLogoCase> &info) { return std::string(info.param.pszName); });

TEST_F(CustomTest, FailedLogoWriteIsReported)
{
    Put(m_strMtd, MTD_PLAIN);
    Put(m_strOem + "/bootlogo_non.gz", "logo");
    m_runner.passed.push_back("mv");
    m_mapStatus["flash_tool"] = 1;
    EXPECT_EQ(UPDATE_LoadBootLogoFile(&m_stCtx), 1);
    EXPECT_NE(Log().find("UPDATE_LoadBootLogoFile bootlogo_non.gz failed.\n"), std::string::npos);
}

// iRet follows from the other fields: the status of tar when nothing was packed, otherwise that of
// flash_tool.
struct PreviewCase {
    const char *pszName;
    int iTarStatus;
    bool bPacked; /* tar leaves previewlogo.gz in the oem directory */
    int iFlashStatus;
    int iRet;
    friend void PrintTo(const PreviewCase &c, std::ostream *os) { *os << c.pszName; }
};

class PreviewTest : public CustomTest, public ::testing::WithParamInterface<PreviewCase> {};

TEST_P(PreviewTest, PackedLogoIsWrittenAndFailuresReported)
{
    const PreviewCase &c = GetParam();
    m_mapStatus["tar"] = c.iTarStatus;
    m_mapStatus["flash_tool"] = c.iFlashStatus;
    std::string strPacked = m_strOem + "/previewlogo.gz", strTarget = m_scratch.Path("previewlogo.gz");
    m_runner.passed.push_back("mv");
    ASSERT_EQ(symlink(m_scratch.Path("victim").c_str(), strTarget.c_str()), 0);
    /* What the archive left under the packed name is gone before tar writes it. */
    ASSERT_EQ(symlink(m_scratch.Path("victim").c_str(), strPacked.c_str()), 0);
    m_runner.onCall = [&](const std::string &strWords) {
        struct stat st;
        if (strWords.rfind("tar ", 0) == 0) {
            EXPECT_NE(lstat(strPacked.c_str(), &st), 0) << "tar would write through a link";
            if (c.bPacked) {
                Put(strPacked, "gz");
            }
        }
    };
    EXPECT_EQ(UPDATE_LoadPreviewLogoFile(&m_stCtx), c.iRet);
    EXPECT_FALSE(Exists(m_scratch.Path("victim")));
    Calls vecExpect = {{"tar", "-C", m_strOem, "-czf", strPacked, "previewlogo.zip"}};
    if (c.bPacked) {
        vecExpect.push_back({"mv", strPacked, strTarget});
        vecExpect.push_back({"flash_tool", "w", strTarget});
    }
    EXPECT_EQ(m_runner.Words(), vecExpect);
    EXPECT_EQ(Log().find("UPDATE_LoadPreviewLogoFile previewlogo.zip failed.\n") != std::string::npos, c.iRet != 0);
}

// In the last case tar returns 2 but leaves a file, and the successful write makes the result 0.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, PreviewTest,
    ::testing::Values(PreviewCase{"Written", 0, true, 0, 0}, PreviewCase{"TarFailedNothingPacked", 2, false, 0, 2},
                      PreviewCase{"WriteFailed", 0, true, 1, 1},
                      PreviewCase{"WriteDecidesOncePacked", 2, true, 0, 0}),
    [](const ::testing::TestParamInfo<PreviewCase> &info) { return std::string(info.param.pszName); });

TEST_F(CustomTest, WebLogoIsPackedAndWritten)
{
    std::string strTarget = m_scratch.Path("res_compress.tar.gz");
    std::string strVictim = m_scratch.Path("victim");
    Put(strVictim, "untouched");
    /* tar would write through a link left at the fixed name. */
    ASSERT_EQ(symlink(strVictim.c_str(), strTarget.c_str()), 0);
    m_runner.onCall = [&](const std::string &strWords) {
        struct stat st;
        if (strWords.rfind("tar ", 0) == 0) {
            ASSERT_EQ(lstat(strTarget.c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_mode & 07777, 0600u);
        }
    };
    m_mapStatus["flash_tool"] = 1;
    EXPECT_EQ(UPDATE_LoadWebLogoFile(&m_stCtx), 1);
    Calls vecExpect = {{"tar", "-C", m_strOem, "-zcvf", strTarget, "res.zip"}, {"flash_tool", "w", strTarget}};
    EXPECT_EQ(m_runner.Words(), vecExpect);
    EXPECT_NE(Log().find("UPDATE_LoadWebLogoFile res.zip failed.\n"), std::string::npos);
    EXPECT_EQ(ReadWhole(strVictim), "untouched");
}

/* The whole item sequence after an unpack: each present item is applied, a failing one does not stop the
 * rest nor change the result. */
TEST_F(CustomTest, EveryPresentItemIsTriedWhateverTheOthersDid)
{
    std::string strZip = m_scratch.Path("custom.zip");
    Put(strZip, BuildZip({ZipFile("oem/manuinfo.txt", "A:1\n"), ZipFile("oem/cfginfo.txt", "@@\r\n$$\r\n"),
                          ZipFile("oem/bootlogo_non.gz", "logo"), ZipFile("oem/res.zip", "res")}));
    // With the store and the flash write both failing, each of the four packed items fails, yet
    // the result has to stay 0.
    CustomNvram::s_iSetFails = 1;
    m_mapStatus["flash_tool"] = 1;
    EXPECT_EQ(UPDATE_LoadCustom(&m_stCtx, strZip.c_str()), 0);
    std::string strLog = Log();
    for (const char *pszMsg : {"UPDATE_LoadManuInfo failed.\n", "UPDATE_LoadCfgInfo failed.\n",
                               "UPDATE_LoadBootLogoFile bootlogo_non.gz failed.\n",
                               "UPDATE_LoadWebLogoFile res.zip failed.\n"}) {
        EXPECT_NE(strLog.find(pszMsg), std::string::npos) << pszMsg << strLog;
    }
    // Failed attempts count too: one for ManuInfo and one for CfgInfo.
    EXPECT_EQ(CustomNvram::s_iSets, 2);
    // The archive holds no preview logo, and an absent item must not show up in the log.
    EXPECT_EQ(strLog.find("previewlogo"), std::string::npos);
}

} // namespace
