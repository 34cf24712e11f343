#ifndef ENV_STORE_H
#define ENV_STORE_H

/* Re-seals the primary and backup boot environment copies for the package's
 * boot loader generation. 0 on success, otherwise a non-zero code. */
int UpdateEnvCrc(void);

#endif
