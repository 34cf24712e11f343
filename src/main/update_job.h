#ifndef UPDATE_JOB_H
#define UPDATE_JOB_H

#include "main/update_option.h"

/* Body of the worker thread; publishes its outcome through the progress
 * state only. The argument is the run's UPDATE_OPTION_S. */
void *UPDATE_LoadUpdate(void *pOption);

#endif
