#ifndef RECORDING_RUNNER_H
#define RECORDING_RUNNER_H

#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "common/func_exec.h"
#include "common/update_rate.h"

/* One call as the runner table saw it, with the progress rate of its moment.
 * words: a program's word vector; "sh", "-c" and the line for a shell line;
 * the figure of a pause; the process and signal of a kill; the path, then
 * the argument vector, of an exec (which fails). */
struct RunnerCall {
    enum Via { SHELL, LIBC_SHELL, EXACT, SEARCH, FIRST_LINE, PAUSE, PAUSE_MS, SYNC, KILL, EXEC };
    Via eVia;
    std::vector<std::string> words;
    std::string strWords; /* the words joined by blanks */
    int iRate;
};

/* The unit tests' runner table, installed for the object's lifetime: nothing
 * runs but the programs named in passed, every call is recorded in order,
 * and the test decides what each one answers. */
class RecordingRunner {
public:
    /* bPauses: pauses are recorded among the calls. */
    explicit RecordingRunner(bool bPauses = true) : m_bPauses(bPauses)
    {
        m_pstOld = FUNC_SetRunner(&s_stTable);
        m_pOuter = s_pSelf;
        s_pSelf = this;
    }
    ~RecordingRunner()
    {
        s_pSelf = m_pOuter;
        FUNC_SetRunner(m_pstOld);
    }
    RecordingRunner(const RecordingRunner &) = delete;
    RecordingRunner &operator=(const RecordingRunner &) = delete;

    std::vector<RunnerCall> calls;
    /* A program's status: the front of statuses while it holds any, else
     * status(strWords); shell lines always ask status. 0 without either. */
    std::deque<int> statuses;
    std::function<int(const std::string &)> status;
    std::function<void(const std::string &)> onCall;
    /* Programs, by their first word, that run for real once recorded. */
    std::vector<std::string> passed;
    /* What FUNC_ReadFirstLine reads, and its result. */
    std::string strFirstLine;
    int iFirstLineRet = 0;

    /* The calls as one line each: "sh:LINE" for a shell line, the words
     * joined by '|' for an exact path (so a word with a blank shows as one),
     * "cmd:" and the words for a program looked up on PATH, "sleep:N". */
    std::vector<std::string> Trace() const
    {
        static const char *const s_apszPrefix[] = {"sh:", "system:", "", "cmd:", "pipe:",
                                                   "sleep:", "sleep-ms:", "sync", "kill:"};
        std::vector<std::string> out;
        for (const RunnerCall &c : calls) {
            std::string str = s_apszPrefix[c.eVia];
            if (c.eVia == RunnerCall::SHELL || c.eVia == RunnerCall::LIBC_SHELL || c.eVia == RunnerCall::FIRST_LINE) {
                str += c.words[2];
            } else {
                for (size_t i = 0; i < c.words.size(); i++) {
                    str += (i > 0 ? "|" : "") + c.words[i];
                }
            }
            out.push_back(str);
        }
        return out;
    }
    /* The programs' and shell lines' word vectors. */
    std::vector<std::vector<std::string>> Words() const
    {
        std::vector<std::vector<std::string>> out;
        for (const RunnerCall &c : calls) {
            if (IsCommand(c)) {
                out.push_back(c.words);
            }
        }
        return out;
    }
    /* The joined words of the calls that contain strPart. */
    std::vector<std::string> Matching(const std::string &strPart) const
    {
        std::vector<std::string> out;
        for (const RunnerCall &c : calls) {
            if (c.strWords.find(strPart) != std::string::npos) {
                out.push_back(c.strWords);
            }
        }
        return out;
    }

private:
    static bool IsCommand(const RunnerCall &c)
    {
        return c.eVia == RunnerCall::SHELL || c.eVia == RunnerCall::LIBC_SHELL || c.eVia == RunnerCall::EXACT ||
               c.eVia == RunnerCall::SEARCH || c.eVia == RunnerCall::FIRST_LINE;
    }
    static int Rate()
    {
        pthread_mutex_lock(&g_ProgressMutex);
        int iRate = g_stProgress.Rate;
        pthread_mutex_unlock(&g_ProgressMutex);
        return iRate;
    }
    static const RunnerCall &Record(RunnerCall::Via eVia, std::vector<std::string> words)
    {
        std::string strJoined;
        for (const std::string &w : words) {
            strJoined += (strJoined.empty() ? "" : " ") + w;
        }
        s_pSelf->calls.push_back({eVia, std::move(words), strJoined, Rate()});
        if (s_pSelf->onCall) {
            s_pSelf->onCall(strJoined);
        }
        return s_pSelf->calls.back();
    }
    static int Answer(const RunnerCall &c)
    {
        bool bProgram = c.eVia == RunnerCall::EXACT || c.eVia == RunnerCall::SEARCH;
        if (bProgram && !s_pSelf->statuses.empty()) {
            int iRet = s_pSelf->statuses.front();
            s_pSelf->statuses.pop_front();
            return iRet;
        }
        return s_pSelf->status ? s_pSelf->status(c.strWords) : 0;
    }
    static bool Passed(const char *pszProgram)
    {
        for (const std::string &str : s_pSelf->passed) {
            if (str == pszProgram) {
                return true;
            }
        }
        return false;
    }
    static std::vector<std::string> Vector(const char *const apszArgv[])
    {
        std::vector<std::string> words;
        for (int i = 0; apszArgv[i] != nullptr; i++) {
            words.push_back(apszArgv[i]);
        }
        return words;
    }

    static int System(const char *pszCmd) { return Answer(Record(RunnerCall::SHELL, {"sh", "-c", pszCmd})); }
    static int LibcSystem(const char *pszCmd)
    {
        return Answer(Record(RunnerCall::LIBC_SHELL, {"sh", "-c", pszCmd}));
    }
    static int RunArgv(char *const apszArgv[])
    {
        const RunnerCall c = Record(RunnerCall::EXACT, Vector(apszArgv));
        return Passed(apszArgv[0]) ? FUNC_RealRunner()->pfRunArgv(apszArgv) : Answer(c);
    }
    static int RunCommand(const char *const apszArgv[], const FUNC_REDIRECT_S *pstRedirect)
    {
        const RunnerCall c = Record(RunnerCall::SEARCH, Vector(apszArgv));
        return Passed(apszArgv[0]) ? FUNC_RealRunner()->pfRunCommand(apszArgv, pstRedirect) : Answer(c);
    }
    /* Recorded as a program looked up on PATH; asked once, as it would be
     * while the program runs. */
    static int RunWatched(const char *const apszArgv[], const FUNC_REDIRECT_S *pstRedirect,
                          const FUNC_WATCH_S *pstWatch)
    {
        const RunnerCall c = Record(RunnerCall::SEARCH, Vector(apszArgv));
        if (Passed(apszArgv[0])) {
            return FUNC_RealRunner()->pfRunWatched(apszArgv, pstRedirect, pstWatch);
        }
        return (pstWatch->pfCheck(pstWatch->pCtx) != 0) ? 9 : Answer(c);
    }
    static int FirstLine(const char *pszCmd, char *pszLine, size_t uiLineLen)
    {
        Record(RunnerCall::FIRST_LINE, {"sh", "-c", pszCmd});
        snprintf(pszLine, uiLineLen, "%s", s_pSelf->strFirstLine.c_str());
        return s_pSelf->iFirstLineRet;
    }
    static void Sleep(unsigned int uiSeconds)
    {
        if (s_pSelf->m_bPauses) {
            Record(RunnerCall::PAUSE, {std::to_string(uiSeconds)});
        }
    }
    static void SleepMs(unsigned int uiMs)
    {
        if (s_pSelf->m_bPauses) {
            Record(RunnerCall::PAUSE_MS, {std::to_string(uiMs)});
        }
    }
    static void Sync(void) { Record(RunnerCall::SYNC, {}); }
    static int Kill(pid_t pid, int iSignal)
    {
        Record(RunnerCall::KILL, {std::to_string(pid), std::to_string(iSignal)});
        return 0;
    }

    static int Exec(const char *pszPath, char *const apszArgv[])
    {
        std::vector<std::string> vecWords = Vector(apszArgv);
        vecWords.insert(vecWords.begin(), pszPath);
        Record(RunnerCall::EXEC, vecWords);
        errno = ENOEXEC;
        return -1;
    }

    static inline RecordingRunner *s_pSelf = nullptr;
    static inline const FUNC_RUNNER_S s_stTable = {System, RunArgv, RunCommand, Sleep, SleepMs, LibcSystem,
                                                   FirstLine, Sync, Kill, time, Exec, RunWatched};
    bool m_bPauses;
    const FUNC_RUNNER_S *m_pstOld = nullptr;
    RecordingRunner *m_pOuter = nullptr;
};

#endif
