/*
 * Answers signature questions with the RSA key read from the board's key file.
 * UPDATE_RsaDecryptKey recovers the digest held in a signature block, for the caller to compare
 * with a computed one, while UPDATE_VerifyStreamSig checks a signature directly against a finished
 * stream digest. Both load the key afresh through LoadPublicKey, which also reports its length in
 * bytes. UPDATE_FoldBlockSha is the step that builds a package digest out of block hashes.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <mbedtls/bignum.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/rsa.h>

#include "common/update_log.h"
#include "common/update_outcome.h"
#include "package/digest_convention.h"
#include "package/package.h"

void UPDATE_FoldBlockSha(const unsigned char *pucSha, unsigned char *digest)
{
    // The addend goes onto each hash byte, modulo 256, before the exclusive or. Since exclusive or
    // ignores order, blocks may be folded in any sequence and partial folds can be joined later.
    for (int i = 0; i < UPDATE_DIGEST_LEN; i++) {
        digest[i] ^= static_cast<unsigned char>(pucSha[i] + UPDATE_DIGEST_ADDEND);
    }
}

namespace {

/* The device's key file, N and then E in hexadecimal, into stRsa. Prints
 * what failed; 0 or -1. */
int LoadPublicKey(const char *pszPubKey, mbedtls_rsa_context *pstRsa, size_t *puiLen)
{
    FILE *pFile = fopen(pszPubKey, "re");
    if (pFile == nullptr) {
        // Saved at once, because the print below may change errno.
        int iErr = errno;
        UPDATE_PRINT("open %s failed!\n", "rsa_decrypt");
        UPDATE_LOG_PRINT("\nthe board's key file %s cannot be read: %s\n", pszPubKey, strerror(iErr));
        return -1;
    }
    std::unique_ptr<FILE, int (*)(FILE *)> stFile(pFile, fclose);
    mbedtls_mpi stN;
    mbedtls_mpi stE;
    mbedtls_mpi_init(&stN);
    mbedtls_mpi_init(&stE);
    int iRet = mbedtls_mpi_read_file(&stN, 16, pFile);
    if (iRet == 0) {
        // Continues where the first read stopped, so N has to stand before E in the file.
        iRet = mbedtls_mpi_read_file(&stE, 16, pFile);
    }
    if (iRet != 0) {
        UPDATE_PRINT("mpi_read_file failed, %d\n!", iRet);
        UPDATE_LOG_PRINT("\nthe board's key file %s holds no key (N, then E, in hexadecimal)\n", pszPubKey);
    } else {
        *puiLen = (mbedtls_mpi_bitlen(&stN) + 7) / 8;
        // The length is the bit count rounded up to bytes: 2048 bits give 256, and so do 2041.
        if (*puiLen > UPDATE_RSA_MAX_BYTES) {
            /* The block holds at most 512 bytes of signature. */
            iRet = MBEDTLS_ERR_RSA_BAD_INPUT_DATA;
        } else if ((iRet = mbedtls_rsa_import(pstRsa, &stN, nullptr, nullptr, nullptr, &stE)) == 0) {
            iRet = mbedtls_rsa_complete(pstRsa);
        }
        if (iRet != 0) {
            UPDATE_PRINT("rsa_pkcs1_decrypt failed, %d\n", iRet);
            UPDATE_LOG_PRINT("\nthe board's key file %s holds no usable key\n", pszPubKey);
            UPDATE_OutcomeReason("key");
        }
    }
    // The import copies both numbers into the context, so the local ones are freed on success as
    // well as on failure.
    mbedtls_mpi_free(&stE);
    mbedtls_mpi_free(&stN);
    return (iRet == 0) ? 0 : -1;
}

}  // namespace

// True when the bytes are all 0x00 or all 0xFF. A mix of the two is not empty; a length of zero
// is.
bool UPDATE_IsBlockEmpty(const unsigned char *pucBlock, size_t uiLen)
{
    for (size_t i = 0; i < uiLen; i++) {
        if (pucBlock[i] != pucBlock[0] || (pucBlock[0] != 0x00 && pucBlock[0] != 0xFF)) {
            return false;
        }
    }
    return true;
}

int UPDATE_RsaDecryptKey(const char *pszPubKey, const unsigned char *aucDigSig, unsigned char *DigSigResult)
{
    static const char szPers[] = "update_rsa_decrypt";
    mbedtls_entropy_context stEntropy;
    mbedtls_ctr_drbg_context stDrbg;
    mbedtls_rsa_context stRsa;
    // All three contexts are initialised before anything can fail, so the frees at the end are
    // valid on each path.
    mbedtls_entropy_init(&stEntropy);
    mbedtls_ctr_drbg_init(&stDrbg);
    mbedtls_rsa_init(&stRsa, MBEDTLS_RSA_PKCS_V15, 0);
    int iResult = -1;
    size_t uiLen = 0;
    int iRet = mbedtls_ctr_drbg_seed(&stDrbg, mbedtls_entropy_func, &stEntropy,
                                     reinterpret_cast<const unsigned char *>(szPers), sizeof(szPers) - 1);
    if (iRet != 0) {
        UPDATE_PRINT("ctr_drbg_init failed, %d\n", iRet);
    } else if (LoadPublicKey(pszPubKey, &stRsa, &uiLen) == 0) {
        size_t uiOut = 0;
        // The public-key operation undoes the signer's padding and yields the stored digest. The
        // library reads as many bytes of aucDigSig as the modulus has, and fails if the result
        // exceeds UPDATE_DIGEST_LEN.
        iRet = mbedtls_rsa_pkcs1_decrypt(&stRsa, mbedtls_ctr_drbg_random, &stDrbg, MBEDTLS_RSA_PUBLIC, &uiOut,
                                         aucDigSig, DigSigResult, UPDATE_DIGEST_LEN);
        if (iRet != 0) {
            UPDATE_PRINT("rsa_pkcs1_decrypt failed, %d\n", iRet);
            // Only the first uiLen bytes, the part this key would use, decide between an unsigned
            // package and a foreign key.
            if (UPDATE_IsBlockEmpty(aucDigSig, uiLen)) {
                UPDATE_LOG_PRINT("\nthe package is not signed: its signature block is empty\n");
                UPDATE_OutcomeReason("signature");
            } else {
                UPDATE_LOG_PRINT("\nthe package's signature does not verify with the board's key %s: signed with "
                                 "another key\n", pszPubKey);
                UPDATE_OutcomeReason("key");
            }
        } else {
            iResult = 0;
        }
    }
    mbedtls_rsa_free(&stRsa);
    mbedtls_ctr_drbg_free(&stDrbg);
    mbedtls_entropy_free(&stEntropy);
    return iResult;
}

int UPDATE_VerifyStreamSig(const char *pszPubKey, const unsigned char *pucStream, const unsigned char *pucSig,
                           size_t uiSigLen)
{
    mbedtls_rsa_context stRsa;
    mbedtls_rsa_init(&stRsa, MBEDTLS_RSA_PKCS_V15, 0);
    size_t uiLen = 0;
    int iResult = -1;
    // The order matters: the verify call takes no signature length and reads as many bytes as the
    // modulus has, so the lengths must be found equal first. A 256-byte signature under a 512-byte
    // key is refused here.
    if (LoadPublicKey(pszPubKey, &stRsa, &uiLen) == 0 && uiLen == uiSigLen &&
        mbedtls_rsa_pkcs1_verify(&stRsa, nullptr, nullptr, MBEDTLS_RSA_PUBLIC, MBEDTLS_MD_SHA256, UPDATE_DIGEST_LEN,
                                 pucStream, pucSig) == 0) {
        iResult = 0;
    }
    mbedtls_rsa_free(&stRsa);
    return iResult;
}
