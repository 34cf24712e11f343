#ifndef UPDATE_RATE_H
#define UPDATE_RATE_H

#include <pthread.h>
#include <cstdint>

typedef struct {
    int32_t Error;
    int32_t Rate;
    int32_t Finished;
} UPDATE_PROGRESS_S;

typedef struct {
    double Total;
    double Now;
    uint32_t DownladRate;
    uint32_t Stat;
    char Url[256];
    char File[128];
} UPDATE_DOWNLOAD_S;

/* Process-wide state shared by the worker and the watch loop. The mutex is
 * statically initialised and guards g_stProgress and the numeric fields of
 * g_stDownload. */
extern UPDATE_PROGRESS_S g_stProgress;
extern UPDATE_DOWNLOAD_S g_stDownload;
extern pthread_mutex_t g_ProgressMutex;

/* Where the two status files live, given once by the process entry (the
 * board's files) or a test (a scratch directory); nullptr for none. Without
 * a progress file only the shared state is published; without a download
 * status file its reading counts as missing. */
void UPDATE_SetStatusPaths(const char *pszRateFile, const char *pszDownloadStatFile);
const char *UPDATE_GetRatePath(void);
const char *UPDATE_GetDownloadStatPath(void);

void UPDATE_SetRate(unsigned int uiRate);
void UPDATE_SetResult(int iCode);
[[nodiscard]] int UPDATE_WriteDownloadStat(void);

/* The download status record, read and written with this format. */
#define UPDATE_DOWNLOAD_STAT_FORMAT "Stat:%u,DownladRate:%u"

/* Writes one status record to pszPath, replacing the file whole (a reader
 * sees the previous record or this one, never a mix). 0; -3 when the file
 * cannot be created, -6 when it cannot be written (after "failed to open" /
 * "failed to write"). */
[[nodiscard]] int UPDATE_WriteStatRecord(const char *pszPath, uint32_t uiStat, uint32_t uiRate);
int UPDATE_DownloadProgress(void *pClient, double dTotal, double dNow, double dUpTotal, double dUpNow);
/* A download figure as a byte count: NaN and negatives 0, 2^64 and above
 * (infinity too) the largest count; a plain conversion there is undefined. */
uint64_t UPDATE_ClampBytes(double dBytes);

/* Movement: bytes the job's flash work moved (a write tool's writes, the
 * erase tool's, the read-back's reads), so that a slow write is told from a
 * hung one although the rate only moves between components. The writer
 * marks its work; the watch samples it once a poll, from the kernel's I/O
 * counters of the tool it waits for (/proc/PID/io "wchar") or, with no tool
 * running, of the writing thread ("rchar"). Without those counters nothing
 * moves and the rate alone counts, as before. Each rise is published to the
 * movement file (one decimal number, no line end, replaced whole), which a
 * first stage reads while its second stage runs; the progress file keeps
 * its values. */
void UPDATE_SetMovedPath(const char *pszMovedFile, const char *pszProc);
void UPDATE_FlashWorkBegin(void);
void UPDATE_FlashWorkEnd(void);
/* Bytes this process's flash work has moved so far. */
uint64_t UPDATE_GetMoved(void);
/* Adds ulBytes to the count and publishes it. */
void UPDATE_AddMoved(uint64_t ulBytes);
/* The movement file's value: 0, or -1 when it is missing, unreadable, or
 * not a file of this user's that no one else may write. */
int UPDATE_ReadMovedFile(uint64_t *pulMoved);
/* One poll of the watch: samples the flash work in progress, and returns
 * the figure whose change means movement: this process's count or, while a
 * process that has moved nothing waits for a program (its second stage),
 * the value the movement file holds. */
uint64_t UPDATE_SampleMoved(void);

#endif
