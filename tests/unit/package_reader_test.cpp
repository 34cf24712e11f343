/*
 * Exercises the reading side of an update package: splitting its head line, loading the head and
 * the compatibility list, opening a local package, reading the sub-image table and copying byte
 * ranges out to files. Apart from the pure string split, the tests put bytes into files in a
 * scratch directory, often patching or cutting them first, and hand the path to the reader.
 * Results are judged by return code, filled buffers and the text printed to stdout, so calls whose
 * messages matter sit between the start and the end of a capture. Tables that the reader returns
 * belong to the test, which frees them.
 */
#include <gtest/gtest.h>

#include "package/package.h"
#include "package/package_checked.h"
#include "package/ver_cmp.h"
#include "package/version.h"
#include "common/update_log.h"
#include "common/update_option.h"
#include "package_fixture.h"

using namespace pkgtest;

namespace {

// One head line and what it must split into. The number is expected both as text and as a value,
// because the two can differ when the digits exceed 32 bits.
struct HeadCase {
    const char *pszHead;
    const char *pszInner;
    const char *pszTag;
    const char *pszPub;
    const char *pszCrc;
    uint32_t uiCrc;
};

// A field that is missing reads as an empty string and a missing number as 0, while anything after
// the fourth field is ignored. Inner is cut at 128 characters, tag at 32 and the number text at 10
// digits.
TEST(PackageHead, SplitsFieldsWithLimits)
{
    const std::string strLongInner(130, 'i');
    const std::string strLongTag(40, 't');
    // This string must outlive the table below, which keeps only its c_str() pointer.
    const std::string strLongInnerHead = strLongInner + "$" + strLongTag + "$P$7";
    // The number rows walk the limits: 12345678901 has eleven digits and is cut to 1234567890,
    // 4294967295 is the largest value that fits, and 9999999999 has ten digits but is too large,
    // so its text stays while the value stops at 0xFFFFFFFF.
    const HeadCase astCases[] = {
        {"X$Y$Z$123", "X", "Y", "Z", "123", 123},
        {"X$Y$Z$123$fifth", "X", "Y", "Z", "123", 123},
        {"X", "X", "", "", "", 0},
        {"X$Y", "X", "Y", "", "", 0},
        {"a$b$c$12345678901", "a", "b", "c", "1234567890", 1234567890u},
        {"a$b$c$4294967295", "a", "b", "c", "4294967295", 0xFFFFFFFFu},
        {"a$b$c$9999999999", "a", "b", "c", "9999999999", 0xFFFFFFFFu},
        {"$$$", "", "", "", "", 0},
        {strLongInnerHead.c_str(), "", "", "P", "7", 7},
    };
    for (const HeadCase &c : astCases) {
        SCOPED_TRACE(c.pszHead);
        UPDATE_HEAD_FIELDS_S st;
        UPDATE_ParseHead(c.pszHead, &st);
        // The row is recognised by pointer, not by content. Its inner and tag columns are left
        // empty in the table because the expected values are computed here from the long strings.
        if (c.pszHead == strLongInnerHead.c_str()) {
            EXPECT_EQ(std::string(st.szInner), strLongInner.substr(0, 128));
            EXPECT_EQ(std::string(st.szTag), strLongTag.substr(0, 32));
        } else {
            EXPECT_STREQ(st.szInner, c.pszInner);
            EXPECT_STREQ(st.szTag, c.pszTag);
        }
        EXPECT_STREQ(st.szPub, c.pszPub);
        EXPECT_STREQ(st.szCrc, c.pszCrc);
        EXPECT_EQ(st.uiCrc, c.uiCrc);
    }
}

TEST(PackageHead, ReadsHeadAndCompatList)
{
    Scratch dir;
    Bytes pkg = MakePackage("R1$tag$R1022P15$42", "BOARD_A$BOARD_B", {{0, Bytes(10, 1)}}, 1);
    WriteFile(dir.Path("Program.bin"), pkg);
    char szHead[256];
    char szCompat[1280];
    unsigned char aucDig[32] = {0};
    // No key file exists at the given path. The call still succeeds, and the digest reads as 32
    // zero bytes, shown as 64 hex zeros.
    ASSERT_EQ(UPDATE_ReadImageHead(dir.Path("Program.bin").c_str(), dir.Path("no_key").c_str(), szHead, szCompat,
                                   aucDig),
              0);
    EXPECT_STREQ(szHead, "R1$tag$R1022P15$42");
    EXPECT_STREQ(szCompat, "BOARD_A$BOARD_B");
    EXPECT_EQ(Hex(aucDig, 32), std::string(64, '0'));
}

TEST(PackageHead, HeadWithoutNulReadsAs255Characters)
{
    Scratch dir;
    Bytes pkg(4096, 0);
    // Both fields are filled to their last byte, so no NUL separates them. The reader gives up the
    // last byte of each buffer for the terminator, which leaves 255 of 256 and 1279 of 1280
    // characters.
    memset(&pkg[0], 'H', 256);
    memset(&pkg[256], 'C', 1280);
    WriteFile(dir.Path("p"), pkg);
    char szHead[256];
    char szCompat[1280];
    unsigned char aucDig[32] = {0};
    ASSERT_EQ(UPDATE_ReadImageHead(dir.Path("p").c_str(), NULL, szHead, szCompat, aucDig), 0);
    EXPECT_EQ(strlen(szHead), 255u);
    EXPECT_EQ(strlen(szCompat), 1279u);
}

TEST(PackageHead, ShortFileYieldsZeroFilledHead)
{
    Scratch dir;
    WriteText(dir.Path("p"), "A$B$C$1");
    char szHead[256];
    char szCompat[1280];
    // Filling the buffers with 'x' first proves that the zeros checked later come from the reader:
    // the file holds just 7 characters, yet byte 200 of the head must be 0.
    memset(szHead, 'x', sizeof(szHead));
    memset(szCompat, 'x', sizeof(szCompat));
    unsigned char aucDig[32] = {0};
    ASSERT_EQ(UPDATE_ReadImageHead(dir.Path("p").c_str(), NULL, szHead, szCompat, aucDig), 0);
    EXPECT_STREQ(szHead, "A$B$C$1");
    EXPECT_EQ(szHead[200], 0);
    EXPECT_STREQ(szCompat, "");
}

TEST(PackageHead, MissingPackageIsMinus3)
{
    Scratch dir;
    char szHead[256];
    char szCompat[1280];
    unsigned char aucDig[32] = {0};
    testing::internal::CaptureStdout();
    int iRet = UPDATE_ReadImageHead(dir.Path("absent").c_str(), NULL, szHead, szCompat, aucDig);
    std::string strOut = testing::internal::GetCapturedStdout();
    // A package that cannot be opened gives -3, which keeps it apart from the -1 of a failed
    // decrypt.
    EXPECT_EQ(iRet, -3);
    EXPECT_NE(strOut.find("Get version failed (error No such file or directory)"), std::string::npos) << strOut;
}

/* Key files the device may hold by mistake: each ends in the decrypt failure. */
TEST(PackageHead, BadPublicKeyFilesFailDecrypt)
{
    Scratch dir;
    Bytes pkg = MakePackage("A$B$C$1", "X", {{0, Bytes(10, 1)}}, 1);
    // Head and compatibility list take 256 + 1280 = 1536 bytes, so this fills the 512 bytes that
    // follow them. The cast wraps at 256, giving the values 0 to 255 twice.
    for (size_t i = 1536; i < 2048; i++) {
        pkg[i] = (unsigned char)i;
    }
    WriteFile(dir.Path("p"), pkg);
    // The first line has 2048 hex digits of 4 bits each, and its leading C sets the top bit, so
    // the number is a full 8192 bits long.
    const std::string strBig = "C" + std::string(2047, '5') + "\n10001\n";
    const struct {
        const char *pszName;
        std::string strContent;
        const char *pszMessage;
    } astCases[] = {
        {"empty", "", "mpi_read_file failed"},
        {"one_line", "C0FFEE1234567\n", "mpi_read_file failed"},
        {"bits8192", strBig, "rsa_pkcs1_decrypt failed"},
        {"garbage", "zz\nyy\n", "rsa_pkcs1_decrypt failed"},
    };
    for (const auto &c : astCases) {
        SCOPED_TRACE(c.pszName);
        WriteText(dir.Path(c.pszName), c.strContent);
        char szHead[256];
        char szCompat[1280];
        unsigned char aucDig[32] = {0};
        testing::internal::CaptureStdout();
        int iRet = UPDATE_ReadImageHead(dir.Path("p").c_str(), dir.Path(c.pszName).c_str(), szHead, szCompat, aucDig);
        std::string strOut = testing::internal::GetCapturedStdout();
        EXPECT_EQ(iRet, -1);
        EXPECT_NE(strOut.find(c.pszMessage), std::string::npos) << strOut;
        EXPECT_NE(strOut.find("Decrypt sha256 data failed!"), std::string::npos) << strOut;
    }
}

/* A local package is read once into the RAM package, head and table from
 * that copy; a missing one is explained, an unknown source fails in the fetch. */
TEST(PackageHead, OpenPackageReadsTheCopyOnce)
{
    Scratch dir;
    const Bytes pkg = MakePackage("I$T$P$5", "B1$B2", {{0, Bytes(3, 1)}}, 1);
    WriteFile(dir.Path("Program.bin"), pkg);
    // The directory for the RAM copy is created before the package is opened, since the copy is
    // expected at ram/Program.bin.
    mkdir(dir.Path("ram").c_str(), 0700);
    UPDATE_OPTION_S stOption = {};
    stOption.TransType = TRANS_TYPE_LOCAL;
    stOption.PathFlag = 1;
    stOption.UpdateType = 0x43;
    snprintf(stOption.path, sizeof(stOption.path), "%s", dir.Dir().c_str());
    const std::string strRam = dir.Path("ram/Program.bin"), strLog = dir.Path("fetch.log");
    const std::string strKey = dir.Path("no_pub_key");
    // The path structures hold pointers only, so the strings above, and stFetch for the next one,
    // must stay alive until the last release.
    const UPDATE_FETCH_PATHS_S stFetch = {strRam.c_str(), strLog.c_str(), UPDATE_FETCH_TFTP, UPDATE_FETCH_FTP, 1};
    const UPDATE_PACKAGE_PATHS_S stPaths = {strKey.c_str(), &stFetch, "/proc/self/fd", 0};
    {
        UPDATE_PACKAGE_S stPackage;
        UPDATE_PackageInit(&stPackage);
        testing::internal::CaptureStdout();
        ASSERT_EQ(UPDATE_OpenPackage(&stOption, &stPaths, &stPackage), 0);
        // The text is not needed here, but the capture has to be ended: gtest allows one stdout
        // capture at a time and the rows below start their own.
        testing::internal::GetCapturedStdout();
        EXPECT_STREQ(stPackage.szHead, "I$T$P$5");
        EXPECT_STREQ(stPackage.szCompatList, "B1$B2");
        EXPECT_EQ(stPackage.uiCrc, 5u);
        ASSERT_NE(stPackage.pstTable, nullptr);
        EXPECT_EQ(stPackage.uiCount, 1u);
        EXPECT_EQ(std::string(stPackage.szLocalFile), strRam);
        EXPECT_EQ(ReadFile(strRam), pkg);
        UPDATE_PackageRelease(&stPackage, &stPaths);
        /* The run's own copy goes with it. */
        EXPECT_FALSE(Exists(strRam));
    }
    const struct {
        uint16_t usTransType;
        const char *pszPath;
        const char *pszLine;
    } astCases[] = {
        {77, "", "Get remote bin file failed."},
        {TRANS_TYPE_LOCAL, "/nonexistent/dir", "-local takes a directory holding Program.bin: /nonexistent/dir does not exist"},
    };
    // The option structure is shared by the rows. An empty path leaves the directory set earlier
    // in place, so the first row fails through its transfer type 77 alone.
    for (const auto &c : astCases) {
        SCOPED_TRACE(c.pszLine);
        stOption.TransType = c.usTransType;
        if (c.pszPath[0] != '\0') {
            snprintf(stOption.path, sizeof(stOption.path), "%s", c.pszPath);
        }
        UPDATE_PACKAGE_S stPackage;
        UPDATE_PackageInit(&stPackage);
        testing::internal::CaptureStdout();
        EXPECT_NE(UPDATE_OpenPackage(&stOption, &stPaths, &stPackage), 0);
        std::string strOut = testing::internal::GetCapturedStdout();
        EXPECT_NE(strOut.find(c.pszLine), std::string::npos) << strOut;
        EXPECT_NE(strOut.find("Failed to get Image head."), std::string::npos) << strOut;
        // After a failed open the descriptor is still -1, and releasing the package is still
        // expected to work.
        EXPECT_EQ(stPackage.stVerified.iFd, -1);
        UPDATE_PackageRelease(&stPackage, &stPaths);
    }
}

TEST(PackageHead, VersionComparisonLogsUnderItsModule)
{
    Scratch dir;
    ASSERT_EQ(UPDATE_LogOpen(dir.Path("log").c_str()), 0);
    testing::internal::CaptureStdout();
    VER_Compare("X1", "R1022");
    char szList[16] = "A$B";
    EXPECT_NE(0, UPDATE_CheckBoardType(szList, "C"));
    testing::internal::GetCapturedStdout();
    // The log is closed before it is read back, so that the file is complete by then.
    UPDATE_LogClose();
    std::string strLog;
    Bytes log = ReadFile(dir.Path("log"));
    strLog.assign(log.begin(), log.end());
    // The two calls must log under different module names: the rejected version X1 under ver_cmp,
    // the board mismatch under update.
    EXPECT_NE(strLog.find("[ver_cmp "), std::string::npos) << strLog;
    EXPECT_NE(strLog.find("]Invalid img version X1\n"), std::string::npos) << strLog;
    EXPECT_NE(strLog.find("[update "), std::string::npos) << strLog;
    EXPECT_NE(strLog.find("]Get compatible board type: A, pszBoardType: C\n"), std::string::npos) << strLog;
}

TEST(PackageTable, IndexPastCountReadsEmpty)
{
    Scratch dir;
    // The count says 3, but entries are given for indexes 0 and 2 only.
    Bytes pkg = MakePackage("h", "c", {{0, Bytes(5, 1)}, {2, Bytes(7, 2)}}, 3);
    WriteFile(dir.Path("p"), pkg);
    uint32_t uiCount = 0;
    UPDATE_FILE_S *pst = UPDATE_GetFileStruct(dir.Path("p").c_str(), &uiCount);
    ASSERT_NE(pst, nullptr);
    EXPECT_EQ(uiCount, 3u);
    EXPECT_EQ(UPDATE_FileEntry(pst, uiCount, 2)->FileLength, 7u);
    EXPECT_EQ(UPDATE_FileEntry(pst, uiCount, 2)->FlashOffset, 0x200000u);
    EXPECT_STREQ(UPDATE_FileEntry(pst, uiCount, 2)->FileName, "image2");
    // An index at or past the count gives a zeroed entry instead of a null pointer, so callers can
    // read its fields directly. The same holds for a null table with count 0, checked below.
    const UPDATE_FILE_S *pstTen = UPDATE_FileEntry(pst, uiCount, 10);
    EXPECT_EQ(pstTen->FileLength, 0u);
    EXPECT_EQ(pstTen->FileOffset, 0u);
    EXPECT_EQ(pstTen->FileName[0], 0);
    EXPECT_EQ(UPDATE_FileEntry(NULL, 0, 0)->FileLength, 0u);
    free(pst);
}

TEST(PackageTable, RefusesMissingOrZeroCount)
{
    Scratch dir;
    Bytes zero = MakePackage("h", "c", {}, 0);
    WriteFile(dir.Path("zero"), zero);
    WriteFile(dir.Path("exact2048"), Bytes(2048, 7));
    WriteFile(dir.Path("short"), Bytes(100, 7));
    // A stored count of 0 is refused, and so are files of 2048 and 100 bytes. The count pointer
    // may be null.
    const char *apszNames[] = {"zero", "exact2048", "short"};
    for (const char *pszName : apszNames) {
        SCOPED_TRACE(pszName);
        testing::internal::CaptureStdout();
        UPDATE_FILE_S *pst = UPDATE_GetFileStruct(dir.Path(pszName).c_str(), nullptr);
        std::string strOut = testing::internal::GetCapturedStdout();
        EXPECT_EQ(pst, nullptr);
        EXPECT_NE(strOut.find("Read image file failed. BinFile:" + dir.Path(pszName)), std::string::npos) << strOut;
        free(pst);
    }
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_GetFileStruct(dir.Path("absent").c_str(), nullptr), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Get patifition failed."), std::string::npos);
}

TEST(PackageTable, HugeCountAndTruncatedTableDoNotCrash)
{
    Scratch dir;
    Bytes pkg = MakePackage("h", "c", {{0, Bytes(5, 1)}, {1, Bytes(6, 2)}}, 2);
    // The stored count is replaced by the largest 32-bit value while the file still holds two real
    // entries. The message prints the stored number, and the real entries stay readable.
    PutLe32(pkg, UPDATE_COUNT_OFFSET, 0xFFFFFFFFu);
    WriteFile(dir.Path("huge"), pkg);
    uint32_t uiCount = 0;
    testing::internal::CaptureStdout();
    UPDATE_FILE_S *pst = UPDATE_GetFileStruct(dir.Path("huge").c_str(), &uiCount);
    std::string strOut = testing::internal::GetCapturedStdout();
    ASSERT_NE(pst, nullptr);
    EXPECT_NE(strOut.find("sub image count 4294967295"), std::string::npos) << strOut;
    EXPECT_EQ(UPDATE_FileEntry(pst, uiCount, 1)->FileLength, 6u);
    EXPECT_EQ(UPDATE_FileEntry(pst, uiCount, 1000000)->FileLength, 0u);
    free(pst);

    /* Cut in the middle of entry 1: its length field is lost. */
    Bytes cut(pkg.begin(), pkg.begin() + UPDATE_TABLE_OFFSET + 144 + 100);
    // An entry takes 144 bytes, so entry 0 is whole and entry 1 keeps its first 100. Its name
    // survives, but its length reads 0. Count 5 also claims entries that the file does not hold,
    // and these read as empty.
    PutLe32(cut, UPDATE_COUNT_OFFSET, 5);
    WriteFile(dir.Path("cut"), cut);
    pst = UPDATE_GetFileStruct(dir.Path("cut").c_str(), &uiCount);
    ASSERT_NE(pst, nullptr);
    EXPECT_EQ(UPDATE_FileEntry(pst, uiCount, 0)->FileLength, 5u);
    EXPECT_EQ(UPDATE_FileEntry(pst, uiCount, 1)->FileLength, 0u);
    EXPECT_STREQ(UPDATE_FileEntry(pst, uiCount, 1)->FileName, "image1");
    EXPECT_EQ(UPDATE_FileEntry(pst, uiCount, 4)->FileLength, 0u);
    free(pst);
}

/* However large the package, a huge count loads no more than the cap: a
 * sparse 1 GiB file holds room for seven million entries. */
TEST(PackageTable, HugeCountInALargePackageIsCapped)
{
    Scratch dir;
    Bytes pkg = MakePackage("h", "c", {{0, Bytes(5, 1)}, {1, Bytes(6, 2)}}, 2);
    struct {
        uint32_t uiCount;
        off_t lSize;
        uint32_t uiLoaded;
    } astCases[] = {
        {0xFFFFFFFFu, off_t(1) << 30, UPDATE_TABLE_MAX_ENTRIES},
        {UPDATE_TABLE_MAX_ENTRIES + 1, off_t(1) << 20, UPDATE_TABLE_MAX_ENTRIES},
        {UPDATE_TABLE_MAX_ENTRIES, off_t(1) << 20, UPDATE_TABLE_MAX_ENTRIES},
        {20, off_t(1) << 30, 20},
    };
    for (const auto &c : astCases) {
        SCOPED_TRACE(c.uiCount);
        PutLe32(pkg, UPDATE_COUNT_OFFSET, c.uiCount);
        WriteFile(dir.Path("big"), pkg);
        // Growing the file after writing it adds a zero-filled tail without storing the data,
        // which keeps the 1 GiB rows cheap.
        ASSERT_EQ(truncate(dir.Path("big").c_str(), c.lSize), 0);
        uint32_t uiLoaded = 0;
        testing::internal::CaptureStdout();
        UPDATE_FILE_S *pst = UPDATE_GetFileStruct(dir.Path("big").c_str(), &uiLoaded);
        std::string strOut = testing::internal::GetCapturedStdout();
        ASSERT_NE(pst, nullptr);
        // The printed count is the stored one, not the capped one. The newline in the search text
        // keeps 20 from matching a longer number such as 200.
        EXPECT_NE(strOut.find("sub image count " + std::to_string(c.uiCount) + "\n"), std::string::npos) << strOut;
        EXPECT_EQ(uiLoaded, c.uiLoaded);
        EXPECT_EQ(UPDATE_FileEntry(pst, uiLoaded, 1)->FileLength, 6u);
        // The cap itself is the first index that can never be loaded, so it must read as empty in
        // each row.
        EXPECT_EQ(UPDATE_FileEntry(pst, uiLoaded, UPDATE_TABLE_MAX_ENTRIES)->FileLength, 0u);
        free(pst);
    }
}

TEST(PackageUnpack, CopiesRangesAndEdgeCases)
{
    Scratch dir;
    Bytes data = RandomBytes(600000, 11);
    WriteFile(dir.Path("p"), data);
    const struct {
        uint32_t uiOffset;
        uint32_t uiLength;
        size_t uiExpectLen;
    } astCases[] = {
        {4096, 300000, 300000},      /* spans two copy buffers */
        {0, 262144, 262144},         /* exactly one buffer */
        {100, 0, 0},                 /* length 0: empty file */
        {700000, 50, 0},             /* offset past the end: empty file */
        {599990, 1000, 10},          /* package ends early: copy stops */
    };
    for (const auto &c : astCases) {
        SCOPED_TRACE(c.uiOffset);
        // Old content in the target shows that the output is truncated: without that, the rows
        // expecting an empty file would find this text.
        WriteText(dir.Path("out"), "stale content to be truncated");
        ASSERT_EQ(UPDATE_UnpackFile(dir.Path("p").c_str(), c.uiOffset, c.uiLength, dir.Path("out").c_str()), 0);
        Bytes out = ReadFile(dir.Path("out"));
        ASSERT_EQ(out.size(), c.uiExpectLen);
        // The guard also keeps offset 700000 from forming an iterator past the end of the 600000
        // bytes.
        if (c.uiExpectLen > 0) {
            EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin() + c.uiOffset));
        }
    }
    testing::internal::CaptureStdout();
    // A missing package and an output path whose directory does not exist both return -3, so only
    // the messages tell them apart.
    EXPECT_EQ(UPDATE_UnpackFile(dir.Path("absent").c_str(), 0, 1, dir.Path("out").c_str()), -3);
    EXPECT_EQ(UPDATE_UnpackFile(dir.Path("p").c_str(), 0, 1, dir.Path("no/dir/out").c_str()), -3);
    std::string strOut = testing::internal::GetCapturedStdout();
    EXPECT_NE(strOut.find("Get Binfile: " + dir.Path("absent") + " failed"), std::string::npos) << strOut;
    EXPECT_NE(strOut.find("open pszUnpackFileName file:"), std::string::npos) << strOut;
}

}  // namespace
