/*
 * Follows a capability XML from text to language set to stored value. One group compares the
 * return value, out-parameters and printed text of UPDATE_GetXmlLanguage; the LanguageTable tests
 * check names, set bits and the formatted text on their own; the last group runs
 * UPDATE_LoadLanguage from the XML file to the CfgInfo value. A set is four 32-bit words with one
 * bit for each language code. The parameterized tests put their input in place first and capture
 * stdout around the call, because the messages are part of the expected result.
 */
#include "custom_fixture.h"

#include <string>

namespace {

// auiSupport and uiDefault are compared only when iRet is 0. strPrinted must equal the whole of
// stdout, so an empty string means that nothing may be printed.
struct XmlCase {
    const char *pszName;
    const char *pszXml; /* nullptr: no capability file */
    int iRet;
    uint32_t auiSupport[4];
    unsigned uiDefault;
    std::string strPrinted;
    friend void PrintTo(const XmlCase &c, std::ostream *os) { *os << c.pszName; }
};

// SupportLanguage sits behind another attribute and two levels below the root, so a reader has to
// find it by name and not by position.
std::string Devcap(const std::string &strSupport, const std::string &strCur)
{
    return "<?xml version=\"1.0\"?>\n<DevCap>\n <Ui>\n  <ACustomCfg Other=\"1\" SupportLanguage=\"" + strSupport +
           "\"/>\n </Ui>\n <Cfg><CurLanguage>" + strCur + "</CurLanguage></Cfg>\n</DevCap>\n";
}

// The cases keep only c_str() pointers into these strings, which therefore have to live as long as
// the tests run.
const std::string XML_3_1 = Devcap("3", "1");
const std::string XML_ZERO_SET = Devcap("0,0,0,0", "1");
const std::string XML_CUR_255 = Devcap("3", "255");
// 257 is 0x101 and its low 8 bits are 1; bit 1 is set in the value 2, so the default becomes 1.
const std::string XML_257 = Devcap("2", "257");
const std::string XML_FIVE = Devcap("1,2,3,4,5", "0");
// The first word is full and the second is 16, which is bit 4 and so code 32 + 4 = 36.
const std::string XML_HIGH = Devcap("4294967295,16", "36");
// 130 is 128 + 2, and bit 2 of 15 is set: an index that wrapped round to the first word would find
// the code supported.
const std::string XML_BEYOND = Devcap("15", "130");
const std::string XML_NO_CUR = "<DevCap><ACustomCfg SupportLanguage=\"3\"/></DevCap>";
const std::string XML_EMPTY_CUR = "<DevCap><ACustomCfg SupportLanguage=\"0\"/><CurLanguage></CurLanguage></DevCap>";
const std::string XML_NO_ATTR = "<DevCap><ACustomCfg/><CurLanguage>1</CurLanguage></DevCap>";
const std::string XML_NEITHER = "<DevCap><Other/></DevCap>";
// The empty piece keeps its place and gives 1, 0, 4, 0; splitting with strtok would merge the
// commas and give 1, 4.
const std::string XML_GAPS = Devcap("1,,4", "0");

// The arguments are turned into text as written, so they must be plain numbers and not variables.
#define NOT_IN(code, a, b, c, d) \
    "Default language(" #code ") is not in support language(" #a "/" #b "/" #c "/" #d ").\n"

class XmlTest : public CustomTest, public ::testing::WithParamInterface<XmlCase> {};

TEST_P(XmlTest, CapabilityFileGivesTheLanguages)
{
    const XmlCase &c = GetParam();
    if (c.pszXml != nullptr) {
        Put(m_strDevcap, c.pszXml);
    }
    // The fill pattern differs from zero, which is a valid result, so an untouched output can be
    // told from a cleared one.
    uint32_t auiSupport[4] = {0xAAAAAAAAu, 0xAAAAAAAAu, 0xAAAAAAAAu, 0xAAAAAAAAu};
    uint8_t ucDefault = 0xAA;
    testing::internal::CaptureStdout();
    int iRet = UPDATE_GetXmlLanguage(m_strDevcap.c_str(), auiSupport, &ucDefault);
    std::string strOut = testing::internal::GetCapturedStdout();
    EXPECT_EQ(iRet, c.iRet);
    EXPECT_EQ(strOut, c.strPrinted);
    if (c.iRet == 0) {
        EXPECT_EQ(std::vector<uint32_t>(auiSupport, auiSupport + 4),
                  std::vector<uint32_t>(c.auiSupport, c.auiSupport + 4));
        EXPECT_EQ(ucDefault, c.uiDefault);
    } else {
        /* neither out-parameter is touched */
        EXPECT_EQ(auiSupport[0], 0xAAAAAAAAu);
        EXPECT_EQ(ucDefault, 0xAA);
    }
}

// A missing CurLanguage counts as 255, as its message shows, and then fails the set check like a
// stated 255. When the set is all zero too, the inexistence message takes the place of the set
// message.
INSTANTIATE_TEST_SUITE_P(
    Files, XmlTest,
    ::testing::Values(
        XmlCase{"SupportedAndCurrent", XML_3_1.c_str(), 0, {3, 0, 0, 0}, 1, ""},
        XmlCase{"CurrentLanguageLow8Bits", XML_257.c_str(), 0, {2, 0, 0, 0}, 1, ""},
        XmlCase{"FifthNumberIgnored", XML_FIVE.c_str(), 0, {1, 2, 3, 4}, 0, ""},
        XmlCase{"EmptyPiecesAreZero", XML_GAPS.c_str(), 0, {1, 0, 4, 0}, 0, ""},
        XmlCase{"SecondWord", XML_HIGH.c_str(), 0, {0xFFFFFFFFu, 16, 0, 0}, 36, ""},
        XmlCase{"CurrentNotInTheSet", XML_ZERO_SET.c_str(), -1, {}, 0, NOT_IN(1, 0, 0, 0, 0)},
        XmlCase{"CodeBeyondTheSetNeverSupported", XML_BEYOND.c_str(), -1, {}, 0, NOT_IN(130, 15, 0, 0, 0)},
        XmlCase{"CurrentIsNone", XML_CUR_255.c_str(), -1, {}, 0, NOT_IN(255, 3, 0, 0, 0)},
        XmlCase{"NoCurrentWithASet", XML_NO_CUR.c_str(), -1, {}, 0,
                "Current language node is NULL.\n" NOT_IN(255, 3, 0, 0, 0)},
        XmlCase{"EmptyCurrentAndEmptySet", XML_EMPTY_CUR.c_str(), -1, {}, 0,
                "Default and support language are inexistence.\n"},
        XmlCase{"NoSupportAttribute", XML_NO_ATTR.c_str(), -1, {}, 0, NOT_IN(1, 0, 0, 0, 0)},
        XmlCase{"NeitherElement", XML_NEITHER.c_str(), -1, {}, 0,
                "A custom node is NULL.\nCurrent language node is NULL.\n"
                "Default and support language are inexistence.\n"},
        XmlCase{"EmptyFile", "", -1, {}, 0, "XmlNode is NULL.\n"},
        XmlCase{"MismatchedTags", "<DevCap><ACustomCfg SupportLanguage=\"3\"></DevCap>", -1, {}, 0,
                "XmlNode is NULL.\n"}),
    [](const ::testing::TestParamInfo<XmlCase> &info) { return std::string(info.param.pszName); });

TEST_F(CustomTest, MissingCapabilityFileIsReported)
{
    testing::internal::CaptureStdout();
    uint32_t auiSupport[4] = {0};
    uint8_t ucDefault = 0;
    EXPECT_EQ(UPDATE_GetXmlLanguage(m_strDevcap.c_str(), auiSupport, &ucDefault), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), m_strDevcap + " inexistence\n");
}

// Only the low 8 bits count: 256 reads as 0 and 297 as 41. Code 39 has no name although both its
// neighbours do.
TEST(LanguageTable, NamesByLow8BitsOfTheCode)
{
    const struct {
        uint32_t uiCode;
        const char *pszName;
    } astCases[] = {{0, "ZH"},     {1, "EN"},  {2, "ZH_TW"},  {26, "BUL"},  {34, "ES_MX"}, {38, "SW"},
                    {39, nullptr}, {40, "ET"}, {41, "LT"},    {42, nullptr}, {127, nullptr}, {255, nullptr},
                    {256, "ZH"},   {297, "LT"}};
    for (const auto &c : astCases) {
        const char *pszGot = UPDATE_GetLanguageName(c.uiCode);
        if (c.pszName == nullptr) {
            EXPECT_EQ(pszGot, nullptr) << c.uiCode;
        } else {
            ASSERT_NE(pszGot, nullptr) << c.uiCode;
            EXPECT_STREQ(pszGot, c.pszName) << c.uiCode;
        }
    }
    // An added or dropped row changes this count even when its code is not among the samples
    // above.
    int iFilled = 0;
    for (const LANGUAGE_NAME_S &stRow : g_astLanguageName) {
        iFilled += stRow.szName[0] != '\0';
    }
    EXPECT_EQ(iFilled, 41);
}

TEST(LanguageTable, SupportBits)
{
    // Code n is bit n % 32 of word n / 32, so this set holds 0 and 31, 33, and 96 + 31 = 127. 128
    // lies past the last word, while 256 is cut to 0 and found.
    const uint32_t auiSet[4] = {0x80000001u, 0x2u, 0, 0x80000000u};
    const struct {
        uint32_t uiCode;
        int iSupported;
    } astCases[] = {{0, 1}, {1, 0}, {31, 1}, {32, 0}, {33, 1}, {127, 1}, {128, 0}, {256, 1}, {255, 0}};
    for (const auto &c : astCases) {
        EXPECT_EQ(UPDATE_IsLanguageSupported(auiSet, c.uiCode), c.iSupported) << c.uiCode;
    }
    EXPECT_EQ(UPDATE_IsAllZero(auiSet, 4), 0);
    // The count must be respected: the word after the one examined is not zero.
    EXPECT_EQ(UPDATE_IsAllZero(auiSet + 2, 1), 1);
}

TEST(LanguageTable, ConfigurationText)
{
    const uint32_t auiSet[4] = {3, 0xABCDEFu, 0, 1};
    char szText[256];
    ASSERT_GT(UPDATE_FormatCfgInfo(auiSet, 1, szText, sizeof(szText)), 0);
    // The words are written in hexadecimal without prefix or padding. This check comes before the
    // failing calls below, which reuse the buffer.
    EXPECT_STREQ(szText, "@@\r\nE_CONFIG_VER:1.00\r\nDEFAULT_LANGUAGE:EN\r\nSUPPORT_LANGUAGE:3,abcdef,0,1\r\n$$\r\n");
    EXPECT_EQ(UPDATE_FormatCfgInfo(auiSet, 1, szText, 20), -1);
    EXPECT_EQ(UPDATE_FormatCfgInfo(auiSet, 39, szText, sizeof(szText)), -1);
}

/* ---- into CfgInfo ---- */

struct LoadCase {
    const char *pszName;
    std::string strXml;
    int iSetFails;
    const char *pszStored; /* nullptr: the previous value stays */
    // Only the end of stdout is compared. A %s stands for the path of cfginfo.txt, which is known
    // only once the fixture has its scratch directory.
    std::string strPrintedTail;
    friend void PrintTo(const LoadCase &c, std::ostream *os) { *os << c.pszName; }
};

class LoadLanguageTest : public CustomTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(LoadLanguageTest, LanguagesBecomeCfgInfo)
{
    const LoadCase &c = GetParam();
    Put(m_strDevcap, c.strXml);
    // A known earlier value shows whether a failed load left the store alone.
    CustomNvram::s_mapValues["CfgInfo"] = "previous";
    CustomNvram::s_iSetFails = c.iSetFails;
    testing::internal::CaptureStdout();
    UPDATE_LoadLanguage(&m_stCtx);
    std::string strOut = testing::internal::GetCapturedStdout();
    EXPECT_EQ(CustomNvram::s_mapValues["CfgInfo"], c.pszStored ? c.pszStored : "previous");
    std::string strTail = c.strPrintedTail;
    if (strTail.find("%s") != std::string::npos) {
        strTail.replace(strTail.find("%s"), 2, m_scratch.Path("cfginfo.txt"));
    }
    // Without this stop the unsigned subtraction below would wrap and substr would throw.
    ASSERT_GE(strOut.size(), strTail.size()) << strOut;
    EXPECT_EQ(strOut.substr(strOut.size() - strTail.size()), strTail);
    EXPECT_FALSE(Exists(m_scratch.Path("cfginfo.txt")));
}

// For code 39 the set is 0,128: 39 - 32 = 7 and bit 7 is 128, so the code passes the set check and
// fails only for want of a name.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, LoadLanguageTest,
    ::testing::Values(
        LoadCase{"Stored", Devcap("3", "1"), 0,
                 "@@\r\nE_CONFIG_VER:1.00\r\nDEFAULT_LANGUAGE:EN\r\nSUPPORT_LANGUAGE:3,0,0,0\r\n$$\r\n",
                 "Get xml language default:1, support:3,0,0,0.\n"},
        LoadCase{"InconsistentFileKeepsThePrevious", Devcap("0", "1"), 0, nullptr, NOT_IN(1, 0, 0, 0, 0)},
        LoadCase{"CodeWithoutANameKeepsThePrevious", Devcap("0,128", "39"), 0, nullptr,
                 "Default language(39) has no name.\n"},
        LoadCase{"StoreFailureReported", Devcap("3", "0"), 1, nullptr, "Failed to load %s, -1.\n"}),
    [](const ::testing::TestParamInfo<LoadCase> &info) { return std::string(info.param.pszName); });

} // namespace
