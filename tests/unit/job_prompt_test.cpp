/*
 * Checks the helpers of an update job that build the file names, read and confirm the operator's
 * answer and write the update record. Answers are first read through pipes, so that typed bytes,
 * stored text and echo can be compared exactly. The confirmation then runs in a thread on a
 * pseudo-terminal while the test types at the other end. The tests share no state: each opens and
 * closes its own descriptors or uses its own scratch directory.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <pty.h>
#include <sstream>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "test_files.h"
#include "main/update_job.h"

namespace {

/* ---- file names ---- */

struct FileNameCase {
    uint16_t usTransType;
    // When set, pszPath is put in front of the file name; when 0, the name depends on the transfer
    // type alone.
    uint16_t usPathFlag;
    const char *pszPath;
    // Name under which the file is found at the source; for TFTP and FTP it differs from the local
    // name.
    const char *pszSrc;
    const char *pszLocal;
};

// With a path, the source name is the path, a slash and the file name. TFTP and FTP files are
// fetched into /tmp, while local and cloud files are used where they lie, so both names are equal.
// Without a path, cloud files are taken from /tmp; the other types, local included, get a bare
// source name and a local name in /tmp.
TEST(JobFileName, FollowsTheSourceAndPathRule)
{
    const FileNameCase astCases[] = {
        {TRANS_TYPE_TFTP, 1, "/pkgs", "/pkgs/Program.bin", "/tmp/Program.bin"},
        {TRANS_TYPE_FTP, 1, "up/v2", "up/v2/Program.bin", "/tmp/Program.bin"},
        {TRANS_TYPE_LOCAL, 1, "/mnt/usb", "/mnt/usb/Program.bin", "/mnt/usb/Program.bin"},
        {TRANS_TYPE_CLOUD, 1, "/var/dl", "/var/dl/Program.bin", "/var/dl/Program.bin"},
        {TRANS_TYPE_CLOUD, 0, "", "/tmp/Program.bin", "/tmp/Program.bin"},
        {TRANS_TYPE_TFTP, 0, "", "Program.bin", "/tmp/Program.bin"},
        {TRANS_TYPE_FTP, 0, "", "Program.bin", "/tmp/Program.bin"},
        {TRANS_TYPE_LOCAL, 0, "", "Program.bin", "/tmp/Program.bin"},
    };
    for (const auto &c : astCases) {
        UPDATE_OPTION_S stOption = {};
        stOption.TransType = c.usTransType;
        stOption.PathFlag = c.usPathFlag;
        snprintf(stOption.path, sizeof(stOption.path), "%s", c.pszPath);
        // The call takes no sizes, so both buffers must have the full length UPDATE_FILE_NAME_BUF.
        char szSrc[UPDATE_FILE_NAME_BUF];
        char szLocal[UPDATE_FILE_NAME_BUF];
        EXPECT_EQ(UPDATE_GetFileName(&stOption, szSrc, szLocal), 0);
        EXPECT_STREQ(szSrc, c.pszSrc) << c.usTransType << "/" << c.usPathFlag;
        EXPECT_STREQ(szLocal, c.pszLocal) << c.usTransType << "/" << c.usPathFlag;
    }
}

TEST(JobFileName, RefusesANameThatDoesNotFit)
{
    UPDATE_OPTION_S stOption = {};
    stOption.TransType = TRANS_TYPE_LOCAL;
    stOption.PathFlag = 1;
    /* 499 + "/Program.bin" = 511 fits; one more does not. */
    memset(stOption.path, 'd', 499);
    char szSrc[UPDATE_FILE_NAME_BUF];
    char szLocal[UPDATE_FILE_NAME_BUF];
    EXPECT_EQ(UPDATE_GetFileName(&stOption, szSrc, szLocal), 0);
    EXPECT_EQ(strlen(szLocal), 511u);
    // Index 499 held the terminator until now; the zeroed option provides the next one. The path
    // is then 500 characters long and the name would need 512.
    stOption.path[499] = 'd';
    EXPECT_EQ(UPDATE_GetFileName(&stOption, szSrc, szLocal), -1);
    // A refusal empties both names, so a caller cannot go on with a shortened path.
    EXPECT_STREQ(szSrc, "");
    EXPECT_STREQ(szLocal, "");
}

/* ---- answer reading ---- */

struct ReadLineCase {
    const char *pszName;
    std::string strInput;
    // 0 when a carriage return ended the line, -1 when the input ended before one came.
    int iExpect;
    const char *pszAnswer;
    // The bytes sent back to the screen. A backspace that removes a character echoes as back,
    // blank, back, which wipes it; one on an empty line echoes nothing.
    std::string strEcho;
};

// An arrow key arrives as escape, bracket and letter, and all three are swallowed: "y", up arrow,
// "es" reads as "yes". The same letters without an escape are kept, but a lone bracket is dropped.
// If the input ends early, the text so far is still stored, so the result has to be checked before
// the answer is used.
TEST(JobReadLine, InputSequences)
{
    const ReadLineCase astCases[] = {
        {"y", "y\r", 0, "y", "y"},
        {"yes", "yes\r", 0, "yes", "yes"},
        {"backspace", "ye\bes\r", 0, "yes", "ye\b \bes"},
        {"backspace on empty", "\b\by\r", 0, "y", "y"},
        {"arrow key", "y\x1b[Aes\r", 0, "yes", "yes"},
        {"all four arrows", "\x1b[A\x1b[B\x1b[C\x1b[Dn\r", 0, "n", "n"},
        {"letters without escape", "ABCD\r", 0, "ABCD", "ABCD"},
        {"bracket alone", "a[b\r", 0, "ab", "ab"},
        {"controls ignored", "y\t\x01\x7f\n\r", 0, "y", "y"},
        {"n", "n\r", 0, "n", "n"},
        {"ends without return", "yes", -1, "yes", "yes"},
        {"closed at once", "", -1, "", ""},
        {"stops at return", "y\rextra", 0, "y", "y"},
    };
    for (const auto &c : astCases) {
        int aiIn[2];
        int aiOut[2];
        ASSERT_EQ(pipe(aiIn), 0);
        ASSERT_EQ(pipe(aiOut), 0);
        ASSERT_EQ(write(aiIn[1], c.strInput.data(), c.strInput.size()), (ssize_t)c.strInput.size());
        // Closing the writing end gives the reader an end of input; otherwise the rows without a
        // return would block for good.
        close(aiIn[1]);
        char szAnswer[512];
        EXPECT_EQ(UPDATE_ReadLine(aiIn[0], aiOut[1], szAnswer, sizeof(szAnswer)), c.iExpect) << c.pszName;
        EXPECT_STREQ(szAnswer, c.pszAnswer) << c.pszName;
        // The loop below ends only when no writer is left. The echo of these short inputs fits
        // into the pipe, so it can be read after the call.
        close(aiOut[1]);
        std::string strEcho;
        char acBuf[256];
        ssize_t iRet;
        while ((iRet = read(aiOut[0], acBuf, sizeof(acBuf))) > 0) {
            strEcho.append(acBuf, (size_t)iRet);
        }
        EXPECT_EQ(strEcho, c.strEcho) << c.pszName;
        close(aiIn[0]);
        close(aiOut[0]);
    }
}

// Of 600 characters the first 511 are stored, with the last byte kept for the terminator. The
// other 89 are still consumed up to the return, so the result is 0 and they cannot pass for a
// later answer.
TEST(JobReadLine, StoresAtMost511Characters)
{
    int aiIn[2];
    int aiOut[2];
    ASSERT_EQ(pipe(aiIn), 0);
    ASSERT_EQ(pipe(aiOut), 0);
    std::string strInput(600, 'x');
    strInput += "\r";
    std::thread writer([&] {
        ASSERT_EQ(write(aiIn[1], strInput.data(), strInput.size()), (ssize_t)strInput.size());
        close(aiIn[1]);
    });
    // Empties the echo pipe while the line is being read, so the call cannot stall on a full pipe.
    std::thread drainer([&] {
        char acBuf[256];
        while (read(aiOut[0], acBuf, sizeof(acBuf)) > 0) {
        }
    });
    char szAnswer[512];
    EXPECT_EQ(UPDATE_ReadLine(aiIn[0], aiOut[1], szAnswer, sizeof(szAnswer)), 0);
    EXPECT_EQ(strlen(szAnswer), 511u);
    // Must come before the joins: the drainer returns only once the echo pipe has lost its writer.
    close(aiOut[1]);
    writer.join();
    drainer.join();
    close(aiIn[0]);
    close(aiOut[0]);
}

/* ---- confirmation on a pseudo-terminal ---- */

std::string ReadUntil(int iFd, const std::string &strWanted, int iTimeoutMs)
{
    std::string strGot;
    // The text may arrive in pieces, so everything received so far is searched after each read. On
    // a timeout, an error or a hang-up the partial text is returned, and the caller's check
    // reports what is lacking.
    while (strGot.find(strWanted) == std::string::npos) {
        pollfd stPoll = {iFd, POLLIN, 0};
        // The timeout applies to each wait, not to the whole function.
        if (poll(&stPoll, 1, iTimeoutMs) <= 0) {
            break;
        }
        char acBuf[256];
        ssize_t iRet = read(iFd, acBuf, sizeof(acBuf));
        if (iRet <= 0) {
            break;
        }
        strGot.append(acBuf, (size_t)iRet);
    }
    return strGot;
}

struct ConfirmCase {
    const char *pszName;
    const char *pszKeys;
    bool bCloseInput; /* hang up instead of finishing the answer */
    int iExpect;
};

// After editing, the answers "y" and "yes" are accepted. A longer word such as "yess", an empty
// line and a hang-up in mid-answer all count as refusal. The same terminal end serves as input and
// output.
TEST(JobConfirm, AnswersOnAPseudoTerminal)
{
    const ConfirmCase astCases[] = {
        {"y", "y\r", false, 0},
        {"yes", "yes\r", false, 0},
        {"ye BS es", "ye\bes\r", false, 0},
        {"arrow key", "\x1b[Dy\r", false, 0},
        {"n", "n\r", false, -1},
        {"yess", "yess\r", false, -1},
        {"empty", "\r", false, -1},
        {"closed", "ye", true, -1},
    };
    for (const auto &c : astCases) {
        int iMaster = -1;
        int iSlave = -1;
        ASSERT_EQ(openpty(&iMaster, &iSlave, nullptr, nullptr, nullptr), 0);
        struct termios stBefore;
        ASSERT_EQ(tcgetattr(iSlave, &stBefore), 0);

        // 99 is neither of the expected results, so a value that was never set would show. The
        // thread writes it and the test reads it only after join(), so no lock is needed.
        int iResult = 99;
        std::thread asker([&] { iResult = UPDATE_Confirm(iSlave, iSlave); });
        std::string strPrompt = ReadUntil(iMaster, "please confirm (y/n):", 5000);
        /* The terminal's output processing may add carriage returns. */
        EXPECT_NE(strPrompt.find("please make sure the device will not be powered off or rebooted while updating!"),
                  std::string::npos)
            << c.pszName;
        /* The prompt flushes pending input when it switches modes; give it
         * that moment before typing. */
        usleep(100 * 1000);
        ASSERT_EQ(write(iMaster, c.pszKeys, strlen(c.pszKeys)), (ssize_t)strlen(c.pszKeys));
        if (c.bCloseInput) {
            // Gives the thread time to take in "ye" before the hang-up, so that the row tests an
            // answer broken off in the middle.
            usleep(100 * 1000);
            close(iMaster);
            // Marks the terminal as gone, so the comparison of its settings below is skipped and
            // it is not closed twice.
            iMaster = -1;
        }
        asker.join();
        EXPECT_EQ(iResult, c.iExpect) << c.pszName;

        /* The terminal is handed back as it was found. */
        if (iMaster >= 0) {
            struct termios stAfter;
            ASSERT_EQ(tcgetattr(iSlave, &stAfter), 0);
            // The local flags hold echo and line mode, the input flags the handling of carriage
            // returns. Either one left changed would disturb the operator's shell after the
            // program ends.
            EXPECT_EQ(stAfter.c_lflag, stBefore.c_lflag) << c.pszName;
            EXPECT_EQ(stAfter.c_iflag, stBefore.c_iflag) << c.pszName;
            close(iMaster);
        }
        close(iSlave);
    }
}

// The prompt is still printed, but the result is -1 although an acceptable answer is ready.
TEST(JobConfirm, InputThatIsNoTerminalIsARefusal)
{
    int aiIn[2];
    int aiOut[2];
    ASSERT_EQ(pipe(aiIn), 0);
    ASSERT_EQ(pipe(aiOut), 0);
    /* A "y" waiting in a pipe must not be taken as the operator's answer. */
    ASSERT_EQ(write(aiIn[1], "y\r", 2), 2);
    EXPECT_EQ(UPDATE_Confirm(aiIn[0], aiOut[1]), -1);
    char acBuf[256] = {0};
    // Reading one byte less than the zeroed buffer holds keeps the text terminated for strstr().
    ASSERT_GT(read(aiOut[0], acBuf, sizeof(acBuf) - 1), 0);
    EXPECT_NE(strstr(acBuf, "please confirm (y/n):"), nullptr);
    for (int iFd : {aiIn[0], aiIn[1], aiOut[0], aiOut[1]}) {
        close(iFd);
    }
}

/* ---- record file ---- */

TEST(JobRecord, WritesTwoVersionLinesAndTheDate)
{
    ScratchDir scratch("job_record");
    ASSERT_FALSE(scratch.Dir().empty());
    std::string strPath = scratch.Path("update_record.log");
    {
        // The inner block closes the stream, so the old text is on disk before the record is
        // written. It is longer than one line of the new record, and remains of it would show if
        // the file were not truncated.
        std::ofstream out(strPath);
        out << "an older and much longer record that must disappear entirely\n\n\n\n";
    }
    ASSERT_EQ(UPDATE_WriteRecord(strPath.c_str(), "QMDXV300R003B03D29P30", "QMDXV300R003B03D29P31"), 0);
    std::ifstream in(strPath);
    std::string strLine1, strLine2, strLine3, strRest;
    std::getline(in, strLine1);
    std::getline(in, strLine2);
    std::getline(in, strLine3);
    // The date line ends with a line feed, so this fourth read finds nothing and sets the
    // end-of-file state. Both are checked below to show that nothing follows the date.
    std::getline(in, strRest);
    EXPECT_EQ(strLine1, "Previous Verion: QMDXV300R003B03D29P30");
    EXPECT_EQ(strLine2, "Upgraded Verion: QMDXV300R003B03D29P31");
    /* date's default output ends with the year. */
    ASSERT_GE(strLine3.size(), 10u);
    EXPECT_TRUE(isdigit((unsigned char)strLine3.back())) << strLine3;
    EXPECT_TRUE(strRest.empty());
    EXPECT_TRUE(in.eof());

    // Missing directories are not created; the call reports -1.
    std::string strMissing = scratch.Path("no/such/dir/update_record.log");
    EXPECT_EQ(UPDATE_WriteRecord(strMissing.c_str(), "a", "b"), -1);
}

} // namespace
