#include "custom_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

// Whole lines are taken over from this listing, key and line end included.
const char *const ENV_ALL =
    "DEVICE_SERIAL_NUMBER:DEV-0001\n"
    "MAC_ADDRESS:00:11:22:33:44:55\n"
    "BOARD_SERIAL_NUMBER:BRD-7\n";

struct AdaptCase {
    const char *pszName;
    const char *pszEnv; /* nullptr: no environment listing at all */
    std::string strIn;
    std::string strOut;
    friend void PrintTo(const AdaptCase &c, std::ostream *os) { *os << c.pszName; }
};

class AdaptTest : public CustomTest, public ::testing::WithParamInterface<AdaptCase> {};

TEST_P(AdaptTest, IdentityLinesComeFromTheBoard)
{
    const AdaptCase &c = GetParam();
    if (c.pszEnv != nullptr) {
        Put(m_strEnv, c.pszEnv);
    }
    std::string strSrc = m_strOem + "/manuinfo.txt", strDst = m_strOem + "/manuinfoTmp.txt";
    Put(strSrc, c.strIn);
    // If the destination were not emptied first, the end of this text would remain after a shorter
    // result.
    Put(strDst, "left over from an earlier run, longer than the result\n");
    ASSERT_EQ(UPDATE_AdaptManuInfo(&m_stCtx, strSrc.c_str(), strDst.c_str()), 0) << Log();
    EXPECT_EQ(ReadWhole(strDst), c.strOut);
    // The adaptation must leave the source file as it was.
    EXPECT_EQ(ReadWhole(strSrc), c.strIn);
}

// An input line matches when the part before its colon begins with an identity key: MAC_ADDRESS_2
// matches, while MAC is too short and NOTE:MAC_ADDRESS has the key on the wrong side. The board
// listing is searched more loosely: the first line that contains the key anywhere is copied, even
// one starting with #. A key absent from the listing leaves the input line as it is. The
// 600-character line has to come out whole although it is read in pieces.
INSTANTIATE_TEST_SUITE_P(
    Lines, AdaptTest,
    ::testing::Values(
        AdaptCase{"AllThreeReplacedOthersKept", ENV_ALL,
                  "VENDOR:Acme\nDEVICE_SERIAL_NUMBER:OEM-1\nMAC_ADDRESS:ff:ff:ff:ff:ff:ff\n"
                  "BOARD_SERIAL_NUMBER:OEM-B\nMODEL:X1\n",
                  "VENDOR:Acme\nDEVICE_SERIAL_NUMBER:DEV-0001\nMAC_ADDRESS:00:11:22:33:44:55\n"
                  "BOARD_SERIAL_NUMBER:BRD-7\nMODEL:X1\n"},
        AdaptCase{"KeyMissingOnTheBoardKeepsTheLine", "DEVICE_SERIAL_NUMBER:DEV-0001\n",
                  "MAC_ADDRESS:ff:ff:ff:ff:ff:ff\nDEVICE_SERIAL_NUMBER:OEM-1\n",
                  "MAC_ADDRESS:ff:ff:ff:ff:ff:ff\nDEVICE_SERIAL_NUMBER:DEV-0001\n"},
        AdaptCase{"NoEnvironmentListingKeepsEverything", nullptr, "MAC_ADDRESS:ff\nA:b\n", "MAC_ADDRESS:ff\nA:b\n"},
        AdaptCase{"KeyWithoutColonAndEmptyLines", ENV_ALL, "\nMAC_ADDRESS\nPLAIN\n\n",
                  "\nMAC_ADDRESS:00:11:22:33:44:55\nPLAIN\n\n"},
        AdaptCase{"KeyThatBeginsWithAnIdentityKeyMatches", ENV_ALL, "MAC_ADDRESS_2:aa\n",
                  "MAC_ADDRESS:00:11:22:33:44:55\n"},
        AdaptCase{"IdentityKeyAfterTheColonDoesNotMatch", ENV_ALL, "NOTE:MAC_ADDRESS here\nMAC:x\n",
                  "NOTE:MAC_ADDRESS here\nMAC:x\n"},
        AdaptCase{"LastLineWithoutLineEndGetsTheBoardLine", ENV_ALL, "A:1\nBOARD_SERIAL_NUMBER:old",
                  "A:1\nBOARD_SERIAL_NUMBER:BRD-7\n"},
        AdaptCase{"LongLineIsHandledInPieces", ENV_ALL, std::string(600, 'x') + "\n",
                  std::string(600, 'x') + "\n"},
        AdaptCase{"FirstEnvironmentLineHoldingTheKeyWins", "# DEVICE_SERIAL_NUMBER is below\nDEVICE_SERIAL_NUMBER:D\n",
                  "DEVICE_SERIAL_NUMBER:O\n", "# DEVICE_SERIAL_NUMBER is below\n"}),
    [](const ::testing::TestParamInfo<AdaptCase> &info) { return std::string(info.param.pszName); });

TEST_F(CustomTest, AdaptReportsAnUnreadableSource)
{
    std::string strSrc = m_strOem + "/manuinfo.txt", strDst = m_strOem + "/manuinfoTmp.txt";
    testing::internal::CaptureStdout();
    // The source was not created, so opening it fails before there is anything to adapt.
    EXPECT_NE(UPDATE_AdaptManuInfo(&m_stCtx, strSrc.c_str(), strDst.c_str()), 0);
    std::string strOut = testing::internal::GetCapturedStdout();
    EXPECT_EQ(strOut, "Read MaunInfoFile: " + strSrc + " failed\n");
}

TEST_F(CustomTest, ManuInfoIsStoredAdaptedAndVerified)
{
    Put(m_strEnv, ENV_ALL);
    Put(m_strOem + "/manuinfo.txt", "VENDOR:Acme\r\nMAC_ADDRESS:ff\n");
    ASSERT_EQ(UPDATE_LoadManuInfo(&m_stCtx), 0) << Log();
    // The kept line retains its \r\n, while the replaced one ends in \n like the board's line.
    EXPECT_EQ(CustomNvram::s_mapValues["ManuInfo"], "VENDOR:Acme\r\nMAC_ADDRESS:00:11:22:33:44:55\n");
    // After a successful check both md5 files and the read-back copy have to be removed.
    for (const char *pszWork : {"md5_src.txt", "md5_dst.txt", "ManuInfo.txt"}) {
        EXPECT_FALSE(Exists(m_scratch.Path(pszWork))) << pszWork;
    }
    EXPECT_NE(Log().find("UPDATE_LoadManuInfo file : " + m_strOem + "/manuinfo.txt.\n"), std::string::npos);
}

TEST_F(CustomTest, NoManuInfoFileStoresNothing)
{
    EXPECT_EQ(UPDATE_LoadManuInfo(&m_stCtx), 0);
    // The counter shows that the store was not even tried, which a return value of 0 alone would
    // not tell.
    EXPECT_EQ(CustomNvram::s_iSets, 0);
}

TEST_F(CustomTest, ManuInfoTmpThatCannotBeCreatedFailsWithoutStore)
{
    Put(m_strOem + "/manuinfo.txt", "A:1\n");
    /* the temporary name taken by a tree too deep to clear: rm is not run */
    m_runner.passed = {"md5sum"};
    std::string strDeep = m_strOem + "/manuinfoTmp.txt";
    for (int i = 0; i < 40; i++) {
        strDeep += "/d";
    }
    std::filesystem::create_directories(strDeep);
    testing::internal::CaptureStdout();
    EXPECT_NE(UPDATE_LoadManuInfo(&m_stCtx), 0);
    std::string strOut = testing::internal::GetCapturedStdout();
    EXPECT_EQ(strOut, "Write MaunInfoFile: " + m_strOem + "/manuinfoTmp.txt failed\n");
    EXPECT_NE(Log().find("UPDATE_AdaptManuInfo file failed: " + m_strOem + "/manuinfo.txt.\n"), std::string::npos);
    EXPECT_EQ(CustomNvram::s_iSets, 0);
}

/* ---- store and verify ---- */

struct SaveCase {
    const char *pszName;
    std::string strFile; /* content; "<none>" for a missing file */
    const char *pszValueName;
    // Copied into the CustomNvram switches before the call, to make the store or the later fetch
    // fail.
    int iSetFails, iGetFails;
    int iRet;
    const char *pszStored; /* expected stored value; nullptr: nothing stored */
    // Each text has to occur somewhere in the log; their order and further messages are not
    // checked.
    std::vector<std::string> vecLog;
    // Judged by md5_src.txt alone. It is also true for a refused name, where the file was never
    // made.
    bool bWorkFilesGone;
    friend void PrintTo(const SaveCase &c, std::ostream *os) { *os << c.pszName; }
};

class SaveTest : public CustomTest, public ::testing::WithParamInterface<SaveCase> {};

TEST_P(SaveTest, StoresVerifiesAndReports)
{
    const SaveCase &c = GetParam();
    std::string strPath = m_scratch.Path("in.txt");
    if (c.strFile != "<none>") {
        Put(strPath, c.strFile);
    }
    CustomNvram::s_iSetFails = c.iSetFails;
    CustomNvram::s_iGetFails = c.iGetFails;
    // Gives the refused and failed stores a value they could damage.
    CustomNvram::s_mapValues["CfgInfo"] = "previous";
    EXPECT_EQ(UPDATE_SaveInfoToNvram(&m_stCtx, strPath.c_str(), c.pszValueName), c.iRet);
    std::string strLog = Log();
    for (const std::string &strMsg : c.vecLog) {
        EXPECT_NE(strLog.find(strMsg), std::string::npos) << strMsg << "\n" << strLog;
    }
    if (c.pszStored != nullptr) {
        EXPECT_EQ(CustomNvram::s_mapValues[c.pszValueName], c.pszStored);
    } else {
        // count() is used because operator[] would insert the missing key. Both names are checked,
        // so a store under the wrong one shows up too.
        EXPECT_EQ(CustomNvram::s_mapValues.count("ManuInfo"), 0u);
        EXPECT_EQ(CustomNvram::s_mapValues["CfgInfo"], "previous");
    }
    /* work files stay after a failure, for the one who looks into it */
    EXPECT_EQ(Exists(m_scratch.Path("md5_src.txt")), !c.bWorkFilesGone);
}

// The value field takes 5120 characters. BIG is one longer, and FULL_C is what remains of it after
// the cut.
const std::string BIG(5121, 'c');
const std::string FULL(5120, 'f');
const std::string FULL_C(5120, 'c');

// A result of -1 does not mean that nothing was stored: the cut text, the text before a NUL and
// the value whose fetch failed all stay in place. The 5-byte file ab, NUL, cd is stored as ab, so
// its md5 differs from that of the file. The length argument of that string is needed, since a
// plain literal would already end at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Cases, SaveTest,
    ::testing::Values(
        SaveCase{"CfgInfoStored", "@@\r\nA:1\r\n$$\r\n", "CfgInfo", 0, 0, 0, "@@\r\nA:1\r\n$$\r\n", {}, true},
        SaveCase{"ExactlyTheValueFieldFits", FULL, "ManuInfo", 0, 0, 0, FULL.c_str(), {}, true},
        SaveCase{"LongerFileStoredCutAndReported", BIG, "CfgInfo", 0, 0, -1, FULL_C.c_str(),
                 {"md5 check fail\n"}, false},
        SaveCase{"TextEndsAtNul", std::string("ab\0cd", 5), "CfgInfo", 0, 0, -1, "ab", {"md5 check fail\n"}, false},
        SaveCase{"OtherNameRefused", "x", "Other", 0, 0, -1, nullptr, {"input parameter err"}, true},
        SaveCase{"EmptyNameRefused", "x", "", 0, 0, -1, nullptr, {"input parameter err"}, true},
        SaveCase{"MissingFile", "<none>", "CfgInfo", 0, 0, -1, nullptr,
                 {"md5sum execute fail", "SrcFile md5 calculate fail"}, false},
        SaveCase{"StoreFails", "x", "ManuInfo", 1, 0, -1, nullptr, {"save Env to flash error\n", "File write env fail"},
                 false},
        SaveCase{"FetchFails", "x", "ManuInfo", 0, 1, -1, "x", {"read env from flash error", "File write env fail"},
                 false}),
    [](const ::testing::TestParamInfo<SaveCase> &info) { return std::string(info.param.pszName); });

// The configuration file is optional: its absence gives 0 and no store.
TEST_F(CustomTest, CfgInfoWithoutFileIsNoFailure)
{
    EXPECT_EQ(UPDATE_LoadCfgInfo(&m_stCtx, m_scratch.Path("absent.txt").c_str()), 0);
    EXPECT_EQ(CustomNvram::s_iSets, 0);
}

TEST_F(CustomTest, ReadBackCopyHoldsTheStoredText)
{
    CustomNvram::s_mapValues["ManuInfo"] = "A:1\nB:2\n";
    ASSERT_EQ(UPDATE_ReadInfoFromNvram(&m_stCtx, "ManuInfo"), 0);
    // The copy is named after the value, with .txt added.
    EXPECT_EQ(ReadWhole(m_scratch.Path("ManuInfo.txt")), "A:1\nB:2\n");
}

/* A link where an item is expected is never read (the store fails); one
 * where a work copy goes is replaced by a fresh file, never written through. */
TEST_F(CustomTest, LinksInPlaceOfFilesAreNeverFollowed)
{
    std::string strVictim = m_scratch.Path("victim");
    Put(strVictim, "untouched");
    ASSERT_EQ(symlink(strVictim.c_str(), m_scratch.Path("ManuInfo.txt").c_str()), 0);
    CustomNvram::s_mapValues["ManuInfo"] = "A:1\n";
    /* The read-back copy replaces the link with a fresh file of its own. */
    EXPECT_EQ(UPDATE_ReadInfoFromNvram(&m_stCtx, "ManuInfo"), 0);
    struct stat st;
    ASSERT_EQ(lstat(m_scratch.Path("ManuInfo.txt").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(ReadWhole(m_scratch.Path("ManuInfo.txt")), "A:1\n");

    std::string strLink = m_scratch.Path("cfg-link.txt");
    ASSERT_EQ(symlink(strVictim.c_str(), strLink.c_str()), 0);
    EXPECT_EQ(UPDATE_SaveInfoToNvram(&m_stCtx, strLink.c_str(), "CfgInfo"), -1);
    EXPECT_EQ(UPDATE_LoadCfgInfo(&m_stCtx, strLink.c_str()), -1);
    EXPECT_NE(Log().find(strLink + " is not a regular file\n"), std::string::npos);
    EXPECT_EQ(CustomNvram::s_mapValues.count("CfgInfo"), 0u);
    EXPECT_EQ(ReadWhole(strVictim), "untouched");
}

} // namespace
