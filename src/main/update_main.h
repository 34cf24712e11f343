#ifndef UPDATE_MAIN_H
#define UPDATE_MAIN_H

#include <sys/types.h>

int UPDATE_Main(int argc, char **argv);

/* Where UPDATE_Main reads the effective user id (nullptr: geteuid); tests
 * pose as another user. Returns the previous reader. */
typedef uid_t (*UPDATE_EUID_PF)(void);
UPDATE_EUID_PF UPDATE_SetEuidReader(UPDATE_EUID_PF pfReader);

/* An update run needs root (mounts, flash, services, signals to init):
 * 0 for root, else one line on standard output and -1. */
int UPDATE_RefuseNotRoot(void);

#endif
