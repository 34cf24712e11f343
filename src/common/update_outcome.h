#ifndef UPDATE_OUTCOME_H
#define UPDATE_OUTCOME_H

#include <cstddef>

/* The machine-readable outcome of one run: what fleet tools read instead of
 * the exit status and the console. Every process of a run (first and second
 * stage) keeps its own, fills it as the run goes and writes it whole at its
 * end; the first stage's, written last, takes up what its second stage
 * wrote to flash. All calls are safe from the worker and the main thread. */

#define UPDATE_OUTCOME_WORD_LEN 24
#define UPDATE_OUTCOME_LIST_LEN 160
#define UPDATE_OUTCOME_VERSION_LEN 128
#define UPDATE_OUTCOME_RECORD_LEN 288

/* Starts a run's record, to be written at pszPath (nullptr: none);
 * bCheck: a check-only run. */
void UPDATE_OutcomeStart(const char *pszPath, int bCheck);
/* Where the run has got to: "start", "fetch", "check", "install", "done". */
void UPDATE_OutcomePhase(const char *pszPhase);
/* Why the run failed, where that is known better than by its code; the
 * first word given wins. */
void UPDATE_OutcomeReason(const char *pszReason);
/* A flash area (partition name or device) was changed, or may have been. */
void UPDATE_OutcomeWritten(const char *pszWhat);
/* A program of the package's is about to write the flash: what it writes
 * is known only from its own record at the same path (a stale one is
 * removed now), written by a child of this process. */
void UPDATE_OutcomeHandedOver(void);
void UPDATE_OutcomeVersions(const char *pszInstalled, const char *pszPackage);
/* The installation a power cut interrupted, as the nvram record holds it. */
void UPDATE_OutcomeInterrupted(const char *pszRecord);

/* 1 when this run changed (or may have changed) flash; the areas, comma
 * separated, into pszOut ("unknown" for a hand-over that did not report). */
int UPDATE_OutcomeWrittenList(char *pszOut, size_t uiLen);

/* The reason word of a result code, given the word set by the run (may be
 * empty or nullptr): one table, "ok" for 0. */
const char *UPDATE_ReasonWord(int iCode, const char *pszSet);

/* The record's text for result iCode, lines "key=value". */
int UPDATE_OutcomeFormat(int iCode, char *pszOut, size_t uiLen);
/* Writes the record whole (temporary file made fresh, then renamed); once
 * per process, later calls do nothing. 0 or -1. */
int UPDATE_OutcomeWrite(int iCode);
/* After a hand-over: takes up the record the child left at the path (the
 * areas it wrote, the phase it reached). Done by the two calls above too. */
void UPDATE_OutcomeTakeChild(void);

#endif
