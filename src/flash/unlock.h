#ifndef UNLOCK_H
#define UNLOCK_H

#include <cstdint>

/* Unlocks the whole NOR chip of the selected map; does nothing on other
 * flash types. Reports for itself. */
void UPDATE_UnlockFlash(void);

/* The same for a given flash type and chip device. */
void UPDATE_UnlockFlashDev(uint64_t ulFlashType, const char *pszDev);

#endif
