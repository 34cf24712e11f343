#ifndef SINGLE_H
#define SINGLE_H

#include "common/update_option.h"

/* Writes one bare image file to one partition (-debug). 0 on success. */
int UPDATE_UpdateSingle(UPDATE_OPTION_S *pstOption);

#endif
