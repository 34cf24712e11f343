/*
 * Tests the seal that an environment block carries in its first word, and the resealing of the
 * primary and backup copies. Plain files stand where the flash devices would be, so opening and
 * reading can succeed but an erase is refused. Each case writes both files afresh, runs
 * UpdateEnvCrc, and then checks the result, the exact messages and that neither file changed. The
 * messages also reveal which copy would have been erased first.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>
#include <zlib.h>

#include "common/update_log.h"
#include "env/env_store.h"
#include "test_files.h"

namespace {

// The same length and seed give the same bytes on every run; only the low byte of each generator
// output is used.
std::string RandomBlock(size_t uiLen, unsigned uiSeed)
{
    std::mt19937 gen(uiSeed);
    std::string str(uiLen, '\0');
    for (char &c : str) {
        c = static_cast<char>(gen());
    }
    return str;
}

void WriteFile(const std::string &strPath, const std::string &strData)
{
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // code under test reads a complete file. Opening it this way also drops the former contents.
    std::ofstream(strPath, std::ios::binary) << strData;
}

TEST(EnvSeal, FirstWordIsTheLittleEndianCrcOfTheRest)
{
    for (uint32_t ulSize : {ENV_BLOCK_SMALL, ENV_BLOCK_LARGE}) {
        std::string str = RandomBlock(ulSize, ulSize);
        auto *puc = reinterpret_cast<unsigned char *>(&str[0]);
        // Kept from before the seal, to show afterwards that only the first four bytes were
        // changed.
        std::string strRest = str.substr(4);
        UPDATE_EnvSeal(puc, ulSize);
        uint32_t uiRef = static_cast<uint32_t>(crc32(0, puc + 4, ulSize - 4));
        // The word is put together byte by byte, so the check holds on a host of either byte
        // order. The top byte is widened to unsigned first, because shifting a value of 128 or
        // more by 24 would overflow an int.
        EXPECT_EQ(puc[0] | (puc[1] << 8) | (puc[2] << 16) | (static_cast<uint32_t>(puc[3]) << 24), uiRef);
        EXPECT_EQ(UPDATE_EnvSealOf(puc, ulSize), uiRef);
        EXPECT_EQ(str.substr(4), strRest);
    }
}

/* Failures a host can show with plain files: whatever goes wrong before the
 * flash is touched, or an erase the "device" refuses, leaves both files as
 * they were. The flash paths themselves run on the board. */
TEST(EnvStore, FailuresLeaveBothCopiesAsTheyWere)
{
    LoggedScratch dir("envst");
    ASSERT_TRUE(dir.Ready());
    std::string strEnv = dir.Path("env");
    std::string strBak = dir.Path("backenv");
    std::string strMissing = dir.Path("missing");
    std::string strRawEnv = RandomBlock(ENV_BLOCK_LARGE, 1);
    std::string strRawBak = RandomBlock(ENV_BLOCK_LARGE, 2);
    std::string strOldEnv = strRawEnv;
    std::string strOldBak = strRawBak;
    UPDATE_EnvSeal(reinterpret_cast<unsigned char *>(&strOldEnv[0]), ENV_BLOCK_LARGE);
    // The backup is sealed over the small size although its file has the large one, while the
    // primary is sealed over the large. In the cases with one sealed copy the version selects the
    // other size, so they pass only if a seal of either size counts as valid.
    UPDATE_EnvSeal(reinterpret_cast<unsigned char *>(&strOldBak[0]), ENV_BLOCK_SMALL);

    struct Case {
        const char *pszName;
        const std::string *pstrPrimary;
        const std::string *pstrBackup;
        const char *pszPub;
        bool bEnvSealed; /* the copy starts sealed (else it is garbage) */
        bool bBakSealed;
        int iRet;
        std::string strMessage;
    };
    const Case astCases[] = {
        {"primary missing", &strMissing, &strBak, "B1022P15", true, true, -1, "Failed to open " + strMissing + "\n"},
        {"primary a directory", &dir.Dir(), &strBak, "B1022P15", true, true, -1,
         "Failed to open " + dir.Dir() + "\n"},
        {"backup missing", &strEnv, &strMissing, "B1022P15", true, true, -1, "BakEnv Failed to read flash\n"},
        {"backup unreadable", &strEnv, &dir.Dir(), "B1022P15", true, true, -1, "BakEnv Failed to read flash\n"},
        {"erase refused, small block", &strEnv, &strBak, "B1022P15", true, true, -1,
         "Env Failed to erase flash stFhEraseInfo (0x0, 0x20000), lRet=-1\nEnv old copy still in place\n"},
        {"erase refused, large block", &strEnv, &strBak, "B1022P14", true, true, -1,
         "Env Failed to erase flash stFhEraseInfo (0x0, 0x80000), lRet=-1\nEnv old copy still in place\n"},
        /* no seal to keep: nothing is erased, and garbage is not sealed */
        {"neither copy sealed", &strEnv, &strBak, "B1022P15", false, false, ENV_RESEAL_NONE_VALID,
         "Env and BakEnv hold no valid environment, left as they are\n"},
        /* the one valid copy is not the first erased: the invalid one is
         * rebuilt first, whichever it is */
        {"only the primary sealed: the backup first", &strEnv, &strBak, "B1022P15", true, false, -1,
         "BakEnv holds no valid environment, written from Env\n"
         "BakEnv Failed to erase flash stFhEraseInfo (0x0, 0x20000), lRet=-1\n"},
        {"only the backup sealed: the primary first", &strEnv, &strBak, "B1022P14", false, true, -1,
         "Env holds no valid environment, written from BakEnv\n"
         "Env Failed to erase flash stFhEraseInfo (0x0, 0x80000), lRet=-1\n"},
    };
    for (const Case &c : astCases) {
        // The expected contents are also what is written first, so one pair of references serves
        // as both input and result.
        const std::string &strWantEnv = c.bEnvSealed ? strOldEnv : strRawEnv;
        const std::string &strWantBak = c.bBakSealed ? strOldBak : strRawBak;
        WriteFile(strEnv, strWantEnv);
        WriteFile(strBak, strWantBak);
        testing::internal::CaptureStdout();
        int iRet = UpdateEnvCrc(c.pstrPrimary->c_str(), c.pstrBackup->c_str(), c.pszPub);
        std::string strOut = testing::internal::GetCapturedStdout();
        EXPECT_EQ(iRet, c.iRet) << c.pszName;
        EXPECT_EQ(strOut, c.strMessage) << c.pszName;
        // Comparing inside EXPECT_TRUE keeps a failure from printing two binary blocks of 0x80000
        // bytes.
        EXPECT_TRUE(ReadWhole(strEnv) == strWantEnv) << c.pszName;
        EXPECT_TRUE(ReadWhole(strBak) == strWantBak) << c.pszName;
        // Opening a path that does not exist must not create it.
        EXPECT_FALSE(Exists(strMissing)) << c.pszName;
    }
}

}  // namespace
