#include "common/update_log.h"

#include "common/update_console.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

namespace {

FILE *g_pLogFile = nullptr;
FILE *g_pEcho = nullptr;
char g_szEchoPrefix[32] = {0};
time_t (*g_pfClock)(time_t *) = nullptr;

/* Whether standard output's last message left its line open: the next one
 * starts a line of its own on the console, where the log keeps the bytes. */
std::mutex g_StdoutMutex;
bool g_bStdoutLineOpen = false;

void PrintOnOwnLine(const char *pszFmt, va_list ap)
{
    va_list apCopy;
    va_copy(apCopy, ap);
    int iLen = vsnprintf(nullptr, 0, pszFmt, apCopy);
    va_end(apCopy);
    if (iLen <= 0) {
        return;
    }
    std::vector<char> vecText(static_cast<size_t>(iLen) + 1);
    vsnprintf(vecText.data(), vecText.size(), pszFmt, ap);
    const char *pszText = vecText.data();
    std::lock_guard<std::mutex> stLock(g_StdoutMutex);
    /* The message's own leading line end only closes an open line. */
    if (!g_bStdoutLineOpen) {
        pszText += strspn(pszText, "\n");
    } else if (pszText[0] != '\n') {
        fputc('\n', stdout);
    }
    size_t uiLen = strlen(pszText);
    if (uiLen == 0) {
        return;
    }
    fwrite(pszText, 1, uiLen, stdout);
    fflush(stdout);
    g_bStdoutLineOpen = pszText[uiLen - 1] != '\n';
}

void EchoV(const char *pszFmt, va_list ap)
{
    /* A message never lands at the end of the progress line. */
    UPDATE_ConsoleBreak();
    if (g_pEcho == nullptr) {
        PrintOnOwnLine(pszFmt, ap);
        return;
    }
    char szText[2048] = {0};
    vsnprintf(szText, sizeof(szText), pszFmt, ap);
    const char *pszText = szText + strspn(szText, "\r\n");
    size_t uiLen = strlen(pszText);
    if (uiLen == 0) {
        return;
    }
    const char *pszEnd = (pszText[uiLen - 1] == '\n') ? "" : "\n";
    fprintf(g_pEcho, "%s%s%s", g_szEchoPrefix, pszText, pszEnd);
    fflush(g_pEcho);
}

void LogVWrite(const char *pszModule, int iLine, const char *pszFmt, va_list ap)
{
    FILE *pFile = g_pLogFile;
    if (pFile == nullptr) {
        return;
    }
    time_t tNow = (g_pfClock != nullptr) ? g_pfClock(nullptr) : time(nullptr);
    struct tm stTm;
    memset(&stTm, 0, sizeof(stTm));
    localtime_r(&tNow, &stTm);

    /* Fixed 12-byte fields: a value that cannot occur would only be cut. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-truncation"
    char szDate[12] = {0};
    char szTime[12] = {0};
    snprintf(szDate, sizeof(szDate), "%.4d-%.2d-%.2d",
             stTm.tm_year + 1900, stTm.tm_mon + 1, stTm.tm_mday);
    snprintf(szTime, sizeof(szTime), "%.2d:%.2d:%.2d",
             stTm.tm_hour, stTm.tm_min, stTm.tm_sec);
#pragma GCC diagnostic pop

    /* One formatted write per line keeps the two threads' lines whole. */
    char szLine[2048];
    int iPrefix = snprintf(szLine, sizeof(szLine), "%s %s[%s %d]", szDate, szTime, pszModule, iLine);
    if (iPrefix < 0 || static_cast<size_t>(iPrefix) >= sizeof(szLine)) {
        return;
    }
    va_list apCopy;
    va_copy(apCopy, ap);
    int iBody = vsnprintf(szLine + iPrefix, sizeof(szLine) - iPrefix, pszFmt, apCopy);
    va_end(apCopy);
    if (iBody < 0) {
        return;
    }
    if (static_cast<size_t>(iPrefix + iBody) < sizeof(szLine)) {
        fwrite(szLine, 1, iPrefix + iBody, pFile);
    } else {
        /* Rare long message: lock the stream so the line still stays whole. */
        flockfile(pFile);
        fwrite(szLine, 1, iPrefix, pFile);
        vfprintf(pFile, pszFmt, ap);
        funlockfile(pFile);
    }
    fflush(pFile);
}

}  // namespace

int UPDATE_LogOpen(const char *pszPath)
{
    // An earlier log is closed first, so a failed open leaves no log at all rather than the
    // previous one.
    UPDATE_LogClose();
    // Append mode keeps what is already in the file.
    g_pLogFile = fopen(pszPath, "a+");
    if (g_pLogFile == nullptr) {
        printf("Open log file %s failed\n", pszPath);
        fflush(stdout);
        return -1;
    }
    return 0;
}

void UPDATE_LogClose(void)
{
    if (g_pLogFile != nullptr) {
        fclose(g_pLogFile);
        g_pLogFile = nullptr;
    }
}

int UPDATE_LogIsOpen(void)
{
    return g_pLogFile != nullptr ? 1 : 0;
}

void UPDATE_LogWrite(const char *pszModule, int iLine, const char *pszFmt, ...)
{
    va_list ap;
    va_start(ap, pszFmt);
    LogVWrite(pszModule, iLine, pszFmt, ap);
    va_end(ap);
}

void UPDATE_LogPrint(const char *pszModule, int iLine, const char *pszFmt, ...)
{
    va_list ap;
    va_start(ap, pszFmt);
    LogVWrite(pszModule, iLine, pszFmt, ap);
    va_end(ap);
    // Started afresh because LogVWrite may have consumed the list.
    va_start(ap, pszFmt);
    EchoV(pszFmt, ap);
    va_end(ap);
}

void UPDATE_LogEndLine(void)
{
    std::lock_guard<std::mutex> stLock(g_StdoutMutex);
    if (g_bStdoutLineOpen) {
        fputc('\n', stdout);
        fflush(stdout);
        g_bStdoutLineOpen = false;
    }
}

void UPDATE_LogEcho(const char *pszFmt, ...)
{
    va_list ap;
    va_start(ap, pszFmt);
    EchoV(pszFmt, ap);
    va_end(ap);
}

void UPDATE_LogSetClock(time_t (*pfNow)(time_t *))
{
    g_pfClock = pfNow;
}

// The stream is borrowed: it is never closed here and must stay open while set. A null stream
// returns the echo to standard output, and a prefix is cut at 31 characters.
void UPDATE_LogSetEcho(FILE *pStream, const char *pszPrefix)
{
    g_pEcho = pStream;
    snprintf(g_szEchoPrefix, sizeof(g_szEchoPrefix), "%s", (pszPrefix != nullptr) ? pszPrefix : "");
}
