#ifndef FUNC_TERM_H
#define FUNC_TERM_H

#include <termios.h>

/* A terminal the tool has changed (the confirmation prompt) is held here
 * until it is given back, so that every way out of the process restores it:
 * the end of the process (exit, a return from main while the prompt still
 * waits) and the signals that end it (SIGTERM, SIGHUP, SIGINT, SIGQUIT, each
 * unless the caller ignores it). One terminal at a time. */
void FUNC_TermHold(int iFd, const struct termios *pstKept);

/* Gives the held terminal back without touching it (the caller restored it). */
void FUNC_TermRelease(void);

/* Puts the held attributes back now (async-signal-safe). */
void FUNC_TermRestore(void);

#endif
