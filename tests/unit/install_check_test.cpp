/*
 * Checks how an install request is judged against a package's table before anything is written:
 * which requested components the package carries or lacks, whether the used entries lie inside the
 * file and their partitions, and when the work passes to the package's own tool. The fixture's
 * helper builds a real package on disk, loads its table, lets a test damage that table in memory
 * and runs the check with stdout captured. Tests then compare the return code, the two result
 * masks and a fragment of the printed message. The last two tests call their functions directly,
 * without a package.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <unistd.h>

#include "common/update_option.h"
#include "install/install_check.h"
#include "install_fixture.h"

namespace {

// Table index, not a type bit: the hand-over test passes this same value as the entry count to
// make the tool's entry fall just outside the table.
constexpr uint32_t kTool = UPDATE_INDEX_PROGRAM + 4;
constexpr uint32_t kCustom = UPDATE_INDEX_PROGRAM + 6;
// 12582912 bytes, the size the selected map must give the kernel partition; the region test's
// expected message spells out this number, so both change together.
constexpr uint64_t kKernelRegion = 0x00C00000;

class InstallCheckTest : public insttest::EngineTest {
protected:
    InstallCheckTest() : EngineTest("install_check") {}
    void SetUp() override
    {
        // The base SetUp has to run first: it prepares m_strDir, used for the path below, and the
        // partition map that Check passes on.
        EngineTest::SetUp();
        m_strPkg = m_strDir + "/Program.bin";
    }

    /* Builds the package, lets pfEdit change its table in memory, checks. */
    int Check(const std::vector<pkgtest::Image> &images, uint64_t ulType,
              const std::function<void(UPDATE_FILE_S *)> &pfEdit = nullptr, int bHandOver = 0, int bForce = 0)
    {
        insttest::MakeSealedPackage(m_strPkg, images);
        uint32_t uiCount = 0;
        // The table is released with free, so the deleter is named explicitly; the early return
        // below needs no cleanup of its own.
        std::unique_ptr<UPDATE_FILE_S, decltype(&free)> table(UPDATE_GetFileStruct(m_strPkg.c_str(), &uiCount),
                                                              &free);
        if (table == nullptr) {
            ADD_FAILURE() << "no table";
            // 99 matches neither 0 nor -1, the results the tests expect, so a missing table cannot
            // pass as a verdict.
            return 99;
        }
        // The edit comes after the table is loaded and before capture starts, so the file keeps
        // its valid table and a failed expectation inside the edit still reaches the console.
        if (pfEdit) {
            pfEdit(table.get());
        }
        UPDATE_REQUEST_S stRequest = {ulType, bHandOver, bForce, 0};
        testing::internal::CaptureStdout();
        int iRet = UPDATE_CheckRequest(g_pstPartitionInfo, &stRequest, m_strPkg.c_str(), table.get(), uiCount,
                                       &m_stResult);
        m_strOut = testing::internal::GetCapturedStdout();
        return iRet;
    }

    std::string m_strPkg, m_strOut;
    UPDATE_REQUEST_RESULT_S m_stResult = {0, 0};
};

// Covers type bits 0x01, 0x02 and 0x20 (together 0x23) and deliberately has no boot loader, tool
// or customisation entry; the expected masks below depend on that.
const std::vector<pkgtest::Image> kFull = {{UPDATE_INDEX_KERNEL, pkgtest::RandomBytes(1000, 3)},
                                           {UPDATE_INDEX_PROGRAM, pkgtest::RandomBytes(2000, 4)},
                                           {UPDATE_INDEX_WEB, pkgtest::RandomBytes(500, 5)}};

TEST_F(InstallCheckTest, CarriedMissingAndNothingToInstall)
{
    const std::vector<pkgtest::Image> noWeb = {kFull[0], kFull[1]};
    const std::vector<pkgtest::Image> customOnly = {{kCustom, pkgtest::RandomBytes(100, 6)}};
    // Only bits that stand for an image show up in the masks: 0xE3 with the full set gives carried
    // 0x23, while 0xC0 appears in neither. Missing images alone are not an error as long as
    // something remains to be done.
    struct {
        const char *pszName;
        std::vector<pkgtest::Image> images;
        uint64_t ulType;
        int iRet;
        uint64_t ulCarried, ulMissing;
        const char *pszOut;
    } cases[] = {
        {"full set", kFull, 0xE3, 0, 0x23, 0, ""},
        {"web missing", noWeb, 0xE3, 0, 0x03, 0x20, "package carries no activex image: /dev/mtd6 skipped"},
        {"boot loader missing", kFull, 0x44, -1, 0, 0x04,
         "package carries none of the requested components, nothing installed."},
        {"configuration needs no image", kFull, 0x48, 0, 0, 0, ""},
        {"archive alone makes a full set", customOnly, 0xE3, 0, 0, 0x23, ""},
        {"program alone from an archive-only package", customOnly, 0x42, -1, 0, 0x02, "nothing installed"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.pszName);
        EXPECT_EQ(c.iRet, Check(c.images, c.ulType));
        EXPECT_EQ(c.ulCarried, m_stResult.ulCarried);
        EXPECT_EQ(c.ulMissing, m_stResult.ulMissing);
        // An empty pszOut is found in every string, so those rows make no statement about the
        // output.
        EXPECT_NE(std::string::npos, m_strOut.find(c.pszOut)) << m_strOut;
    }
}

TEST_F(InstallCheckTest, EveryUsedEntryInTheFileAndInItsPartition)
{
    // The inner lambda captures by value because it is called after entry has returned, when
    // references to the parameters would dangle.
    auto entry = [](uint32_t uiIndex, uint32_t uiOffset, uint32_t uiLength) {
        return [=](UPDATE_FILE_S *t) {
            t[uiIndex].FileOffset = uiOffset;
            t[uiIndex].FileLength = uiLength;
        };
    };
    // The boot loader is included so that request 0x44 has something to install and its row can
    // only fail through the damaged archive entry.
    const std::vector<pkgtest::Image> withTool = {kFull[0], kFull[1], {UPDATE_INDEX_UBOOT, pkgtest::RandomBytes(300, 1)},
                                                  {kTool, pkgtest::RandomBytes(100, 7)},
                                                  {kCustom, pkgtest::RandomBytes(100, 8)}};
    // The wrapping rows use 0xFFFFF000 + 0x2000, which in 32 bits gives 0x1000: a sum kept in 32
    // bits would look like an end near the start of the file. The other bad rows use a 1 MiB
    // length, which runs past the end without wrapping.
    struct {
        const char *pszName;
        uint64_t ulType;
        std::function<void(UPDATE_FILE_S *)> pfEdit;
        int bHandOver;
        int iRet;
        const char *pszOut;
    } cases[] = {
        {"program past the end", 0xE3, entry(UPDATE_INDEX_PROGRAM, 5000, 1u << 20), 0, -1, "reaches past the end of"},
        {"program offset wraps", 0xE3, entry(UPDATE_INDEX_PROGRAM, 0xFFFFF000u, 0x2000), 0, -1,
         "offset 4294963200 + length 8192 wraps 32 bits, /dev/mtd5 left untouched."},
        {"an unrequested entry is not looked at", 0x42, entry(UPDATE_INDEX_KERNEL, 0xFFFFF000u, 0x2000), 0, 0, ""},
        {"tool past the end when handing over", 0xE3, entry(kTool, 4096, 1u << 20), 1, -1, "the update tool"},
        {"tool not used when installing here", 0xE3, entry(kTool, 4096, 1u << 20), 0, 0, ""},
        {"archive past the end", 0xE3, entry(kCustom, 4096, 1u << 20), 0, -1, "the customisation"},
        {"archive not applied by a boot loader request", 0x44, entry(kCustom, 4096, 1u << 20), 0, 0, ""},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.pszName);
        EXPECT_EQ(c.iRet, Check(withTool, c.ulType, c.pfEdit, c.bHandOver));
        EXPECT_NE(std::string::npos, m_strOut.find(c.pszOut)) << m_strOut;
    }
}

TEST_F(InstallCheckTest, ImageLargerThanItsRegion)
{
    /* The file is long enough; the region is not. */
    auto big = [this](uint64_t ulLength) {
        return [this, ulLength](UPDATE_FILE_S *t) {
            // Grows the file to exactly the end of the edited entry, so the end-of-file test
            // passes and only the partition size can reject the image.
            EXPECT_EQ(0, truncate(m_strPkg.c_str(), static_cast<off_t>(4096 + ulLength)));
            t[UPDATE_INDEX_KERNEL].FileOffset = 4096;
            t[UPDATE_INDEX_KERNEL].FileLength = static_cast<uint32_t>(ulLength);
        };
    };
    // A image exactly as large as the region is accepted; one byte more is refused.
    EXPECT_EQ(0, Check(kFull, 0x41, big(kKernelRegion)));
    EXPECT_EQ(-1, Check(kFull, 0x41, big(kKernelRegion + 1)));
    EXPECT_NE(std::string::npos,
              m_strOut.find("image of 12582913 bytes does not fit /dev/mtd4 (12582912 bytes), nothing erased."));
}

TEST_F(InstallCheckTest, ForcedBootLoaderIsCheckedWhenCarriedAndSkippedWhenNot)
{
    const std::vector<pkgtest::Image> withUboot = {kFull[0], {UPDATE_INDEX_UBOOT, pkgtest::RandomBytes(300, 1)}};
    // 4294967040 plus the image's 300 bytes exceeds 32 bits by 44, so the entry is rejected
    // whenever it is looked at. Type 0x41 does not ask for the boot loader, so only the force flag
    // brings it in.
    auto wrapUboot = [](UPDATE_FILE_S *t) { t[UPDATE_INDEX_UBOOT].FileOffset = 0xFFFFFF00u; };
    EXPECT_EQ(-1, Check(withUboot, 0x41, wrapUboot, 0, 1));
    EXPECT_EQ(0, Check(withUboot, 0x41, wrapUboot, 0, 0));
    // Forcing a boot loader the package lacks does not fail the request; it is reported as missing
    // while the kernel is still carried.
    EXPECT_EQ(0, Check({kFull[0]}, 0x41, nullptr, 0, 1));
    EXPECT_EQ(static_cast<uint64_t>(UPDATE_TYPE_UBOOT), m_stResult.ulMissing);
    EXPECT_EQ(static_cast<uint64_t>(UPDATE_TYPE_UIMAGE), m_stResult.ulCarried);
}

TEST_F(InstallCheckTest, HandOverOnlyFromAFirstStageWithATool)
{
    // All lengths start at zero, and a tool entry of length zero counts as no tool.
    UPDATE_FILE_S astTable[11] = {};
    EXPECT_EQ(0, UPDATE_WillHandOver(g_pstPartitionInfo, 0xE3, astTable, 11));
    astTable[kTool].FileLength = 10;
    EXPECT_EQ(1, UPDATE_WillHandOver(g_pstPartitionInfo, 0xE3, astTable, 11));
    // 0xA3 is 0xE3 without bit 0x40, and that alone prevents the hand-over although the tool is
    // present.
    EXPECT_EQ(0, UPDATE_WillHandOver(g_pstPartitionInfo, 0xA3, astTable, 11));
    EXPECT_EQ(0, UPDATE_WillHandOver(g_pstPartitionInfo, 0xE3, astTable, kTool));
}

TEST(InstallCheckNames, ComponentList)
{
    char szOut[64];
    UPDATE_ComponentNames(0x27, szOut, sizeof(szOut));
    EXPECT_STREQ("uImage program activex uboot", szOut);
    // The buffer still holds the previous list, so this also shows that an empty mask overwrites
    // it with an empty string.
    UPDATE_ComponentNames(0, szOut, sizeof(szOut));
    EXPECT_STREQ("", szOut);
    // Ten bytes hold nine characters and the terminator; "uImage program" needs fifteen, so the
    // second name is dropped whole rather than cut short.
    UPDATE_ComponentNames(0x27, szOut, 10);
    EXPECT_STREQ("uImage", szOut);
}

}  // namespace
