#ifndef ENV_POLICY_H
#define ENV_POLICY_H

/* 1 when a boot loader installation must re-seal the boot environment
 * copies (UpdateEnvCrc), 0 when not. Reads the installed inner version and
 * the package's public version from the version check's record, and the boot
 * loader revision and board type from the kernel. */
int IsEnvNeedUpdate(void);

/* The rule itself on the four texts (any may be NULL, read as empty). */
int IsEnvNeedUpdateOf(const char *pszLocalInner, const char *pszImagePub, const char *pszUbootRev,
                      const char *pszBoardType);

#endif
