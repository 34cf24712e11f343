#ifndef ENV_POLICY_H
#define ENV_POLICY_H

/* 1 when a boot loader installation must re-seal the boot environment
 * copies (UpdateEnvCrc), 0 when not. */
int IsEnvNeedUpdate(void);

#endif
