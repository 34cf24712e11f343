/*
 * Checks how text from outside is made printable for the log: control characters, high bytes and
 * backslashes become visible escapes, so one message cannot break into two lines. UPDATE_Escape
 * writes into a buffer structure owned by the caller, and UPDATE_EscapeTo into a buffer of given
 * length; both return the text.
 */
#include "common/update_escape.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(LogEscape, OutsideTextStaysOnItsLine)
{
    struct Case {
        const char *pszName;
        std::string strIn;
        const char *pszOut;
    } astCases[] = {
        {"plain", "B0129P31 NVR-TEST-A1", "B0129P31 NVR-TEST-A1"},
        {"forged line", "x\n2099-01-01 00:00:00[update 1]FORGED", "x\\n2099-01-01 00:00:00[update 1]FORGED"},
        {"carriage return and tab", "a\rb\tc", "a\\rb\\tc"},
        {"backslash stays readable", "C:\\n", "C:\\\\n"},
        {"terminal escape", "\x1b[2J", "\\x1B[2J"},
        {"DEL and high bytes", "\x7f\xc3\xa9", "\\x7F\\xC3\\xA9"},
        {"empty", "", ""},
    };
    for (const Case &c : astCases) {
        SCOPED_TRACE(c.pszName);
        UPDATE_ESCAPED_S stOut;
        EXPECT_STREQ(UPDATE_Escape(c.strIn.c_str(), &stOut), c.pszOut);
    }
    UPDATE_ESCAPED_S stOut;
    EXPECT_STREQ(UPDATE_Escape(nullptr, &stOut), "(null)");
}

TEST(LogEscape, CutAtAWholeEscape)
{
    struct Case {
        size_t uiLen;
        const char *pszOut;
    } astCases[] = {{1, ""}, {3, "ab"}, {4, "ab"}, {5, "ab\\n"}, {6, "ab\\nc"}, {7, "ab\\ncd"}};
    // The length includes the NUL. With 4 bytes "ab" fits but the two characters of the escape do
    // not, so output stops there instead of leaving a lone backslash; with 5 it fits exactly.
    for (const Case &c : astCases) {
        SCOPED_TRACE(c.uiLen);
        char szOut[8];
        EXPECT_STREQ(UPDATE_EscapeTo("ab\ncd", szOut, c.uiLen), c.pszOut);
    }
    /* The longest list the tool logs fits escaped whole. */
    std::string strList(1279, '\n');
    UPDATE_ESCAPED_S stOut;
    // Each newline becomes two characters, so 1279 turn into 2558.
    EXPECT_EQ(std::string(UPDATE_Escape(strList.c_str(), &stOut)).size(), 2u * 1279u);
}

}  // namespace
