#ifndef HOST_PREP_H
#define HOST_PREP_H

#include "package/version.h"

/* Set once the recorder's services have been stopped in this run. */
extern int g_bServiceStopped;

/* Stops services, database and audio/video input; the status of its last
 * command. Callers call it only while g_bServiceStopped is 0. */
int UPDATE_StopService(void);

/* A pause of at most uiPauseMs that ends once pszPidof (a shell line
 * printing 1 when none of the processes waited for runs) says so; polled
 * every UPDATE_GONE_POLL_MS through the runner table. 0 when they are gone,
 * -1 when the pause ran out. */
int UPDATE_WaitGone(const char *pszPidof, unsigned int uiPauseMs);
#define UPDATE_GONE_POLL_MS 100u

/* Moves busybox, the tools and the system libraries aside to the board's
 * command directory and binds them in place; the commands' output is
 * appended to pszLog (or discarded when it cannot be opened; it is placed in
 * shell command lines, so a fixed plain path). 0; -1 when the
 * dynamic loader's name cannot be found (nothing is changed then) or a
 * command could not be started (the ones after it are not run). */
int UPDATE_ReplaceUtils(const char *pszLog);

/* 1 when the model files must be copied for an update between these
 * versions (installed inner and public, the image's public), else 0. */
int UPDATE_IsNeedCopyModel(const UPDATE_VERSION_S *pstVersion);

/* Copies the model files to the disk; the status of the copy. */
int UPDATE_CopyModelFile(void);

#endif
