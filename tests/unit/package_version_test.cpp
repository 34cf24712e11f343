/*
 * Pins down how an update package is accepted or refused. Version texts are split into a type and
 * a value and compared with the installed version, and the board name is looked up in a
 * '$'-separated list. The final check joins these steps: it takes paths and flags in a request,
 * cuts the head text in place and leaves both versions in the global g_stUpdateVersion. Input
 * files live in a scratch directory of the test that needs them. Printed messages are captured,
 * and a running capture has to be fetched before another one starts.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "package/package.h"
#include "package/ver_cmp.h"
#include "package/version.h"
#include "package_fixture.h"

using namespace pkgtest;

namespace {

// The result gives the image's rank against the board: 1 newer, -1 older, 0 equal. The rows also
// fix two overlaps: a text that does not parse gives 0, just like equal versions, and a differing
// type gives -1, just like an older image. A caller cannot tell these apart by the result alone.
TEST(PackageVersion, CompareTable)
{
    // Values are compared from the left, so R1023 (423000000) beats R1022P99 (422990000) although
    // 99 is the larger P. A C segment is dropped only from the board and only when the image has
    // none: B1022 equals B1022C00101, but B1022C00101 against B1022 keeps type 10001 against 10000
    // and gives -1.
    const struct {
        const char *pszImage;
        const char *pszBoard;
        int iExpect;
    } astCases[] = {
        {"R1022P16", "R1022P15", 1},
        {"R1022P15", "R1022P15", 0},
        {"R1022P14", "R1022P15", -1},
        {"R1023", "R1022P99", 1},
        {"B1022C00101", "B1022", -1},    /* types 10001 and 10000 differ */
        {"B1023", "B1022C00101", 1},     /* board's C segment left out */
        {"B1022", "B1022C00101", 0},
        {"B1022C00102", "B1022C00101", 1},
        {"B1022C00101", "B1022C00201", -1}, /* other C type */
        {"R1022L03C00101", "R1022L02C00101", 1},
        {"R1022P15L03", "R1022P15L02", 1},
        {"R10221P15", "R10221P14", 1},   /* long form */
        {"R10221P15", "R10321P15", -1},  /* long form, other type */
        {"R1122P15", "R1022P15", -1},    /* other type part */
        {"E1022", "R1022", 1},           /* letter digit 5 above 4 */
        {"D1022", "A1022", -1},
        {"F1022", "E1022", 0},           /* E and F share a digit */
        {"X1022P15", "R1022P15", 0},     /* invalid image */
        {"R1022P15", "X1022P15", 0},     /* invalid board */
        {"R1022P15Q", "R1022P14", 0},    /* Q after P */
        {"R1022L03P01", "R1022", 0},     /* P after L */
        {"R102", "R1022", -1},           /* short text: end markers rank lowest */
        {"R1022P14", "R1022P15T", 1},    /* T on the installed side */
        {"D0000T", "R9999", 1},          /* T on the image side */
        {"", "R1022", 0},
        {"R1022", "", 0},
    };
    // One capture spans the loop and the NULL calls, so the messages are searched for once, after
    // the table is done.
    testing::internal::CaptureStdout();
    for (const auto &c : astCases) {
        EXPECT_EQ(VER_Compare(c.pszImage, c.pszBoard), c.iExpect) << c.pszImage << " vs " << c.pszBoard;
    }
    // NULL on either side gives -1, unlike an empty text, which gives 0 in the table above.
    EXPECT_EQ(VER_Compare(NULL, "R1022"), -1);
    EXPECT_EQ(VER_Compare("R1022", NULL), -1);
    std::string strOut = testing::internal::GetCapturedStdout();
    EXPECT_NE(strOut.find("Invalid img version X1022P15\n"), std::string::npos);
    EXPECT_NE(strOut.find("Invalid board version X1022P15\n"), std::string::npos);
    // The nine characters of 422160000 are 4 for the letter R, 22 from the end of 1022, 16 from P,
    // then 00 for the absent L and 00 for the absent C.
    EXPECT_NE(strOut.find("Image version R1022P16 (Type 10000, Value 422160000, C 0), Board version R1022P15 "
                          "(Type 10000, Value 422150000, C 0)\n"),
              std::string::npos);
}

// The type takes the leading digits of the number plus three digits of the C segment, and the
// value takes the rest. R1022P15C00207 gives type 10 + 002 and value 4, 22, 15, 00, 07. In the
// long form R10221P15 the split moves one digit to the right: type 102 + 000, value 4, 21, 15, 00,
// 00.
TEST(PackageVersion, ParseFields)
{
    // iC is not simply "has a C segment": R1022L03C00101 puts its C digits into type and value
    // (10001 and 422000301) and still reports 0.
    const struct {
        const char *pszText;
        const char *pszValue;
        const char *pszType;
        int iC;
        int iLong;
    } astCases[] = {
        {"R1022P15", "422150000", "10000", 0, 0},
        {"B1022C00101", "422000001", "10001", 1, 0},
        {"R1022P15C00207", "422150007", "10002", 1, 0},
        {"R1022L03C00101", "422000301", "10001", 0, 0},
        {"R10221P15", "421150000", "102000", 0, 1},
        {"A12AB", "1AB000000", "12000", 0, 0},
    };
    for (const auto &c : astCases) {
        SCOPED_TRACE(c.pszText);
        // The sizes are exact: nine value characters and up to six type characters, as in 102000,
        // each with a terminator. A longer result would overrun them.
        char szValue[10];
        char szType[7];
        // Both flags start at -1, a value no row expects, so a flag the parser leaves unset fails
        // the comparison.
        int iC = -1;
        int iLong = -1;
        // An assertion rather than an expectation, because the two text buffers hold nothing
        // readable until a parse has succeeded.
        ASSERT_EQ(VER_Parse(c.pszText, szValue, szType, &iC, &iLong), 1);
        EXPECT_STREQ(szValue, c.pszValue);
        EXPECT_STREQ(szType, c.pszType);
        EXPECT_EQ(iC, c.iC);
        EXPECT_EQ(iLong, c.iLong);
    }
    char szValue[10];
    char szType[7];
    int iC = 0;
    int iLong = 0;
    EXPECT_EQ(VER_Parse("R1022XY", szValue, szType, &iC, &iLong), 0);
    EXPECT_EQ(VER_Parse("", szValue, szType, &iC, &iLong), 0);
    // Three and two characters leave no room for a terminator, so the results are compared through
    // strings of explicit length. C12345 splits into 123 for the type and 45 for the value.
    char szTailType[3];
    char szTailValue[2];
    EXPECT_EQ(VER_ParseTail("C12345", szTailValue, szTailType), 1);
    EXPECT_EQ(std::string(szTailType, 3), "123");
    EXPECT_EQ(std::string(szTailValue, 2), "45");
    // The tail parser takes a C segment only; the same digits behind a P are refused.
    EXPECT_EQ(VER_ParseTail("P12345", szTailValue, szTailType), 0);
}

TEST(PackageVersion, CompatibilityList)
{
    // Builds BOARD1$BOARD2$...$BOARD65, one name more than the check looks at: BOARD64 is still
    // found, BOARD65 is not.
    std::string strSixtyFive;
    for (int i = 1; i <= 65; i++) {
        strSixtyFive += (i > 1 ? "$" : "") + std::string("BOARD") + std::to_string(i);
    }
    // Names are compared over their first 19 characters. The 25-character entry therefore matches
    // a board name ending in S (19 characters) and one that goes on with zz, but not the one
    // ending in R (18). Shorter names must match whole, so NVR_X and NVR_X1 differ in both
    // directions.
    const struct {
        std::string strList;
        const char *pszBoard;
        int iExpect;
    } astCases[] = {
        {"A$B$NVR_X1", "NVR_X1", 0},
        {"NVR_X1", "NVR_X", -1},
        {"NVR_X", "NVR_X1", -1},
        {"", "NVR_X1", -1},
        {strSixtyFive, "BOARD64", 0},
        {strSixtyFive, "BOARD65", -1},
        {"ABCDEFGHIJKLMNOPQRSTUVWXY", "ABCDEFGHIJKLMNOPQRS", 0}, /* 25-character name */
        {"ABCDEFGHIJKLMNOPQRSTUVWXY", "ABCDEFGHIJKLMNOPQRSzz", 0},
        {"ABCDEFGHIJKLMNOPQRSTUVWXY", "ABCDEFGHIJKLMNOPQR", -1},
        {"A$$B", "B", 0},
        {"$A$", "", -1}, /* empty names never match an empty board type */
        {"", "", -1},
    };
    testing::internal::CaptureStdout();
    for (const auto &c : astCases) {
        // The list goes into a zeroed array of 1280 bytes because the check takes a writable
        // buffer of that size, not a string of free length.
        char szList[1280] = {0};
        snprintf(szList, sizeof(szList), "%s", c.strList.c_str());
        EXPECT_EQ(UPDATE_CheckBoardType(szList, c.pszBoard), c.iExpect) << c.strList << " / " << c.pszBoard;
    }
    /* A full buffer without NUL: the 1280th character is not part of the list. */
    char szFull[1280];
    memset(szFull, 'x', sizeof(szFull));
    // The five bytes fill indexes 1275 to 1279. Since the last one is not read, the final name is
    // ABC and not ABCD, which the two calls show from both sides.
    memcpy(szFull + 1275, "$ABCD", 5);
    EXPECT_EQ(UPDATE_CheckBoardType(szFull, "ABCD"), -1);
    // Written again so that the second call starts from the same bytes, whatever the first one did
    // to the buffer.
    memcpy(szFull + 1275, "$ABCD", 5);
    EXPECT_EQ(UPDATE_CheckBoardType(szFull, "ABC"), 0);
    std::string strOut = testing::internal::GetCapturedStdout();
    EXPECT_NE(strOut.find("Board type is not compatible."), std::string::npos);
}

// Covers the order of the two paths, the trimming of values and the result when neither file can
// be opened.
TEST(PackageVersion, ReadsVersionFile)
{
    Scratch dir;
    // The second PUB line wins over the first, the blanks after INN: are skipped, and OTHER is
    // ignored. BUILD is split into a date of 10 and a time of 8 characters, so the xx behind the
    // time is cut off.
    WriteText(dir.Path("alt"), "PUB: R1022P15 trailing\nNEW:N7\nINN:  I9\nBUILD: 2024-03-07 09:05:03xx\n"
                               "PUB:R1022P16\nOTHER:x\n");
    char szPub[128] = "old";
    char szNew[128] = "old";
    char szInner[128] = "old";
    char szDate[11] = "";
    char szTime[9] = "";
    const UPDATE_VERSION_TEXTS_S stAll = {szPub, szNew, szInner, szDate, szTime};
    ASSERT_EQ(UPDATE_ReadVersionFile(dir.Path("absent").c_str(), dir.Path("alt").c_str(), &stAll), 0);
    EXPECT_STREQ(szPub, "R1022P16");
    EXPECT_STREQ(szNew, "N7");
    EXPECT_STREQ(szInner, "I9");
    EXPECT_STREQ(szDate, "2024-03-07");
    EXPECT_STREQ(szTime, "09:05:03");

    WriteText(dir.Path("main"), "PUB:MAIN\n");
    // A null member means the caller does not want that text; the other members are still filled.
    const UPDATE_VERSION_TEXTS_S stPubOnly = {szPub, nullptr, nullptr, nullptr, nullptr};
    // Both files exist now and the first path is preferred, so PUB comes from main and not from
    // alt.
    ASSERT_EQ(UPDATE_ReadVersionFile(dir.Path("main").c_str(), dir.Path("alt").c_str(), &stPubOnly), 0);
    EXPECT_STREQ(szPub, "MAIN");

    testing::internal::CaptureStdout();
    const UPDATE_VERSION_TEXTS_S stVersions = {szPub, szNew, szInner, nullptr, nullptr};
    EXPECT_EQ(UPDATE_ReadVersionFile(dir.Path("absent").c_str(), dir.Path("absent2").c_str(), &stVersions), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("open version file error"), std::string::npos);
    // After a failure the requested texts read Unknown instead of keeping the values of the
    // earlier calls.
    EXPECT_STREQ(szPub, "Unknown");
    EXPECT_STREQ(szNew, "Unknown");
    EXPECT_STREQ(szInner, "Unknown");
}

// Only the first line counts and its last character is dropped, newline or not: U2019 without a
// newline becomes U201. A line of 300 characters is cut to 127, which fills the 128-byte buffer
// with its terminator. An empty file is treated like an absent one.
TEST(PackageVersion, ReadsKernelLine)
{
    Scratch dir;
    WriteText(dir.Path("board"), "NVR_X1\nsecond\n");
    WriteText(dir.Path("noeol"), "U2019");
    WriteText(dir.Path("empty"), "");
    WriteText(dir.Path("long"), std::string(300, 'L') + "\n");
    char szLine[128];
    EXPECT_EQ(UPDATE_ReadKernelLine(dir.Path("board").c_str(), szLine), 0);
    EXPECT_STREQ(szLine, "NVR_X1");
    EXPECT_EQ(UPDATE_ReadKernelLine(dir.Path("noeol").c_str(), szLine), 0);
    EXPECT_STREQ(szLine, "U201");
    EXPECT_EQ(UPDATE_ReadKernelLine(dir.Path("long").c_str(), szLine), 0);
    EXPECT_EQ(strlen(szLine), 127u);
    EXPECT_EQ(UPDATE_ReadKernelLine(dir.Path("empty").c_str(), szLine), -1);
    EXPECT_STREQ(szLine, "Unknown");
    EXPECT_EQ(UPDATE_ReadKernelLine(dir.Path("absent").c_str(), szLine), -1);
    EXPECT_STREQ(szLine, "Unknown");
}

TEST(PackageVersion, CheckUpdateValid)
{
    Scratch dir;
    WriteText(dir.Path("version"), "PUB:R1022P15\nNEW:N1\n");
    WriteText(dir.Path("board"), "NVR_X1\n");
    // The paths are kept in named strings because the Paths entries hold bare pointers into them;
    // pointers into temporaries would dangle by the time the loop runs.
    const std::string strVersion = dir.Path("version");
    const std::string strBoard = dir.Path("board");
    const std::string strNoVersion = dir.Path("absent");
    const std::string strNoBoard = dir.Path("absent_board");
    struct Paths {
        const char *pszVersion;
        const char *pszBoard;
    };
    const Paths stPaths = {strVersion.c_str(), strBoard.c_str()};
    const Paths stNoVersion = {strNoVersion.c_str(), strBoard.c_str()};
    const Paths stNoBoard = {strVersion.c_str(), strNoBoard.c_str()};
    // -7 stands for a refused version and -8 for a refused board. Force lifts the version rule but
    // not the board rule. An older image passes with type 0x43 only when the run is not
    // check-only, and an installed version that cannot be read refuses the package.
    const struct {
        const char *pszName;
        const Paths *pstPaths;
        uint16_t usForce;
        uint16_t usCheck;
        uint16_t usType;
        const char *pszPub;
        const char *pszCompat;
        int iExpect;
    } astCases[] = {
        {"newer", &stPaths, 0, 0, 0x03, "R1022P16", "NVR_X1", 0},
        {"same", &stPaths, 0, 0, 0x03, "R1022P15", "NVR_X1", -7},
        {"older check-only", &stPaths, 0, 1, 0x43, "R1022P14", "NVR_X1", -7},
        {"older first stage", &stPaths, 0, 0, 0x43, "R1022P14", "NVR_X1", 0},
        {"older forced", &stPaths, 1, 0, 0x03, "R1022P14", "NVR_X1", 0},
        {"other board", &stPaths, 1, 0, 0x03, "R1022P16", "NVR_Y$NVR_Z", -8},
        {"board unreadable", &stNoBoard, 0, 0, 0x03, "R1022P16", "NVR_X1", -8},
        {"no version file", &stNoVersion, 0, 0, 0x03, "R1022P16", "NVR_X1", -7},
    };
    testing::internal::CaptureStdout();
    for (const auto &c : astCases) {
        SCOPED_TRACE(c.pszName);
        char szHead[256] = {0};
        // The head text has four '$' fields: inner version, a tag, the public version and the CRC
        // in decimal. The CRC used here lies above the signed 32-bit range, so it also proves that
        // the number is read as unsigned.
        snprintf(szHead, sizeof(szHead), "INNER7$tag$%s$3735928559", c.pszPub);
        char szCompat[1280] = {0};
        snprintf(szCompat, sizeof(szCompat), "%s", c.pszCompat);
        uint32_t uiCrc = 0;
        // Filling the record with x shows that the check writes and terminates each text compared
        // below. LocalInnerVersion must come out empty because the version file has no INN line.
        memset(&g_stUpdateVersion, 'x', sizeof(g_stUpdateVersion));
        const UPDATE_VALID_REQUEST_S stValid = {c.pstPaths->pszVersion, nullptr, c.pstPaths->pszBoard, c.usForce,
                                                c.usCheck, c.usType, nullptr};
        int iRet = UPDATE_CheckUpdateValid(&stValid, szHead, szCompat, &uiCrc);
        EXPECT_EQ(iRet, c.iExpect);
        if (c.pstPaths != &stNoVersion) {
            EXPECT_EQ(uiCrc, 3735928559u);
            EXPECT_STREQ(g_stUpdateVersion.LocalPubVersion, "R1022P15");
            EXPECT_STREQ(g_stUpdateVersion.LocalNewVersion, "N1");
            EXPECT_STREQ(g_stUpdateVersion.LocalInnerVersion, "");
            EXPECT_STREQ(g_stUpdateVersion.ImagePubVersion, c.pszPub);
            // The caller's head text is cut at its first '$', so it cannot be passed to a second
            // check as it is.
            EXPECT_STREQ(szHead, "INNER7");
        }
    }
    std::string strOut = testing::internal::GetCapturedStdout();
    EXPECT_NE(strOut.find("Local version bigger than or equal as update version, not need update!"),
              std::string::npos);
}

/* A re-run after a cut installation: the same version passes only for the
 * very package the in-progress record names; everything else keeps the rule. */
TEST(PackageVersion, CutInstallationMayBeInstalledAgain)
{
    Scratch dir;
    WriteText(dir.Path("version"), "PUB:R1022P15\nINN:INNER6\n");
    WriteText(dir.Path("board"), "NVR_X1\n");
    const std::string strVersion = dir.Path("version");
    const std::string strBoard = dir.Path("board");
    // The record joins public version, inner version and CRC of the package, not of the installed
    // software: the version file says INNER6, the record INNER7.
    const char *pszThis = "R1022P15$INNER7$3735928559"; /* the package of the same version */
    // The record lifts the rule for an equal version only. An older package stays refused even
    // when the record names it, and one differing field is enough to lose the exception, such as a
    // CRC that is lower by 1.
    const struct {
        const char *pszName;
        uint16_t usForce;
        uint16_t usCheck;
        uint16_t usType;
        const char *pszPub;
        const char *pszInProgress;
        int iExpect;
    } astCases[] = {
        {"same, record of this package", 0, 0, 0x03, "R1022P15", pszThis, 0},
        {"same, record of this package, check-only", 0, 1, 0x43, "R1022P15", pszThis, 0},
        {"same, no record", 0, 0, 0x03, "R1022P15", nullptr, -7},
        {"same, record emptied after success", 0, 0, 0x03, "R1022P15", "", -7},
        {"same, record of another inner version", 0, 0, 0x03, "R1022P15", "R1022P15$INNER8$3735928559", -7},
        {"same, record of another CRC", 0, 0, 0x03, "R1022P15", "R1022P15$INNER7$3735928558", -7},
        {"older, record of that package", 0, 0, 0x03, "R1022P14", "R1022P14$INNER7$3735928559", -7},
        {"older, record of the installed one", 0, 0, 0x03, "R1022P14", pszThis, -7},
        {"newer, no record", 0, 0, 0x03, "R1022P16", nullptr, 0},
        {"newer, record of another package", 0, 0, 0x03, "R1022P16", pszThis, 0},
        {"older, forced", 1, 0, 0x03, "R1022P14", nullptr, 0},
        {"same, forced", 1, 0, 0x03, "R1022P15", nullptr, 0},
    };
    for (const auto &c : astCases) {
        SCOPED_TRACE(c.pszName);
        char szHead[256] = {0};
        snprintf(szHead, sizeof(szHead), "INNER7$tag$%s$3735928559", c.pszPub);
        char szCompat[1280] = "NVR_X1";
        uint32_t uiCrc = 0;
        // Captured per case, since the absence of a message is checked too and must not be blurred
        // by the output of other rows.
        testing::internal::CaptureStdout();
        const UPDATE_VALID_REQUEST_S stValid = {strVersion.c_str(), nullptr, strBoard.c_str(), c.usForce, c.usCheck,
                                                c.usType, c.pszInProgress};
        int iRet = UPDATE_CheckUpdateValid(&stValid, szHead, szCompat, &uiCrc);
        std::string strOut = testing::internal::GetCapturedStdout();
        EXPECT_EQ(iRet, c.iExpect);
        bool bAgain = strOut.find("Installation of R1022P15 was cut, installing it again.\n") != std::string::npos;
        // The notice belongs to the exception alone: forced runs and newer packages also return 0
        // but must not print it.
        EXPECT_EQ(bAgain, c.usForce == 0 && c.iExpect == 0 && strcmp(c.pszPub, "R1022P15") == 0) << strOut;
        bool bRefused = strOut.find("Local version bigger than or equal as update version, not need update!") !=
                        std::string::npos;
        EXPECT_EQ(bRefused, c.iExpect == -7) << strOut;
    }
}

TEST(PackageVersion, InProgressRecordNamesThePackage)
{
    // The longest record is 127 + 1 + 127 + 1 + 10 = 266 characters and a terminator, so
    // UPDATE_IN_PROGRESS_LEN has to be at least 267.
    char szOut[UPDATE_IN_PROGRESS_LEN];
    ASSERT_EQ(UPDATE_FormatInProgress("B0129P31", "QMDX", 42u, szOut, sizeof(szOut)), 0);
    EXPECT_STREQ(szOut, "B0129P31$QMDX$42");
    /* Cut as the version record keeps them, so the job's copy of a long
     * inner version and the check's own make the same record. */
    const std::string strLong(200, 'i');
    ASSERT_EQ(UPDATE_FormatInProgress(strLong.c_str(), strLong.c_str(), 4294967295u, szOut, sizeof(szOut)), 0);
    EXPECT_EQ(std::string(szOut), strLong.substr(0, 127) + "$" + strLong.substr(0, 127) + "$4294967295");
    // The record needs 16 characters and a terminator. With room for 10 it is refused and the
    // output emptied, so no shortened record can be mistaken for a real one.
    EXPECT_EQ(UPDATE_FormatInProgress("B0129P31", "QMDX", 42u, szOut, 10), -1);
    EXPECT_STREQ(szOut, "");
}

}  // namespace

namespace {

/* The walker every '$'-list reader shares: head text, compatibility list,
 * mkpackage's checks. */
TEST(DollarList, ItemsIncludeEmptyOnesAndStopAtTheLimit)
{
    // A text with n separators inside the limit gives n + 1 items, so the empty text still gives
    // one. A limit of 4 cuts AB$CD to AB and C; a limit of 3 ends just behind the separator and
    // leaves an empty last item.
    const struct {
        const char *pszText;
        size_t uiMax;
        std::vector<std::string> vecItems;
    } astCases[] = {
        {"A$B$C", 100, {"A", "B", "C"}},
        {"A$$B", 100, {"A", "", "B"}},
        {"A$", 100, {"A", ""}},
        {"", 100, {""}},
        {"$", 100, {"", ""}},
        {"AB$CD", 4, {"AB", "C"}},
        {"AB$CD", 3, {"AB", ""}},
    };
    for (const auto &c : astCases) {
        SCOPED_TRACE(std::string(c.pszText) + " / " + std::to_string(c.uiMax));
        UPDATE_LIST_S stList;
        UPDATE_ListStart(&stList, c.pszText, c.uiMax);
        std::vector<std::string> vecGot;
        const char *pszItem = nullptr;
        size_t uiLen = 0;
        while (UPDATE_ListNext(&stList, &pszItem, &uiLen)) {
            // An item is a pointer into the text and a length, with no terminator of its own, so
            // the copy has to use the length.
            vecGot.emplace_back(pszItem, uiLen);
        }
        EXPECT_EQ(vecGot, c.vecItems);
    }
}

}  // namespace
