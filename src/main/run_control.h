#ifndef RUN_CONTROL_H
#define RUN_CONTROL_H

#include "common/update_rate.h"
#include "common/update_option.h"

void UPDATE_PrintStartInfo(int argc, char **argv, const UPDATE_OPTION_S *pstOption);
int UPDATE_CreateThread(void *(*pfEntry)(void *), UPDATE_OPTION_S *pstOption);
int UPDATE_Watch(void);
/* Reboot requests, then the board's reset hook at pszResetHook (nullptr:
 * none). Flushes, signals and pauses go through the runner table. */
void UPDATE_Reboot(const char *pszResetHook);
void UPDATE_CleanTmp(void);
void UPDATE_CleanAll(void);

/* The run after parsing (UpdateType not 0): relocation, single instance,
 * log, worker and watch, outcome. Takes ownership of pstOption (heap). */
int UPDATE_RunUpdate(int argc, char **argv, UPDATE_OPTION_S *pstOption);

/* Completes this run's outcome record (versions, an interrupted
 * installation) and writes it; once per process. */
void UPDATE_RecordOutcome(int iResult);

/* What follows the job: iResult is the watch loop's result (0 success).
 * Unlock of the chip pszChip, success report or failure message, clean-up
 * and reboot as the outcome requires, with the reset hook of UPDATE_Reboot.
 * Returns the run's result. */
int UPDATE_CompleteRun(const UPDATE_OPTION_S *pstOption, int iResult, const char *pszResetHook,
                       const char *pszChip);

/* Completion signal of the worker. The worker thread started by
 * UPDATE_CreateThread calls UPDATE_JobDone when its entry returns; a job may
 * also call it itself as its very last step (it is idempotent). Nothing of
 * the job may run after it. */
void UPDATE_JobDone(void);
/* 0 when the worker has signalled (or none was started), -1 after uiTimeoutMs. */
int UPDATE_WaitJobDone(unsigned int uiTimeoutMs);

/* How long the main routine waits for the worker's closing steps. */
#define UPDATE_JOB_DONE_WAIT_MS 120000u

/* Watch loop: polls without progress after which the job is stalled
 * (UPDATE_WATCH_IDLE_MAX, a build setting in update_config.h). */

typedef struct {
    int iIdle;      /* consecutive polls without progress */
    int iBest;      /* best Rate seen */
    int iStageBest; /* best value of the progress file while a child ran; -1 none */
    uint64_t ulMoved; /* the movement figure of the last poll */
} UPDATE_WATCH_S;

/* One poll of a progress snapshot: 1 to go on polling, 0 when the job ended
 * (*piResult = 0 on completion, the job's Error on failure). iStageRate is
 * the progress file's value while the job waits for a program it started
 * (a second stage writes its own progress there), -1 when it waits for
 * none: a rise of either counts as progress. So does any change of ulMoved,
 * the bytes the flash work has moved (UPDATE_SampleMoved): a slow write is
 * not a hang. */
int UPDATE_WatchPoll(UPDATE_WATCH_S *pstWatch, const UPDATE_PROGRESS_S *pstProgress, int iStageRate,
                     uint64_t ulMoved, int *piResult);

#endif
