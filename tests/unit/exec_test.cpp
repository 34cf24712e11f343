/*
 * Runs real child processes through the runners: a shell line, a line split into words, a ready
 * argument vector, and a process count built on them. Most tests write small shell scripts into a
 * scratch directory, run them, and compare the return value with captured stdout, the update log
 * and files the scripts leave behind. The runners report a failed start or a killing signal in
 * different ways, so each has its own expectations. Some tests change process-wide state, such as
 * PATH or the runner table, and put it back before checking results.
 */
#include "common/func_exec.h"
#include "common/update_log.h"

#include <gtest/gtest.h>

#include "test_files.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Gives each test a scratch directory and an open update log inside it. gtest builds a new fixture
// object for each test, so scripts and log lines do not carry over.
class ExecTest : public ::testing::Test {
protected:
    // As a member it outlives TearDown, so the log is closed while the directory object still
    // exists.
    ScratchDir m_scratch{"exec_test"};

    void SetUp() override
    {
        m_strDir = m_scratch.Dir();
        // A fatal failure in SetUp makes gtest skip the test body, so no test goes on to write its
        // scripts to paths under an empty directory name.
        ASSERT_FALSE(m_strDir.empty());
        m_strLog = m_strDir + "/update.log";
        ASSERT_EQ(UPDATE_LogOpen(m_strLog.c_str()), 0);
    }

    void TearDown() override
    {
        UPDATE_LogClose();
    }

    /* A shell script helper in the scratch directory. */
    std::string WriteScript(const std::string &strName, const std::string &strBody, mode_t mode = 0755)
    {
        std::string strPath = m_strDir + "/" + strName;
        std::ofstream out(strPath);
        out << "#!/bin/sh\n" << strBody << "\n";
        // The file must be closed before it is run: the text has to be flushed, and Linux refuses
        // to execute a file that is still open for writing (ETXTBSY).
        out.close();
        // Setting the mode explicitly makes it independent of the umask; 0644 is used for scripts
        // that must fail to execute.
        chmod(strPath.c_str(), mode);
        return strPath;
    }

    /* Writes the argument count and every argument on a line of its own. */
    std::string WriteArgvDumper(const std::string &strName, const std::string &strOut)
    {
        // The count is written with ">" and starts the file anew, the arguments are appended.
        // Called with x and y it leaves "2", "[x]" and "[y]" on three lines; the brackets make
        // empty arguments and blanks visible.
        return WriteScript(strName, "printf '%s\\n' \"$#\" > '" + strOut +
                                        "'\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\" >> '" + strOut +
                                        "'; done");
    }

    std::string m_strDir;
    std::string m_strLog;
};

/* ---- FUNC_System ---- */

TEST_F(ExecTest, SystemReturnsExitCodeSilently)
{
    testing::internal::CaptureStdout();
    int iRet = FUNC_System("exit 3");
    std::string strOut = testing::internal::GetCapturedStdout();
    EXPECT_EQ(iRet, 3);
    EXPECT_EQ(strOut, "");
    EXPECT_EQ(ReadWhole(m_strLog), "");
}

TEST_F(ExecTest, SystemRunsShellSyntax)
{
    std::string strFile = m_strDir + "/out";
    std::string strCmd = "echo a > " + strFile + "; echo b | tr b c >> " + strFile;
    EXPECT_EQ(FUNC_System(strCmd.c_str()), 0);
    EXPECT_EQ(ReadWhole(strFile), "a\nc\n");
}

TEST_F(ExecTest, SystemReportsKillingSignal)
{
    testing::internal::CaptureStdout();
    int iRet = FUNC_System("kill -9 $$");
    std::string strOut = testing::internal::GetCapturedStdout();
    // A killing signal comes back as its bare number, the same value as "exit 9" would give. Only
    // the message tells the two apart, which is why its full text is checked on stdout and in the
    // log.
    EXPECT_EQ(iRet, 9);
    EXPECT_EQ(strOut, "system: Abnormal signal termination, exit status: 9 cmd: kill -9 $$\n");
    EXPECT_NE(ReadWhole(m_strLog).find("]system: Abnormal signal termination, exit status: 9 cmd: kill -9 $$\n"),
              std::string::npos);
}

TEST_F(ExecTest, SystemMissingProgramIs127WithoutToolMessage)
{
    testing::internal::CaptureStdout();
    // The shell itself complains on stderr about the missing program; capturing that keeps it out
    // of the test output. The 127 is the shell's own exit code, so the tool adds no message.
    testing::internal::CaptureStderr();
    int iRet = FUNC_System("/nonexistent/no_such_program_xyz");
    std::string strOut = testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(iRet, 127);
    EXPECT_EQ(strOut, "");
    EXPECT_EQ(ReadWhole(m_strLog), "");
}

TEST_F(ExecTest, SystemAbsentCommandIsMinusOne)
{
    EXPECT_EQ(FUNC_System(nullptr), -1);
}

TEST_F(ExecTest, SystemRestoresSignalState)
{
    struct sigaction stInt;
    struct sigaction stQuit;
    sigset_t stMask;
    // With a null second argument these calls only read the current state, which is the reference
    // for the comparisons after the command.
    sigaction(SIGINT, nullptr, &stInt);
    sigaction(SIGQUIT, nullptr, &stQuit);
    pthread_sigmask(SIG_SETMASK, nullptr, &stMask);

    /* The command must see the caller's dispositions, not the ignored ones.
     * Read by the command's own process: busybox sh ignores SIGQUIT for
     * itself (dash does not), which says nothing about what it was given. */
    std::string strFile = m_strDir + "/sigign";
    // With exec the shell is replaced by grep, so /proc/self/status describes the process that was
    // given the dispositions.
    std::string strCmd = "exec grep SigIgn /proc/self/status > " + strFile;
    EXPECT_EQ(FUNC_System(strCmd.c_str()), 0);
    std::string strLine = ReadWhole(strFile);
    ASSERT_EQ(strLine.rfind("SigIgn:", 0), 0u) << strLine;
    // The 7 skips "SigIgn:", and strtoull passes over the white space before the hexadecimal mask.
    unsigned long long ullIgnored = strtoull(strLine.c_str() + 7, nullptr, 16);
    // Signal n has bit n-1 in the mask: SIGINT is 2 and gives 0x2, SIGQUIT is 3 and gives 0x4, so
    // together 0x6.
    unsigned long long ullBits = (1ull << (SIGINT - 1)) | (1ull << (SIGQUIT - 1));
    unsigned long long ullCallerBits = 0;
    if (stInt.sa_handler == SIG_IGN) {
        ullCallerBits |= 1ull << (SIGINT - 1);
    }
    if (stQuit.sa_handler == SIG_IGN) {
        ullCallerBits |= 1ull << (SIGQUIT - 1);
    }
    // Only these two bits are compared. They need not be zero: if the test itself was started with
    // SIGINT ignored, the command must see it ignored too.
    EXPECT_EQ(ullIgnored & ullBits, ullCallerBits);

    struct sigaction stIntAfter;
    struct sigaction stQuitAfter;
    sigset_t stMaskAfter;
    sigaction(SIGINT, nullptr, &stIntAfter);
    sigaction(SIGQUIT, nullptr, &stQuitAfter);
    pthread_sigmask(SIG_SETMASK, nullptr, &stMaskAfter);
    EXPECT_EQ(stIntAfter.sa_handler, stInt.sa_handler);
    EXPECT_EQ(stQuitAfter.sa_handler, stQuit.sa_handler);
    EXPECT_EQ(sigismember(&stMaskAfter, SIGCHLD), sigismember(&stMask, SIGCHLD));
}

/* ---- FUNC_ExecArgv ---- */

TEST_F(ExecTest, ExecArgvLimits)
{
    std::string strWord63(63, 'a');
    std::string strWord64(64, 'a');
    // "/bin/true" has 9 characters and the rest is blanks, so the line limit applies to the raw
    // line before splitting: 511 characters pass and 512 do not, though both hold one word.
    std::string strLine511 = "/bin/true" + std::string(511 - 9, ' ');
    std::string strLine512 = "/bin/true" + std::string(512 - 9, ' ');
    // The program counts as one of the 30 words. A word's number in the message starts at 0, so
    // the 31st is reported as "arg num 30" with its length of 1.
    std::string strWords30 = "/bin/true";
    for (int i = 1; i < 30; i++) {
        strWords30 += " x";
    }
    std::string strWords31 = strWords30 + " x";

    struct Case {
        const char *pszName;
        std::string strCmd;
        int iExpect;
        const char *pszMessage;
    } astCases[] = {
        {"511 characters", strLine511, 0, ""},
        {"512 characters", strLine512, -1, "Invalid argument: cmd len 512\n"},
        {"30 words", strWords30, 0, ""},
        {"31 words", strWords31, -1, "Invalid argument: arg num 30 arg len 1\n"},
        {"63-character word", "/bin/true " + strWord63, 0, ""},
        {"64-character word", "/bin/true x " + strWord64, -1, "Invalid argument: arg num 2 arg len 64\n"},
        {"64-character first word", strWord64, -1, "Invalid argument: arg num 0 arg len 64\n"},
    };
    for (const Case &c : astCases) {
        SCOPED_TRACE(c.pszName);
        testing::internal::CaptureStdout();
        int iRet = FUNC_ExecArgv(c.strCmd.c_str());
        std::string strOut = testing::internal::GetCapturedStdout();
        EXPECT_EQ(iRet, c.iExpect);
        EXPECT_EQ(strOut, c.pszMessage);
    }
}

TEST_F(ExecTest, ExecArgvSplitsAtBlanksAndTabs)
{
    std::string strOut = m_strDir + "/argv";
    std::string strDumper = WriteArgvDumper("dump", strOut);
    // Leading, repeated and trailing blanks and a tab must produce no empty words, hence a count
    // of 2.
    std::string strCmd = "  " + strDumper + "   x\t y ";
    EXPECT_EQ(FUNC_ExecArgv(strCmd.c_str()), 0);
    EXPECT_EQ(ReadWhole(strOut), "2\n[x]\n[y]\n");
}

TEST_F(ExecTest, ExecArgvReturnsExitCode)
{
    std::string strScript = WriteScript("exit7", "exit 7");
    EXPECT_EQ(FUNC_ExecArgv(strScript.c_str()), 7);
}

TEST_F(ExecTest, ExecArgvCannotExecute)
{
    // The file exists but has no execute bit, which gives EACCES, while the other two cases name
    // nothing that exists and give ENOENT.
    std::string strPlain = WriteScript("plain", "exit 0", 0644);
    struct Case {
        const char *pszName;
        std::string strCmd;
        std::string strMessage;
    } astCases[] = {
        {"not executable", strPlain + " x", std::string("Failed to exe cmd ") + strerror(EACCES) + "\n"},
        /* The first word is a path, never looked up on PATH. */
        {"bare name", "true", std::string("Failed to exe cmd ") + strerror(ENOENT) + "\n"},
        {"missing path", "/nonexistent/prog", std::string("Failed to exe cmd ") + strerror(ENOENT) + "\n"},
    };
    for (const Case &c : astCases) {
        SCOPED_TRACE(c.pszName);
        testing::internal::CaptureStdout();
        int iRet = FUNC_ExecArgv(c.strCmd.c_str());
        std::string strOut = testing::internal::GetCapturedStdout();
        // A failed exec returns 1 here, which a program could also return by itself; the message
        // is what identifies it. FUNC_RunCommand uses 127 for the same situation.
        EXPECT_EQ(iRet, 1);
        EXPECT_EQ(strOut, c.strMessage);
    }
}

/* A line without a word reaches no runner, and the refusal is reported on
 * both outputs. */
int g_iRunArgvCalls = 0;
// Stands in for the real runner and starts nothing. The count is global because the function
// receives nothing but the argument vector.
int CountRunArgv(char *const apszArgv[])
{
    (void)apszArgv;
    g_iRunArgvCalls++;
    return 0;
}

TEST_F(ExecTest, ExecArgvEmptyLineIsRejected)
{
    // Starting from a copy of the current table keeps its other entries working while one is
    // replaced.
    FUNC_RUNNER_S stCounting = *FUNC_GetRunner();
    stCounting.pfRunArgv = CountRunArgv;
    struct Case {
        const char *pszName;
        const char *pszCmd;
    } astCases[] = {
        {"blanks and a tab", " \t "},
        {"empty", ""},
        {"absent", nullptr},
    };
    for (const Case &c : astCases) {
        SCOPED_TRACE(c.pszName);
        // Emptying the log makes sure the line found below was written by this case.
        truncate(m_strLog.c_str(), 0);
        g_iRunArgvCalls = 0;
        const FUNC_RUNNER_S *pstOld = FUNC_SetRunner(&stCounting);
        testing::internal::CaptureStdout();
        int iRet = FUNC_ExecArgv(c.pszCmd);
        std::string strOut = testing::internal::GetCapturedStdout();
        // The former table goes back before the expectations, because the counting one is a local
        // of this test and later tests need the real runner.
        FUNC_SetRunner(pstOld);
        EXPECT_EQ(iRet, -1);
        EXPECT_EQ(g_iRunArgvCalls, 0);
        EXPECT_EQ(strOut, "Invalid argument: empty command\n");
        std::string strLog = ReadWhole(m_strLog);
        EXPECT_NE(strLog.find("]Invalid argument: empty command\n"), std::string::npos) << strLog;
    }
    /* The same table does reach the runner with a word. */
    const FUNC_RUNNER_S *pstOld = FUNC_SetRunner(&stCounting);
    // The leading blank is skipped and the one word reaches the stub, whose 0 is the result seen
    // here; /bin/true is not started.
    EXPECT_EQ(FUNC_ExecArgv(" /bin/true "), 0);
    FUNC_SetRunner(pstOld);
    // The loop reset the count for its last case and that case left it at 0, so 1 is this single
    // call.
    EXPECT_EQ(g_iRunArgvCalls, 1);
}

TEST_F(ExecTest, RunArgvKilledBySignal)
{
    std::string strScript = WriteScript("selfkill", "kill -9 $$");
    char *apszArgv[] = {const_cast<char *>(strScript.c_str()), nullptr};
    testing::internal::CaptureStdout();
    int iRet = FUNC_RunArgv(apszArgv);
    std::string strOut = testing::internal::GetCapturedStdout();
    // FUNC_RunArgv returns -1 for a killed child and names the signal only in the message, whereas
    // FUNC_System returns the signal number.
    EXPECT_EQ(iRet, -1);
    EXPECT_NE(strOut.find(" killed by signal 9\n"), std::string::npos) << strOut;
}

TEST_F(ExecTest, RunArgvReportsStopAndContinue)
{
    /* A helper resumes the script from outside once it has stopped itself;
     * the script lingers so its resumption is seen before its exit. */
    std::string strScript = WriteScript(
        "stopper", "p=$$\n(while kill -0 $p 2>/dev/null; do sleep 0.2; kill -CONT $p 2>/dev/null; done) &\n"
                   "kill -STOP $p\nsleep 0.5\nexit 4");
    char *apszArgv[] = {const_cast<char *>(strScript.c_str()), nullptr};
    testing::internal::CaptureStdout();
    int iRet = FUNC_RunArgv(apszArgv);
    std::string strOut = testing::internal::GetCapturedStdout();
    // The exit code after the pause shows that a stop is only reported and does not end the wait;
    // a runner that took the stop for an end would return before "exit 4". The script's background
    // loop ends by itself once "kill -0" no longer finds the process.
    EXPECT_EQ(iRet, 4);
    EXPECT_NE(strOut.find(" stopped by signal " + std::to_string(SIGSTOP) + "\n"), std::string::npos) << strOut;
    EXPECT_NE(strOut.find(" continued by signal\n"), std::string::npos) << strOut;
}

/* The child a run waits for is published by its own id while it runs, and
 * only then: the script reports its id and waits for the test's word. */
TEST_F(ExecTest, RunArgvPublishesTheChildItWaitsFor)
{
    std::string strPid = m_strDir + "/child.pid";
    std::string strGo = m_strDir + "/go";
    // The id is written to a temporary name and then renamed, so the test finds either no file or
    // a complete number, not half of one.
    std::string strScript = WriteScript(
        "waited", "echo $$ > " + strPid + ".tmp && mv " + strPid + ".tmp " + strPid + "\n" +
                      "while [ ! -e " + strGo + " ]; do sleep 0.05; done\nexit 7");
    EXPECT_EQ(0, FUNC_WaitedChild());
    int iRet = -100;
    // FUNC_RunArgv blocks until the child exits, so it runs on a second thread while this one
    // looks at the published id. The result is read only after the join, when the worker no longer
    // writes it.
    std::thread worker([&]() {
        char *apszArgv[] = {const_cast<char *>(strScript.c_str()), nullptr};
        iRet = FUNC_RunArgv(apszArgv);
    });
    std::string strSeen;
    // Polls up to 400 times with 10 ms between tries, about four seconds, and stops at the first
    // line read.
    for (int i = 0; i < 400 && strSeen.empty(); i++) {
        std::ifstream in(strPid);
        std::getline(in, strSeen);
        if (strSeen.empty()) {
            usleep(10000);
        }
    }
    // The two agree only if the script is the direct child, since $$ is the id of the shell
    // running it. If the script never reported, the empty text also fails here.
    EXPECT_EQ(strSeen, std::to_string(FUNC_WaitedChild()));
    // The script loops until this file appears, so it has to be created before the join, which
    // would otherwise wait forever.
    std::ofstream(strGo).put('1');
    worker.join();
    EXPECT_EQ(7, iRet);
    EXPECT_EQ(0, FUNC_WaitedChild());
}

/* ---- FUNC_RunCommand ---- */

TEST_F(ExecTest, RunCommandPassesValuesUnchanged)
{
    std::string strOut = m_strDir + "/argv";
    std::string strDumper = WriteArgvDumper("dump", strOut);
    std::string strMark = m_strDir + "/pwned";
    // In a shell line the semicolon, the $( ) and the backquotes would each run touch and create
    // the mark file. Passed as a vector entry, the whole text must arrive as one argument and the
    // file must stay absent.
    std::string strHostile = "10.0.0.1; touch " + strMark + " $(touch " + strMark + ") `touch " + strMark + "`";
    const char *apszValues[] = {
        "a b  c",
        "it's \"quoted\"",
        strHostile.c_str(),
        "",
        "*",
        "tab\there",
    };
    const char *apszArgv[] = {strDumper.c_str(), apszValues[0], apszValues[1], apszValues[2],
                              apszValues[3], apszValues[4], apszValues[5], nullptr};
    EXPECT_EQ(FUNC_RunCommand(apszArgv, nullptr), 0);

    // All six values count, the empty one too, which is expected as "[]". The "*" must not become
    // a list of files, and the double blank and the tab must survive.
    std::string strExpect = "6\n";
    for (const char *pszValue : apszValues) {
        strExpect += std::string("[") + pszValue + "]\n";
    }
    EXPECT_EQ(ReadWhole(strOut), strExpect);
    EXPECT_FALSE(Exists(strMark));
}

TEST_F(ExecTest, RunCommandLooksUpPath)
{
    std::string strOut = m_strDir + "/argv";
    WriteArgvDumper("dump_on_path", strOut);
    const char *pszOldPath = getenv("PATH");
    // The value is copied because the pointer from getenv may no longer be valid once setenv has
    // changed the variable.
    std::string strOldPath = (pszOldPath != nullptr) ? pszOldPath : "";
    // The missing directory in front shows that the search goes on to the next entry, and the old
    // value behind keeps the script's own tools reachable.
    std::string strPath = "/nonexistent/dir:" + m_strDir + ":" + strOldPath;
    setenv("PATH", strPath.c_str(), 1);
    const char *apszArgv[] = {"dump_on_path", "v", nullptr};
    int iRet = FUNC_RunCommand(apszArgv, nullptr);
    setenv("PATH", strOldPath.c_str(), 1);
    EXPECT_EQ(iRet, 0);
    EXPECT_EQ(ReadWhole(strOut), "1\n[v]\n");
}

TEST_F(ExecTest, RunCommandStatuses)
{
    std::string strPlain = WriteScript("plain", "exit 0", 0644);
    std::string strSelfKill = WriteScript("selfkill", "kill -9 $$");
    struct Case {
        const char *pszName;
        std::vector<const char *> vecArgv;
        int iExpect;
        std::string strMessage;
    } astCases[] = {
        {"exit code", {"sh", "-c", "exit 5", nullptr}, 5, ""},
        {"missing bare name", {"no_such_program_xyz", nullptr}, 127, ""},
        {"missing path", {"/nonexistent/prog", nullptr}, 127, ""},
        {"not executable", {strPlain.c_str(), nullptr}, 127, ""},
        {"killed", {strSelfKill.c_str(), nullptr}, 9,
         "system: Abnormal signal termination, exit status: 9 cmd: " + strSelfKill + "\n"},
    };
    // Whatever cannot be started gives 127 with nothing on stdout, whether the file is missing or
    // not executable. A killed child gives the signal number and a message, as FUNC_System does.
    for (const Case &c : astCases) {
        SCOPED_TRACE(c.pszName);
        testing::internal::CaptureStdout();
        int iRet = FUNC_RunCommand(c.vecArgv.data(), nullptr);
        std::string strOut = testing::internal::GetCapturedStdout();
        EXPECT_EQ(iRet, c.iExpect);
        EXPECT_EQ(strOut, c.strMessage);
    }
    /* What could not be started is left in the log for the operator. */
    EXPECT_NE(ReadWhole(m_strLog).find("no_such_program_xyz"), std::string::npos);
}

TEST_F(ExecTest, RunCommandRejectsEmptyVector)
{
    // A vector holding only its terminator has no program to run and is refused like a null one.
    const char *apszEmpty[] = {nullptr};
    testing::internal::CaptureStdout();
    EXPECT_EQ(FUNC_RunCommand(apszEmpty, nullptr), -1);
    EXPECT_EQ(FUNC_RunCommand(nullptr, nullptr), -1);
    // The captured text is dropped on purpose: this test fixes only the return values.
    testing::internal::GetCapturedStdout();
}

TEST_F(ExecTest, RunCommandRedirects)
{
    std::string strOut = m_strDir + "/out";
    std::string strErr = m_strDir + "/err";
    const char *apszArgv[] = {"sh", "-c", "printf out; printf err >&2", nullptr};

    struct Case {
        const char *pszName;
        int bOutAppend;
        int bErrAppend;
        const char *pszOutExpect;
        const char *pszErrExpect;
    } astCases[] = {
        {"truncate both", 0, 0, "out", "err"},
        {"append both", 1, 1, "previous\nout", "previous\nerr"},
        {"append stderr only", 0, 1, "out", "previous\nerr"},
    };
    for (const Case &c : astCases) {
        SCOPED_TRACE(c.pszName);
        // Both files are given old contents for each case, because appending and truncating differ
        // only when something is already there.
        std::ofstream(strOut) << "previous\n";
        std::ofstream(strErr) << "previous\n";
        // The fields are the stdout path and its append flag, the stderr path and its append flag,
        // and the stdin path. A null path asks for no redirection of that stream.
        FUNC_REDIRECT_S stRedirect = {strOut.c_str(), c.bOutAppend, strErr.c_str(), c.bErrAppend, nullptr};
        EXPECT_EQ(FUNC_RunCommand(apszArgv, &stRedirect), 0);
        EXPECT_EQ(ReadWhole(strOut), c.pszOutExpect);
        EXPECT_EQ(ReadWhole(strErr), c.pszErrExpect);
    }

    /* Both streams into one file, as "cmd >> log 2>&1" would do. */
    std::ofstream(strOut) << "previous\n";
    // Append is set for both streams. Two separate opens of one file have separate offsets, and
    // without appending "err" could be written over "out".
    FUNC_REDIRECT_S stBoth = {strOut.c_str(), 1, strOut.c_str(), 1, nullptr};
    EXPECT_EQ(FUNC_RunCommand(apszArgv, &stBoth), 0);
    EXPECT_EQ(ReadWhole(strOut), "previous\nouterr");

    /* A created file gets the usual mode, as a shell redirection would. */
    std::string strNew = m_strDir + "/new";
    FUNC_REDIRECT_S stNew = {strNew.c_str(), 0, nullptr, 0, nullptr};
    EXPECT_EQ(FUNC_RunCommand(apszArgv, &stNew), 0);
    EXPECT_EQ(ReadWhole(strNew), "out");

    /* An input of its own: a command that would ask reads the given file, not
     * the tool's terminal; one that cannot be opened stops the run. */
    std::string strIn = m_strDir + "/in";
    std::ofstream(strIn) << "answer\n";
    const char *apszCat[] = {"cat", nullptr};
    FUNC_REDIRECT_S stIn = {strOut.c_str(), 0, nullptr, 0, strIn.c_str()};
    EXPECT_EQ(FUNC_RunCommand(apszCat, &stIn), 0);
    EXPECT_EQ(ReadWhole(strOut), "answer\n");
    std::string strNoIn = m_strDir + "/nodir/in";
    // The parent directory does not exist, so the open must fail, and the result is 127 as for a
    // program that cannot be started.
    FUNC_REDIRECT_S stNoIn = {strOut.c_str(), 0, nullptr, 0, strNoIn.c_str()};
    EXPECT_EQ(FUNC_RunCommand(apszCat, &stNoIn), 127);
}

TEST_F(ExecTest, RunCommandUnopenableRedirectDoesNotRun)
{
    std::string strMark = m_strDir + "/ran";
    std::string strScript = "touch " + strMark;
    const char *apszArgv[] = {"sh", "-c", strScript.c_str(), nullptr};
    std::string strBad = m_strDir + "/nodir/out";
    FUNC_REDIRECT_S stRedirect = {strBad.c_str(), 0, nullptr, 0, nullptr};
    EXPECT_EQ(FUNC_RunCommand(apszArgv, &stRedirect), 127);
    // The missing mark file proves that the command was not started with its output going
    // elsewhere.
    EXPECT_FALSE(Exists(strMark));
    EXPECT_NE(ReadWhole(m_strLog).find("cannot redirect"), std::string::npos);
}

TEST_F(ExecTest, RunnersReleaseDescriptors)
{
    // Listing the directory needs a descriptor of its own, which is counted too. It is there in
    // both counts, so the comparison still holds.
    auto CountFds = []() {
        int iCount = 0;
        for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            (void)entry;
            iCount++;
        }
        return iCount;
    };
    std::string strOut = m_strDir + "/out";
    std::string strResult = m_strDir + "/psResult";
    // Counted before stdout capture starts and again after it ends, because the capture holds
    // descriptors of its own.
    int iBefore = CountFds();
    testing::internal::CaptureStdout();
    // Each round takes successful and failing paths, since a pipe or file left open on an error
    // path is the easier one to miss. Three rounds make a leak per call grow.
    for (int i = 0; i < 3; i++) {
        const char *apszOk[] = {"sh", "-c", "exit 0", nullptr};
        const char *apszMissing[] = {"no_such_program_xyz", nullptr};
        FUNC_REDIRECT_S stRedirect = {strOut.c_str(), 1, strOut.c_str(), 1, nullptr};
        EXPECT_EQ(FUNC_RunCommand(apszOk, &stRedirect), 0);
        EXPECT_EQ(FUNC_RunCommand(apszMissing, nullptr), 127);
        EXPECT_EQ(FUNC_ExecArgv("/bin/true a"), 0);
        EXPECT_EQ(FUNC_ExecArgv("/nonexistent/prog"), 1);
        EXPECT_EQ(FUNC_System("exit 0"), 0);
        FUNC_CountPid("no_such_process_xyz", strResult.c_str());
    }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(CountFds(), iBefore);
}

/* ---- FUNC_CountPid ---- */

class CountPidTest : public ExecTest {
protected:
    // Each child is killed and then waited for, so no sleeper or zombie remains to be counted by a
    // later test. The base TearDown is hidden by this one and must be called explicitly for the
    // log to be closed.
    void TearDown() override
    {
        for (pid_t pid : m_vecChildren) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        ExecTest::TearDown();
    }

    /* Starts a long sleep under a name of its own. */
    void StartNamed(const std::string &strProgram)
    {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            execl(strProgram.c_str(), strProgram.c_str(), "30", static_cast<char *>(nullptr));
            // If the exec fails, _exit ends the copy of the test process without running its exit
            // handlers or flushing stdio buffers inherited from the parent.
            _exit(127);
        }
        // Recorded straight after the fork, so TearDown ends the child even if a later assertion
        // stops the test.
        m_vecChildren.push_back(pid);
    }

    std::vector<pid_t> m_vecChildren;
};

TEST_F(CountPidTest, CountsRunningProcesses)
{
    char szName[32] = {0};
    // Using the test's own id keeps another run's sleepers out of the count. The name also stays
    // short: Linux keeps only 15 characters of a process name, and "cpid" with a seven-digit id
    // takes 11.
    snprintf(szName, sizeof(szName), "cpid%d", static_cast<int>(getpid()));
    std::string strProgram = m_strDir + "/" + szName;
    std::filesystem::copy_file("/bin/sleep", strProgram);
    chmod(strProgram.c_str(), 0755);
    StartNamed(strProgram);
    StartNamed(strProgram);
    /* Let both children reach exec. */
    for (int i = 0; i < 100; i++) {
        std::string strExe0 = "/proc/" + std::to_string(m_vecChildren[0]) + "/exe";
        std::string strExe1 = "/proc/" + std::to_string(m_vecChildren[1]) + "/exe";
        std::error_code ec0;
        std::error_code ec1;
        // Until its exec a child's exe link still points to the test binary, so equality shows
        // that it now runs under the new name. The error_code overload returns an empty path
        // instead of throwing if the link cannot be read. The loop gives up after about two
        // seconds.
        if (std::filesystem::read_symlink(strExe0, ec0) == strProgram &&
            std::filesystem::read_symlink(strExe1, ec1) == strProgram) {
            break;
        }
        usleep(20000);
    }

    std::string strResult = m_strDir + "/psResult";
    EXPECT_EQ(FUNC_CountPid(szName, strResult.c_str()), 2);
    // The result file is only a working file and must be gone after a successful count.
    EXPECT_FALSE(Exists(strResult));
    EXPECT_NE(ReadWhole(m_strLog).find(std::string("]Runing ") + szName + " count is: 2\n"), std::string::npos);
}

TEST_F(CountPidTest, NoProcessIsMinusOne)
{
    std::string strResult = m_strDir + "/psResult";
    // No match gives -1, not 0, so a caller cannot tell "none running" from an error by the value
    // alone. The log line shows that it came from finding nothing to read in the result file.
    EXPECT_EQ(FUNC_CountPid("no_such_process_xyz", strResult.c_str()), -1);
    EXPECT_NE(ReadWhole(m_strLog).find("]fgets psResult file failed"), std::string::npos);
}

TEST_F(CountPidTest, NameIsNeverInterpreted)
{
    std::string strResult = m_strDir + "/psResult";
    std::string strMark = m_strDir + "/pwned";
    // A shell would run either touch in this name and leave the mark file. The name must be
    // treated as plain text that matches no process.
    std::string strName = "x; touch " + strMark + " $(touch " + strMark + ")";
    EXPECT_EQ(FUNC_CountPid(strName.c_str(), strResult.c_str()), -1);
    EXPECT_FALSE(Exists(strMark));
    // An overlong name must also end in -1.
    std::string strLong(4000, 'n');
    EXPECT_EQ(FUNC_CountPid(strLong.c_str(), strResult.c_str()), -1);
}

TEST_F(CountPidTest, RejectsAbsentNameAndOddResultPath)
{
    std::string strResult = m_strDir + "/psResult";
    EXPECT_EQ(FUNC_CountPid(nullptr, strResult.c_str()), -1);
    // The result path is checked as well: one with a blank and a semicolon, a null one and one
    // that looks like a command option each give -1.
    std::string strOdd = m_strDir + "/ps Result;x";
    EXPECT_EQ(FUNC_CountPid("sleep", strOdd.c_str()), -1);
    EXPECT_EQ(FUNC_CountPid("sleep", nullptr), -1);
    EXPECT_EQ(FUNC_CountPid("sleep", "-rf"), -1);
}

}  // namespace
