#ifndef RUN_CONTROL_H
#define RUN_CONTROL_H

#include "main/update_option.h"

void UPDATE_PrintStartInfo(int argc, char **argv, const UPDATE_OPTION_S *pstOption);
int UPDATE_CreateThread(void *(*pfEntry)(void *), UPDATE_OPTION_S *pstOption);
int UPDATE_Watch(void);
void UPDATE_Reboot(void);
void UPDATE_CleanTmp(void);
void UPDATE_CleanAll(void);

#endif
