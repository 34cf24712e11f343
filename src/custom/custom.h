#ifndef CUSTOM_H
#define CUSTOM_H

/* Applies the OEM customisation archive at pszPath: the unpack command's
 * exit status when it cannot be unpacked, otherwise 0. */
int UPDATE_LoadCustom(const char *pszPath);

/* Carries the device's language settings into "CfgInfo"; reports only
 * through its messages. */
void UPDATE_LoadLanguage(void);

#endif
