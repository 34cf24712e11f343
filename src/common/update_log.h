#ifndef UPDATE_LOG_H
#define UPDATE_LOG_H

#include <cstdio>
#include <ctime>

/* A source file that belongs to another module defines UPDATE_LOG_MODULE
 * ("update_comm", "update_nvram", "ver_cmp") before including this header. */
#ifndef UPDATE_LOG_MODULE
#define UPDATE_LOG_MODULE "update"
#endif

#define UPDATE_LOG(fmt, ...) \
    UPDATE_LogWrite(UPDATE_LOG_MODULE, __LINE__, fmt, ##__VA_ARGS__)
#define UPDATE_LOG_PRINT(fmt, ...) \
    UPDATE_LogPrint(UPDATE_LOG_MODULE, __LINE__, fmt, ##__VA_ARGS__)
/* A message for the user only, not the log. */
#define UPDATE_PRINT(fmt, ...) UPDATE_LogEcho(fmt, ##__VA_ARGS__)

/* Closes a stream that is already open, then opens path for appending and
 * reading. Returns 0, or -1 after printing "Open log file %s failed\n". */
int UPDATE_LogOpen(const char *pszPath);
void UPDATE_LogClose(void);
int UPDATE_LogIsOpen(void);

void UPDATE_LogWrite(const char *pszModule, int iLine, const char *pszFmt, ...)
    __attribute__((format(printf, 3, 4)));
void UPDATE_LogPrint(const char *pszModule, int iLine, const char *pszFmt, ...)
    __attribute__((format(printf, 3, 4)));
void UPDATE_LogEcho(const char *pszFmt, ...) __attribute__((format(printf, 1, 2)));
/* Ends standard output's line when a message left it open: what a command
 * prints next starts on a line of its own. */
void UPDATE_LogEndLine(void);

/* Where the user's copy of the messages goes. The tool's own: standard
 * output, each message as it stands (nullptr stream). A host tool that keeps
 * standard output for its own report sets another stream and a prefix; each
 * message then stands on a line of its own after the prefix. */
void UPDATE_LogSetEcho(FILE *pStream, const char *pszPrefix);
/* Where the log's time stamps come from; NULL: the system clock. */
void UPDATE_LogSetClock(time_t (*pfNow)(time_t *));

#endif
