#ifndef RELOCATE_H
#define RELOCATE_H

/* Replaces the process by a copy of its executable (read through the link
 * pszSelfExe) at pszTarget in RAM, same arguments. The copy is made fresh
 * (root's, mode 0700) and the copy command writes it as pszFdDir/N. 0 when
 * already running from pszTarget or the package's tool pszStage2; does not
 * return on success; the copy's status or -1 on failure. */
int UPDATE_RelocateSelf(char **argv, const char *pszSelfExe, const char *pszTarget, const char *pszStage2,
                        const char *pszFdDir);

#endif
