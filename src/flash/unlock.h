#ifndef UNLOCK_H
#define UNLOCK_H

#include <cstdint>

/* Unlocks the whole chip pszDev when the selected map is NOR; does nothing
 * on other flash types or without a map. Reports for itself. */
void UPDATE_UnlockFlash(const char *pszDev);


#endif
