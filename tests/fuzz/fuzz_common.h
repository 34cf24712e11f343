#ifndef FUZZ_COMMON_H
#define FUZZ_COMMON_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "common/func_exec.h"
#include "common/func_io.h"
#include "common/update_log.h"

namespace fuzz {

/* The input as a file the code under test opens by name. */
class MemFile {
public:
    MemFile(const uint8_t *pucData, size_t uiLen) : m_fd(memfd_create("fuzz", MFD_CLOEXEC))
    {
        if (m_fd >= 0 && FUNC_PwriteFull(m_fd, pucData, uiLen, 0) != 0) {
            close(m_fd);
            m_fd = -1;
        }
        m_strPath = "/proc/self/fd/" + std::to_string(m_fd);
    }
    ~MemFile()
    {
        if (m_fd >= 0) {
            close(m_fd);
        }
    }
    MemFile(const MemFile &) = delete;
    MemFile &operator=(const MemFile &) = delete;
    bool Ok() const { return m_fd >= 0; }
    const char *Path() const { return m_strPath.c_str(); }

private:
    int m_fd;
    std::string m_strPath;
};

/* Parsers must never start a program: any attempt is a finding. */
inline int NoSystem(const char *) { abort(); }
inline int NoRunArgv(char *const[]) { abort(); }
inline int NoRunCommand(const char *const[], const FUNC_REDIRECT_S *) { abort(); }
inline void NoSleep(unsigned int) {}
inline int NoFirstLine(const char *, char *, size_t) { abort(); }
inline void NoSync(void) { abort(); }
inline int NoKill(pid_t, int) { abort(); }
inline int NoExec(const char *, char *const[]) { abort(); }
inline int NoRunWatched(const char *const[], const FUNC_REDIRECT_S *, const FUNC_WATCH_S *) { abort(); }

/* A table that runs nothing; pfRunArgv may be a fuzz target's own. */
inline FUNC_RUNNER_S NoRunner(int (*pfRunArgv)(char *const[]) = NoRunArgv)
{
    return {NoSystem, pfRunArgv, NoRunCommand, NoSleep, NoSleep, NoSystem, NoFirstLine, NoSync, NoKill, time, NoExec,
            NoRunWatched};
}

/* Echoes go nowhere, no program runs. */
inline void Quiet()
{
    static const FUNC_RUNNER_S stNone = NoRunner();
    FUNC_SetRunner(&stNone);
    FILE *pNull = fopen("/dev/null", "w");
    if (pNull != nullptr) {
        UPDATE_LogSetEcho(pNull, "");
    }
}

}  // namespace fuzz

/* The start-up of a target that needs nothing but quiet. */
#define FUZZ_QUIET_INITIALIZE()                             \
    extern "C" int LLVMFuzzerInitialize(int *, char ***) \
    {                                                     \
        fuzz::Quiet();                                    \
        return 0;                                         \
    }

#endif
