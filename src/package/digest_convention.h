#ifndef DIGEST_CONVENTION_H
#define DIGEST_CONVENTION_H

/* Signing convention shared by the tool and the package builder: every byte
 * of the digest starts at UPDATE_DIGEST_INIT_BYTE, and each block's SHA-256
 * bytes get UPDATE_DIGEST_ADDEND added (mod 256) before they are folded in.
 * Changing either value invalidates every signed package in the field. */
#define UPDATE_DIGEST_INIT_BYTE 0x5Au
#define UPDATE_DIGEST_ADDEND 0x3Bu

#endif
