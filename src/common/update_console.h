#ifndef UPDATE_CONSOLE_H
#define UPDATE_CONSOLE_H

#include <cstddef>
#include <cstdint>

/* One progress line for a person at a terminal: rewritten in place with a
 * carriage return, on a descriptor that is a terminal only (standard error
 * for the tool). Never reaches the log, the status files or standard output;
 * every message ends it with a line end first. Safe from any thread. */

/* Shows the line on iFd from now on when iFd is a terminal; otherwise (and
 * for a negative iFd) every call below does nothing. */
void UPDATE_ConsoleInit(int iFd);

/* A new phase ("download", "check", "writing kernel", ...): resets the bytes
 * and the speed clock. ulTotal is the phase's size in bytes, 0 when unknown.
 * bChildren: the bytes are those the phase's child processes write (a
 * writer, a download client), sampled by UPDATE_ConsoleTick. */
void UPDATE_ConsolePhase(const char *pszPhase, uint64_t ulTotal, bool bChildren);
/* Bytes done in the phase, for work done in this process (a download). */
void UPDATE_ConsoleBytes(uint64_t ulDone, uint64_t ulTotal);
/* The progress value as published to the progress file. */
void UPDATE_ConsoleRate(unsigned int uiRate);
/* Samples the children's bytes and redraws; the watch loop calls it. */
void UPDATE_ConsoleTick(void);
/* Ends a shown line with a line end, so the next message starts on a line
 * of its own; the line comes back at the next change. */
void UPDATE_ConsoleBreak(void);
/* Ends the line for good: another process (the package's tool) owns the
 * terminal from now on, or the run is over. */
void UPDATE_ConsoleStop(void);

/* The line's text, without the carriage return: "[ 60%] writing program
 * 12.0/48.0 MiB 3.2 MiB/s". Bytes and speed only when uiDone or ulTotal is
 * set; the speed once some time has passed. Returns the length. */
size_t UPDATE_ConsoleFormat(char *pszOut, size_t uiOutLen, const char *pszPhase, int iRate, uint64_t ulDone,
                            uint64_t ulTotal, uint64_t ulElapsedMs);

/* Bytes written so far by the direct children of process iPid (their
 * /proc/PID/io wchar), read below pszProc ("/proc"). */
uint64_t UPDATE_ConsoleChildBytes(const char *pszProc, int iPid);

#endif
