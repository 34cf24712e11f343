/* Host tool that builds, signs and inspects update packages with the same
 * format, CRC and digest code as the device tool. */
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <mbedtls/aes.h>
#include <mbedtls/asn1.h>
#include <mbedtls/bignum.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/md.h>
#include <mbedtls/oid.h>
#include <mbedtls/pem.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/pk.h>
#include <mbedtls/pkcs5.h>
#include <mbedtls/rsa.h>
#include <mbedtls/sha256.h>

#include "common/func_io.h"
#include "common/update_log.h"
#include "common/update_option.h"
#include "custom/custom.h"
#include "flash/partition_map.h"
#include "install/component.h"
#include "install/install_check.h"
#include "package/package.h"
#include "package/ver_cmp.h"
#include "package/version.h"
#include "update_config.h"
#include "zip_dir.h"

namespace {

const unsigned int kMaxKeyBits = UPDATE_RSA_MAX_BYTES * 8;
const unsigned int kMinKeyBits = 512;
const unsigned long kDefaultKeyBits = 3072;
const char kPassphraseEnv[] = "MKPACKAGE_PASSPHRASE";
const unsigned int kMaxIndex = 1023;
/* Customisation archives are small; a larger one is not read into memory. */
const uint32_t kArchiveListMax = 64u << 20;

const char kUsage[] =
    "usage: mkpackage COMMAND [OPTION]...\n"
    "Builds, signs and inspects firmware update packages.\n"
    "\n"
    "commands:\n"
    "  keygen   make an RSA key pair: a private key and the device's public key file\n"
    "  pubkey   write the device's public key file from a private key\n"
    "  build    build a package from component images, signed when a key is given\n"
    "  inspect  show a package's head, table, CRC, signatures and customisation archive\n"
    "\n"
    "'mkpackage COMMAND --help' describes a command; 'mkpackage --version' shows the version.\n";

const char kKeygenUsage[] =
    "usage: mkpackage keygen [--bits N] --private KEY.pem --public PUBKEY [--force]\n"
    "Makes an RSA key pair with public exponent 65537.\n"
    "  --bits N          key size: a multiple of 8 from 512 to 4096 (default 3072)\n"
    "  --private FILE    the private key (PEM), written with mode 0600\n"
    "  --public FILE     the public key in the device's form: N, then E, in hexadecimal\n"
    "  --force           replace key files that exist already\n";

const char kPubkeyUsage[] =
    "usage: mkpackage pubkey --private KEY.pem --public PUBKEY [--passphrase-file FILE] [--force]\n"
    "Writes the device's public key file (N, then E, in hexadecimal; the board's /.pub_key)\n"
    "from an RSA private key.\n"
    "  --private FILE    the private key (PEM or DER, encrypted or not)\n"
    "  --public FILE     the public key file to write\n"
    "  --passphrase-file FILE\n"
    "                    the passphrase of an encrypted key: the file's first line; without it\n"
    "                    the environment variable MKPACKAGE_PASSPHRASE is used\n"
    "  --force           replace a public key file that exists already\n";

const char kBuildUsage[] =
    "usage: mkpackage build -o OUT --inner TEXT [--tag TEXT] --pub VERSION --compat 'A$B$C'\n"
    "                       [--key KEY.pem [--passphrase-file FILE] [--stream-form FORM]] [--board VARIANT]\n"
    "                       [--uboot F] [--config F] [--kernel F] [--program F] [--web F] [--tool F]\n"
    "                       [--custom F] [--image INDEX=F]...\n"
    "Builds a package; OUT appears only when everything succeeded.\n"
    "  -o OUT            the package file to write (devices look for it as Program.bin)\n"
    "  --inner TEXT      inner version (at most 128 characters, no '$'), recorded after an update\n"
    "  --tag TEXT        tag (at most 32 characters, no '$'; empty when left out)\n"
    "  --pub VERSION     public version, compared with the installed one; devices refuse what\n"
    "                    their version grammar does not parse (B1022P15, R1022P15C00101, ...)\n"
    "  --compat LIST     board types the package fits, separated by '$'\n"
    "  --key KEY.pem     sign with this RSA private key (block signature and stream signature)\n"
    "  --passphrase-file FILE\n"
    "                    the passphrase of an encrypted key (first line); else MKPACKAGE_PASSPHRASE\n"
    "  --stream-form FORM\n"
    "                    what the stream signature signs: 'blocks' (the default) the ordered list\n"
    "                    of the 256 KiB blocks' SHA-256s; 'file' the whole file as one stream, the\n"
    "                    only form tools from before the block list read (a package that brings\n"
    "                    this tool to such devices)\n"
    "  --board VARIANT   a board variant of the partition map (0 to 13; 8 is this build's): images\n"
    "                    must fit its partitions, and it is said which components 'all' would miss\n"
    "  --uboot ... --web F\n"
    "                    the images of the boot loader, configuration, kernel, program and web\n"
    "                    resources partitions, at the table indexes the board reads them from\n"
    "  --tool F          an update tool that takes the installation over (table index 8)\n"
    "  --custom F        the OEM customisation zip (index 10), checked as devices check it\n"
    "  --image INDEX=F   any file at any table index from 0 to 1023, unchecked\n";

const char kInspectUsage[] =
    "usage: mkpackage inspect [--pubkey PUBKEY] [--board VARIANT] FILE\n"
    "Shows a package on standard output: head, table, CRC, each image's target, length and\n"
    "SHA-256, the signatures, the customisation archive. Exits 0 when its CRC and, with\n"
    "--pubkey, its signatures match, 1 when not. Messages of the checks go to standard error.\n"
    "  --pubkey PUBKEY   check the signatures with this public key (the device's form)\n"
    "  --board VARIANT   name each image's partition and device on this board variant\n";

/* The library's own words for its error code. */
std::string MbedError(int iRet)
{
    char szBuf[160] = {0};
    mbedtls_strerror(iRet, szBuf, sizeof(szBuf));
    return szBuf;
}

/* Text from a package, shown so that no byte of it can act on the terminal. */
std::string Escaped(const char *psz, size_t uiLen)
{
    std::string strOut;
    for (size_t i = 0; i < uiLen; i++) {
        unsigned char c = static_cast<unsigned char>(psz[i]);
        if (c == '\\') {
            strOut += "\\\\";
        } else if (c >= 0x20 && c < 0x7F) {
            strOut += static_cast<char>(c);
        } else {
            char szHex[8] = {0};
            snprintf(szHex, sizeof(szHex), "\\x%02x", c);
            strOut += szHex;
        }
    }
    return strOut;
}

std::string Escaped(const char *psz)
{
    return Escaped(psz, strlen(psz));
}

int UsageError(const char *pszCommand, const std::string &strMessage)
{
    fprintf(stderr, "mkpackage: %s\nTry 'mkpackage %s--help'.\n", strMessage.c_str(), pszCommand);
    return 2;
}

bool WantsHelp(int argc, char **argv)
{
    for (int i = 0; i < argc; i++) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            return true;
        }
    }
    return false;
}

/* A file written under a temporary name that only gets its real name when
 * everything succeeded; otherwise it disappears. */
class TempFile {
public:
    explicit TempFile(const std::string &strTarget) : m_strTarget(strTarget), m_fd(-1)
    {
        m_strTemp = strTarget + ".XXXXXX";
        m_fd = mkstemp(&m_strTemp[0]);
        if (m_fd >= 0) {
            fcntl(m_fd, F_SETFD, FD_CLOEXEC);
        }
    }
    ~TempFile()
    {
        if (m_fd >= 0) {
            close(m_fd);
            unlink(m_strTemp.c_str());
        }
    }
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
    int Fd() const { return m_fd; }
    const char *Path() const { return m_strTemp.c_str(); }
    int Commit(mode_t mode)
    {
        if (fchmod(m_fd, mode) != 0 || fsync(m_fd) != 0) {
            return -1;
        }
        if (close(m_fd) != 0) {
            m_fd = -1;
            unlink(m_strTemp.c_str());
            return -1;
        }
        m_fd = -1;
        if (rename(m_strTemp.c_str(), m_strTarget.c_str()) != 0) {
            unlink(m_strTemp.c_str());
            return -1;
        }
        return 0;
    }

private:
    std::string m_strTarget;
    std::string m_strTemp;
    int m_fd;
};

/* Random generator for key generation and signing. */
struct Rng {
    mbedtls_entropy_context stEntropy;
    mbedtls_ctr_drbg_context stDrbg;
    int iStatus;
};

void FreeRng(Rng *pstRng)
{
    mbedtls_ctr_drbg_free(&pstRng->stDrbg);
    mbedtls_entropy_free(&pstRng->stEntropy);
}

using RngGuard = std::unique_ptr<Rng, void (*)(Rng *)>;
using PkGuard = std::unique_ptr<mbedtls_pk_context, void (*)(mbedtls_pk_context *)>;

RngGuard SeedRng(Rng *pstRng)
{
    mbedtls_entropy_init(&pstRng->stEntropy);
    mbedtls_ctr_drbg_init(&pstRng->stDrbg);
    static const char szPers[] = "mkpackage";
    pstRng->iStatus = mbedtls_ctr_drbg_seed(&pstRng->stDrbg, mbedtls_entropy_func, &pstRng->stEntropy,
                                            reinterpret_cast<const unsigned char *>(szPers), sizeof(szPers) - 1);
    return RngGuard(pstRng, FreeRng);
}

PkGuard InitPk(mbedtls_pk_context *pstPk)
{
    mbedtls_pk_init(pstPk);
    return PkGuard(pstPk, mbedtls_pk_free);
}

int ParseUnsigned(const char *pszText, unsigned long ulMax, unsigned long *pulOut)
{
    if (pszText == nullptr || *pszText < '0' || *pszText > '9') {
        return -1;
    }
    errno = 0;
    char *pEnd = nullptr;
    unsigned long ul = strtoul(pszText, &pEnd, 10);
    if (errno != 0 || *pEnd != '\0' || ul > ulMax) {
        return -1;
    }
    *pulOut = ul;
    return 0;
}

/* ---- keygen ---- */

/* The device's key file: N, then E, in hexadecimal, one per line. */
int PublicKeyText(mbedtls_pk_context *pstPk, std::string *pstrText)
{
    mbedtls_mpi stN;
    mbedtls_mpi stE;
    mbedtls_mpi_init(&stN);
    mbedtls_mpi_init(&stE);
    char szN[1100] = {0};
    char szE[64] = {0};
    size_t uiLen = 0;
    int iRet = mbedtls_rsa_export(mbedtls_pk_rsa(*pstPk), &stN, nullptr, nullptr, nullptr, &stE);
    if (iRet == 0) {
        iRet = mbedtls_mpi_write_string(&stN, 16, szN, sizeof(szN), &uiLen);
    }
    if (iRet == 0) {
        iRet = mbedtls_mpi_write_string(&stE, 16, szE, sizeof(szE), &uiLen);
    }
    mbedtls_mpi_free(&stN);
    mbedtls_mpi_free(&stE);
    if (iRet != 0) {
        fprintf(stderr, "mkpackage: cannot encode the public key: %s\n", MbedError(iRet).c_str());
        return 1;
    }
    *pstrText = std::string(szN) + "\n" + szE + "\n";
    return 0;
}

std::string Hex(const unsigned char *puc, size_t uiLen)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string str;
    for (size_t i = 0; i < uiLen; i++) {
        str += kDigits[puc[i] >> 4];
        str += kDigits[puc[i] & 0xF];
    }
    return str;
}

/* The public key's SHA-256 is what a technician compares with the
 * recorder's /.pub_key (sha256sum). */
std::string PublicKeyWritten(const char *pszPublic, const std::string &strPub)
{
    unsigned char aucHash[32] = {0};
    (void)mbedtls_sha256_ret(reinterpret_cast<const unsigned char *>(strPub.data()), strPub.size(), aucHash, 0);
    return std::string(pszPublic) + " (public key, " + std::to_string(strPub.size()) + " bytes, sha256 " +
           Hex(aucHash, sizeof(aucHash)) + ")";
}

int WriteKeyFiles(mbedtls_pk_context *pstPk, const char *pszPrivate, const char *pszPublic)
{
    std::vector<unsigned char> aucPem(16384, 0);
    int iRet = mbedtls_pk_write_key_pem(pstPk, aucPem.data(), aucPem.size());
    if (iRet != 0) {
        fprintf(stderr, "mkpackage: cannot encode the private key: %s\n", MbedError(iRet).c_str());
        return 1;
    }
    std::string strPub;
    if (PublicKeyText(pstPk, &strPub) != 0) {
        return 1;
    }
    TempFile stPriv(pszPrivate);
    TempFile stPub(pszPublic);
    if (stPriv.Fd() < 0 || stPub.Fd() < 0) {
        fprintf(stderr, "mkpackage: cannot create %s: %s\n", stPriv.Fd() < 0 ? pszPrivate : pszPublic,
                strerror(errno));
        return 1;
    }
    const char *pszPem = reinterpret_cast<const char *>(aucPem.data());
    size_t uiPemLen = strlen(pszPem);
    int iWrite = FUNC_PwriteFull(stPriv.Fd(), pszPem, uiPemLen, 0);
    memset(aucPem.data(), 0, aucPem.size());
    if (iWrite != 0 || FUNC_PwriteFull(stPub.Fd(), strPub.data(), strPub.size(), 0) != 0 || stPub.Commit(0644) != 0) {
        fprintf(stderr, "mkpackage: cannot write the key files: %s\n", strerror(errno));
        return 1;
    }
    /* Never leave a public key behind without its private half. */
    if (stPriv.Commit(0600) != 0) {
        fprintf(stderr, "mkpackage: cannot write %s: %s\n", pszPrivate, strerror(errno));
        unlink(pszPublic);
        return 1;
    }
    printf("wrote %s (private key, %zu bytes) and %s\n", pszPrivate, uiPemLen,
           PublicKeyWritten(pszPublic, strPub).c_str());
    return 0;
}

int RefuseExisting(const char *pszPath, bool bForce)
{
    struct stat stInfo;
    if (!bForce && lstat(pszPath, &stInfo) == 0) {
        fprintf(stderr, "mkpackage: %s exists; give --force to replace it\n", pszPath);
        return 2;
    }
    return 0;
}

/* The passphrase of an encrypted private key: the first line of pszFile, or
 * the environment's. Never an argument: every user can read those in ps. */
int ReadPassphrase(const char *pszFile, std::string *pstrPass, bool *pbHave)
{
    *pbHave = false;
    if (pszFile == nullptr) {
        const char *pszEnv = getenv(kPassphraseEnv);
        if (pszEnv != nullptr) {
            *pstrPass = pszEnv;
            *pbHave = true;
        }
        return 0;
    }
    FILE *pFile = fopen(pszFile, "re");
    if (pFile == nullptr) {
        fprintf(stderr, "mkpackage: cannot read passphrase file %s: %s\n", pszFile, strerror(errno));
        return 2;
    }
    char szLine[1024] = {0};
    bool bRead = fgets(szLine, sizeof(szLine), pFile) != nullptr;
    fclose(pFile);
    *pstrPass = bRead ? szLine : "";
    memset(szLine, 0, sizeof(szLine));
    while (!pstrPass->empty() && (pstrPass->back() == '\n' || pstrPass->back() == '\r')) {
        pstrPass->pop_back();
    }
    *pbHave = true;
    return 0;
}

/* Reads one AlgorithmIdentifier and says whether its OID is the given one. */
bool TakeAlg(unsigned char **ppuc, const unsigned char *pucEnd, const char *pszOid, size_t uiOidLen,
             mbedtls_asn1_buf *pstParams)
{
    mbedtls_asn1_buf stAlg;
    return mbedtls_asn1_get_alg(ppuc, pucEnd, &stAlg, pstParams) == 0 && stAlg.len == uiOidLen &&
           memcmp(stAlg.p, pszOid, uiOidLen) == 0;
}

#define MK_OID(o) o, sizeof(o) - 1

/* openssl's own encrypted key form, PKCS#8 with PBES2 (PBKDF2 with HMAC-SHA1
 * or -SHA256, AES-CBC), which the library reads only with DES ciphers:
 * decrypted here and parsed as the plain key it holds. 0; -1 when the file
 * is not that form; MBEDTLS_ERR_PK_PASSWORD_MISMATCH. */
int ParsePkcs8Aes(const char *pszKey, const std::string &strPass, mbedtls_pk_context *pstPk)
{
    std::ifstream stIn(pszKey, std::ios::binary);
    std::string strFile((std::istreambuf_iterator<char>(stIn)), std::istreambuf_iterator<char>());
    mbedtls_pem_context stPem;
    mbedtls_pem_init(&stPem);
    size_t uiUsed = 0;
    std::vector<unsigned char> vecDer;
    if (mbedtls_pem_read_buffer(&stPem, "-----BEGIN ENCRYPTED PRIVATE KEY-----", "-----END ENCRYPTED PRIVATE KEY-----",
                                reinterpret_cast<const unsigned char *>(strFile.c_str()), nullptr, 0, &uiUsed) == 0) {
        vecDer.assign(stPem.buf, stPem.buf + stPem.buflen);
    } else {
        vecDer.assign(strFile.begin(), strFile.end());
    }
    mbedtls_pem_free(&stPem);

    unsigned char *p = vecDer.data();
    const unsigned char *pEnd = p + vecDer.size();
    size_t uiLen = 0;
    mbedtls_asn1_buf stPbes2;
    mbedtls_asn1_buf stKdf;
    mbedtls_asn1_buf stPrf;
    if (mbedtls_asn1_get_tag(&p, pEnd, &uiLen, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE) != 0 ||
        !TakeAlg(&p, pEnd, MK_OID(MBEDTLS_OID_PKCS5_PBES2), &stPbes2)) {
        return -1;
    }
    unsigned char *q = stPbes2.p;
    const unsigned char *qEnd = q + stPbes2.len;
    if (!TakeAlg(&q, qEnd, MK_OID(MBEDTLS_OID_PKCS5_PBKDF2), &stKdf)) {
        return -1;
    }
    mbedtls_asn1_buf stEncParams = {0, 0, nullptr};
    size_t uiKeyBytes = 0;
    static const struct {
        const char *pszOid;
        size_t uiBytes;
    } astAes[] = {{MBEDTLS_OID_AES "\x02", 16}, {MBEDTLS_OID_AES "\x16", 24}, {MBEDTLS_OID_AES "\x2a", 32}};
    for (const auto &stCipher : astAes) {
        unsigned char *t = q;
        if (TakeAlg(&t, qEnd, stCipher.pszOid, strlen(stCipher.pszOid), &stEncParams)) {
            uiKeyBytes = stCipher.uiBytes;
        }
    }
    if (uiKeyBytes == 0 || stEncParams.tag != MBEDTLS_ASN1_OCTET_STRING || stEncParams.len != 16) {
        return -1;
    }
    /* PBKDF2: salt, iterations, optional key length, optional PRF. */
    unsigned char *k = stKdf.p;
    const unsigned char *kEnd = k + stKdf.len;
    int iIter = 0;
    mbedtls_md_type_t eMd = MBEDTLS_MD_SHA1;
    if (mbedtls_asn1_get_tag(&k, kEnd, &uiLen, MBEDTLS_ASN1_OCTET_STRING) != 0) {
        return -1;
    }
    const unsigned char *pucSalt = k;
    size_t uiSaltLen = uiLen;
    k += uiLen;
    if (mbedtls_asn1_get_int(&k, kEnd, &iIter) != 0 || iIter <= 0) {
        return -1;
    }
    int iKeyLen = 0;
    if (k < kEnd && *k == MBEDTLS_ASN1_INTEGER && mbedtls_asn1_get_int(&k, kEnd, &iKeyLen) != 0) {
        return -1;
    }
    if (k < kEnd) {
        unsigned char *t = k;
        if (TakeAlg(&t, kEnd, MK_OID(MBEDTLS_OID_HMAC_SHA256), &stPrf)) {
            eMd = MBEDTLS_MD_SHA256;
        } else if (!TakeAlg(&k, kEnd, MK_OID(MBEDTLS_OID_HMAC_SHA1), &stPrf)) {
            return -1;
        }
    }
    if (mbedtls_asn1_get_tag(&p, pEnd, &uiLen, MBEDTLS_ASN1_OCTET_STRING) != 0 || uiLen == 0 || uiLen % 16 != 0) {
        return -1;
    }
    unsigned char aucKey[32] = {0};
    mbedtls_md_context_t stMd;
    mbedtls_md_init(&stMd);
    int iRet = mbedtls_md_setup(&stMd, mbedtls_md_info_from_type(eMd), 1);
    if (iRet == 0) {
        iRet = mbedtls_pkcs5_pbkdf2_hmac(&stMd, reinterpret_cast<const unsigned char *>(strPass.data()),
                                         strPass.size(), pucSalt, uiSaltLen, static_cast<unsigned int>(iIter),
                                         static_cast<uint32_t>(uiKeyBytes), aucKey);
    }
    mbedtls_md_free(&stMd);
    std::vector<unsigned char> vecPlain(uiLen);
    unsigned char aucIv[16];
    memcpy(aucIv, stEncParams.p, sizeof(aucIv));
    mbedtls_aes_context stAes;
    mbedtls_aes_init(&stAes);
    if (iRet == 0) {
        iRet = mbedtls_aes_setkey_dec(&stAes, aucKey, static_cast<unsigned int>(uiKeyBytes * 8));
    }
    if (iRet == 0) {
        iRet = mbedtls_aes_crypt_cbc(&stAes, MBEDTLS_AES_DECRYPT, uiLen, aucIv, p, vecPlain.data());
    }
    mbedtls_aes_free(&stAes);
    mbedtls_platform_zeroize(aucKey, sizeof(aucKey));
    size_t uiPad = vecPlain.back();
    bool bPadded = iRet == 0 && uiPad >= 1 && uiPad <= 16;
    for (size_t i = 0; bPadded && i < uiPad; i++) {
        bPadded = vecPlain[uiLen - 1 - i] == uiPad;
    }
    iRet = bPadded ? mbedtls_pk_parse_key(pstPk, vecPlain.data(), uiLen - uiPad, nullptr, 0) : -1;
    mbedtls_platform_zeroize(vecPlain.data(), vecPlain.size());
    return (iRet == 0) ? 0 : MBEDTLS_ERR_PK_PASSWORD_MISMATCH;
}

/* The recorder's key text (two lines of hexadecimal digits) or a PEM or
 * DER public key. */
bool IsPublicKeyFile(const char *pszKey)
{
    mbedtls_pk_context stPk;
    PkGuard stPkGuard = InitPk(&stPk);
    if (mbedtls_pk_parse_public_keyfile(&stPk, pszKey) == 0) {
        return true;
    }
    std::ifstream stIn(pszKey);
    std::string strLine;
    int iLines = 0;
    while (iLines < 3 && std::getline(stIn, strLine)) {
        if (!strLine.empty() && strLine.back() == '\r') {
            strLine.pop_back();
        }
        if (strLine.empty() || strLine.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
            return false;
        }
        iLines++;
    }
    return iLines == 2 && !std::getline(stIn, strLine);
}

/* A PEM file of an encrypted private key, in either of its forms. */
bool IsEncryptedPem(const char *pszKey)
{
    std::ifstream stIn(pszKey, std::ios::binary);
    std::string strFile((std::istreambuf_iterator<char>(stIn)), std::istreambuf_iterator<char>());
    return strFile.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string::npos ||
           strFile.find("Proc-Type: 4,ENCRYPTED") != std::string::npos;
}

int LoadKey(const char *pszKey, const char *pszPassFile, mbedtls_pk_context *pstPk)
{
    if (access(pszKey, R_OK) != 0) {
        fprintf(stderr, "mkpackage: cannot read private key %s: %s\n", pszKey, strerror(errno));
        return 2;
    }
    std::string strPass;
    bool bPass = false;
    if (ReadPassphrase(pszPassFile, &strPass, &bPass) != 0) {
        return 2;
    }
    int iRet = mbedtls_pk_parse_keyfile(pstPk, pszKey, bPass ? strPass.c_str() : nullptr);
    if (iRet == MBEDTLS_ERR_PKCS5_FEATURE_UNAVAILABLE && bPass) {
        mbedtls_pk_free(pstPk);
        mbedtls_pk_init(pstPk);
        int iAes = ParsePkcs8Aes(pszKey, strPass, pstPk);
        iRet = (iAes == -1) ? iRet : iAes;
    }
    std::fill(strPass.begin(), strPass.end(), '\0');
    /* The library tells a wrong passphrase only by the decrypted bytes'
     * first look; the rare noise that passes it fails as a key. */
    if (iRet != 0 && bPass && iRet != MBEDTLS_ERR_PKCS5_FEATURE_UNAVAILABLE &&
        iRet != MBEDTLS_ERR_PEM_FEATURE_UNAVAILABLE && iRet != MBEDTLS_ERR_PK_FEATURE_UNAVAILABLE &&
        IsEncryptedPem(pszKey)) {
        iRet = MBEDTLS_ERR_PK_PASSWORD_MISMATCH;
    }
    if (iRet == MBEDTLS_ERR_PK_PASSWORD_REQUIRED) {
        fprintf(stderr, "mkpackage: private key %s is encrypted: give --passphrase-file FILE or set %s\n", pszKey,
                kPassphraseEnv);
        return 2;
    }
    if (iRet == MBEDTLS_ERR_PK_PASSWORD_MISMATCH || iRet == MBEDTLS_ERR_PKCS5_PASSWORD_MISMATCH) {
        fprintf(stderr, "mkpackage: wrong passphrase for private key %s\n", pszKey);
        return 2;
    }
    if (iRet == MBEDTLS_ERR_PKCS5_FEATURE_UNAVAILABLE) {
        fprintf(stderr,
                "mkpackage: private key %s is encrypted with a cipher that cannot be read here (PEM encryption and "
                "PKCS#8 with AES or DES can); convert it once with: openssl rsa -in %s -aes256 -out KEY.pem\n",
                pszKey, pszKey);
        return 2;
    }
    if (iRet != 0 && IsPublicKeyFile(pszKey)) {
        fprintf(stderr,
                "mkpackage: %s is a public key (as keygen --public writes it for the recorder's /.pub_key); "
                "signing needs the private key PEM, the file keygen wrote with --private\n",
                pszKey);
        return 2;
    }
    if (iRet != 0) {
        fprintf(stderr, "mkpackage: cannot read private key %s: %s\n", pszKey, MbedError(iRet).c_str());
        return 2;
    }
    if (mbedtls_pk_get_type(pstPk) != MBEDTLS_PK_RSA) {
        fprintf(stderr, "mkpackage: %s is not an RSA key\n", pszKey);
        return 2;
    }
    size_t uiBits = mbedtls_pk_get_bitlen(pstPk);
    if (uiBits > kMaxKeyBits) {
        fprintf(stderr, "mkpackage: %s is a %zu-bit key, at most %u bits fit the signature block\n", pszKey, uiBits,
                kMaxKeyBits);
        return 2;
    }
    return 0;
}

/* Options that each take one value: a table of names and where they go. */
struct ValueOpt {
    const char *pszName;
    const char **ppszValue;
};

int ParseValueOpts(const char *pszCommand, int argc, char **argv, ValueOpt *pstOpts, size_t uiOpts, bool *pbForce)
{
    for (int i = 0; i < argc; i++) {
        std::string strArg = argv[i];
        if (strArg == "--force") {
            *pbForce = true;
            continue;
        }
        ValueOpt *pstOpt = nullptr;
        for (size_t j = 0; j < uiOpts; j++) {
            pstOpt = (strArg == pstOpts[j].pszName) ? &pstOpts[j] : pstOpt;
        }
        std::string strCmd = std::string(pszCommand) + " ";
        if (pstOpt == nullptr) {
            return UsageError(strCmd.c_str(), "unknown " + std::string(pszCommand) + " option " + Escaped(argv[i]));
        }
        if (i + 1 >= argc) {
            return UsageError(strCmd.c_str(), strArg + " needs a value");
        }
        *pstOpt->ppszValue = argv[++i];
    }
    return 0;
}

int DoPubkey(int argc, char **argv)
{
    if (WantsHelp(argc, argv)) {
        fputs(kPubkeyUsage, stdout);
        return 0;
    }
    const char *pszPrivate = nullptr;
    const char *pszPublic = nullptr;
    const char *pszPassFile = nullptr;
    bool bForce = false;
    ValueOpt astOpts[] = {{"--private", &pszPrivate}, {"--public", &pszPublic}, {"--passphrase-file", &pszPassFile}};
    int iRet = ParseValueOpts("pubkey", argc, argv, astOpts, 3, &bForce);
    if (iRet != 0) {
        return iRet;
    }
    if (pszPrivate == nullptr || pszPublic == nullptr) {
        return UsageError("pubkey ", "pubkey needs --private and --public");
    }
    if ((iRet = RefuseExisting(pszPublic, bForce)) != 0) {
        return iRet;
    }
    mbedtls_pk_context stPk;
    PkGuard stPkGuard = InitPk(&stPk);
    std::string strPub;
    if ((iRet = LoadKey(pszPrivate, pszPassFile, &stPk)) != 0 || (iRet = PublicKeyText(&stPk, &strPub)) != 0) {
        return iRet;
    }
    TempFile stPub(pszPublic);
    if (stPub.Fd() < 0 || FUNC_PwriteFull(stPub.Fd(), strPub.data(), strPub.size(), 0) != 0 ||
        stPub.Commit(0644) != 0) {
        fprintf(stderr, "mkpackage: cannot write %s: %s\n", pszPublic, strerror(errno));
        return 1;
    }
    printf("wrote %s\n", PublicKeyWritten(pszPublic, strPub).c_str());
    return 0;
}

int DoKeygen(int argc, char **argv)
{
    if (WantsHelp(argc, argv)) {
        fputs(kKeygenUsage, stdout);
        return 0;
    }
    const char *pszBits = nullptr;
    const char *pszPrivate = nullptr;
    const char *pszPublic = nullptr;
    bool bForce = false;
    ValueOpt astOpts[] = {{"--bits", &pszBits}, {"--private", &pszPrivate}, {"--public", &pszPublic}};
    int iParse = ParseValueOpts("keygen", argc, argv, astOpts, 3, &bForce);
    if (iParse != 0) {
        return iParse;
    }
    unsigned long ulBits = kDefaultKeyBits;
    if (pszBits != nullptr && ParseUnsigned(pszBits, 1u << 20, &ulBits) != 0) {
        return UsageError("keygen ", "--bits wants a number");
    }
    if (pszPrivate == nullptr || pszPublic == nullptr) {
        return UsageError("keygen ", "keygen needs --private and --public");
    }
    if (ulBits < kMinKeyBits || ulBits > kMaxKeyBits || ulBits % 8 != 0) {
        fprintf(stderr,
                "mkpackage: key size must be a multiple of 8 from %u to %u bits (the signature block holds %d "
                "bytes)\n",
                kMinKeyBits, kMaxKeyBits, UPDATE_RSA_MAX_BYTES);
        return 2;
    }
    for (const char *pszPath : {pszPrivate, pszPublic}) {
        if (RefuseExisting(pszPath, bForce) != 0) {
            return 2;
        }
    }
    Rng stRng;
    RngGuard stRngGuard = SeedRng(&stRng);
    if (stRng.iStatus != 0) {
        fprintf(stderr, "mkpackage: random generator failed: %s\n", MbedError(stRng.iStatus).c_str());
        return 1;
    }
    mbedtls_pk_context stPk;
    PkGuard stPkGuard = InitPk(&stPk);
    int iRet = mbedtls_pk_setup(&stPk, mbedtls_pk_info_from_type(MBEDTLS_PK_RSA));
    if (iRet == 0) {
        iRet = mbedtls_rsa_gen_key(mbedtls_pk_rsa(stPk), mbedtls_ctr_drbg_random, &stRng.stDrbg,
                                   static_cast<unsigned int>(ulBits), 65537);
    }
    if (iRet != 0) {
        fprintf(stderr, "mkpackage: key generation failed: %s\n", MbedError(iRet).c_str());
        return 1;
    }
    return WriteKeyFiles(&stPk, pszPrivate, pszPublic);
}

/* ---- components and boards ---- */

/* What a package carries at fixed roles: the build option, the name shown,
 * the component bit (its slot and region are the tool's component table's;
 * without a slot its index follows the program's), and the table index
 * when no board is named. */
struct Component {
    const char *pszOpt;
    const char *pszName;
    uint64_t ulBit;
    unsigned long ulIndex;
    int iSlot;
    unsigned int uiRegion;
};

Component Role(const char *pszOpt, const char *pszName, uint64_t ulBit, unsigned long ulIndex)
{
    const UPDATE_COMPONENT_S *pstRow = (ulBit != 0) ? UPDATE_FindComponent(ulBit) : nullptr;
    return Component{pszOpt, pszName, ulBit, ulIndex, (pstRow != nullptr) ? pstRow->iSlot : -1,
                     (pstRow != nullptr) ? pstRow->uiRegion : 0};
}

const Component kComponents[] = {
    Role("--uboot", "u-boot", UPDATE_TYPE_UBOOT, UPDATE_INDEX_UBOOT),
    Role("--config", "config", UPDATE_TYPE_CONFIG, UPDATE_INDEX_CONFIG),
    Role("--kernel", "kernel", UPDATE_TYPE_UIMAGE, UPDATE_INDEX_KERNEL),
    Role("--program", "program", UPDATE_TYPE_PROGRAM, UPDATE_INDEX_PROGRAM),
    Role("--web", "web resources", UPDATE_TYPE_ACTIVEX, UPDATE_INDEX_WEB),
    Role("--tool", "update tool", 0, UPDATE_INDEX_TOOL),
    Role("--custom", "customisation archive", UPDATE_TYPE_OEM, UPDATE_INDEX_CUSTOM),
};

/* A board variant of the tool's partition map, with the one flash layout. */
struct Board {
    unsigned long ulVariant;
    const PARTITION_INFO_S *pstMap; /* NULL: no board named */
    const FLASH_LAYOUT_S *pstLayout;
};

int ParseBoard(const char *pszVal, Board *pstBoard)
{
    unsigned long ulVariant = 0;
    const PARTITION_MAP_S *pstRow = nullptr;
    const FLASH_LAYOUT_MAP_S *pstLayout = UPDATE_GetFlashLayout(UPDATE_BOARD_LAYOUT_ID);
    if (ParseUnsigned(pszVal, 0xFFFFFFFFul, &ulVariant) == 0) {
        pstRow = UPDATE_GetPartitionMap(static_cast<uint32_t>(ulVariant));
    }
    if (pstRow == nullptr || pstLayout == nullptr) {
        fprintf(stderr, "mkpackage: --board wants a board variant of the partition map, 0 to %d (this build's: %u)\n",
                PARTITION_MAP_ROWS - 1, UPDATE_BOARD_VARIANT);
        return 2;
    }
    *pstBoard = Board{ulVariant, pstRow->pstInfo, pstLayout->pstLayout};
    return 0;
}

/* The table index a board reads the component from. */
unsigned long ComponentIndex(const Component &stComp, const PARTITION_INFO_S *pstMap)
{
    if (pstMap == nullptr) {
        return stComp.ulIndex;
    }
    if (stComp.iSlot < 0) {
        return pstMap->astItem[PARTITION_SLOT_PROGRAM].ulIndex + (stComp.ulIndex - UPDATE_INDEX_PROGRAM);
    }
    const PARTITION_ITEM_S &stItem = pstMap->astItem[stComp.iSlot];
    return (stItem.pszDev != nullptr) ? stItem.ulIndex : stComp.ulIndex;
}

/* 1 when the board has the component's partition and installs it. */
bool OnBoard(const Component &stComp, const PARTITION_INFO_S *pstMap)
{
    return stComp.iSlot >= 0 && pstMap->astItem[stComp.iSlot].pszDev != nullptr && (pstMap->ulMask & stComp.ulBit) != 0;
}

/* ---- build ---- */

struct ImageArg {
    unsigned long ulIndex;
    std::string strPath;
    uint64_t ulSize;
    const Component *pstComp; /* NULL: given by --image */
};

struct BuildArgs {
    const char *pszOut;
    const char *pszKey;
    const char *pszPassFile;
    uint16_t usStreamForm;
    const char *apszText[4]; /* inner, tag, pub, compat */
    std::vector<ImageArg> vecImages;
    Board stBoard;
};

int ParseBuildArgs(int argc, char **argv, BuildArgs *pstArgs)
{
    static const struct {
        const char *pszOpt;
        int iText;
    } astTexts[] = {{"--inner", 0}, {"--tag", 1}, {"--pub", 2}, {"--compat", 3}};
    for (int i = 0; i < argc; i++) {
        std::string strArg = argv[i];
        if (i + 1 >= argc) {
            return UsageError("build ", Escaped(argv[i]) + " needs a value");
        }
        const char *pszVal = argv[++i];
        bool bTaken = false;
        for (const Component &stComp : kComponents) {
            if (strArg == stComp.pszOpt) {
                pstArgs->vecImages.push_back(ImageArg{stComp.ulIndex, pszVal, 0, &stComp});
                bTaken = true;
            }
        }
        for (const auto &stText : astTexts) {
            if (strArg == stText.pszOpt) {
                pstArgs->apszText[stText.iText] = pszVal;
                bTaken = true;
            }
        }
        if (bTaken) {
            continue;
        }
        if (strArg == "-o") {
            pstArgs->pszOut = pszVal;
        } else if (strArg == "--key") {
            pstArgs->pszKey = pszVal;
        } else if (strArg == "--passphrase-file") {
            pstArgs->pszPassFile = pszVal;
        } else if (strArg == "--stream-form") {
            if (strcmp(pszVal, "blocks") == 0) {
                pstArgs->usStreamForm = UPDATE_STREAM_FORMAT_BLOCKS;
            } else if (strcmp(pszVal, "file") == 0) {
                pstArgs->usStreamForm = UPDATE_STREAM_FORMAT_FILE;
            } else {
                return UsageError("build ", "--stream-form is 'blocks' or 'file', not " + Escaped(pszVal));
            }
        } else if (strArg == "--board") {
            if (ParseBoard(pszVal, &pstArgs->stBoard) != 0) {
                return 2;
            }
        } else if (strArg == "--image") {
            const char *pszEq = strchr(pszVal, '=');
            unsigned long ulIndex = 0;
            if (pszEq == nullptr || pszEq[1] == '\0' ||
                ParseUnsigned(std::string(pszVal, static_cast<size_t>(pszEq - pszVal)).c_str(), kMaxIndex,
                              &ulIndex) != 0) {
                fprintf(stderr, "mkpackage: --image wants INDEX=FILE with INDEX from 0 to %u, got '%s'\n", kMaxIndex,
                        Escaped(pszVal).c_str());
                return 2;
            }
            pstArgs->vecImages.push_back(ImageArg{ulIndex, pszEq + 1, 0, nullptr});
        } else {
            return UsageError("build ", "unknown build option " + Escaped(strArg.c_str()));
        }
    }
    if (pstArgs->apszText[1] == nullptr) {
        pstArgs->apszText[1] = "";
    }
    if (pstArgs->pszOut == nullptr || pstArgs->apszText[0] == nullptr || pstArgs->apszText[2] == nullptr ||
        pstArgs->apszText[3] == nullptr) {
        return UsageError("build ", "build needs -o, --inner, --pub and --compat");
    }
    if (pstArgs->vecImages.empty()) {
        fprintf(stderr, "mkpackage: a package needs at least one image\n");
        return 2;
    }
    std::vector<ImageArg> &vecImages = pstArgs->vecImages;
    for (size_t i = 0; i < vecImages.size(); i++) {
        if (vecImages[i].pstComp != nullptr) {
            vecImages[i].ulIndex = ComponentIndex(*vecImages[i].pstComp, pstArgs->stBoard.pstMap);
        }
        for (size_t j = 0; j < i; j++) {
            if (vecImages[j].ulIndex == vecImages[i].ulIndex) {
                fprintf(stderr, "mkpackage: table index %lu given twice (%s and %s)\n", vecImages[i].ulIndex,
                        vecImages[j].strPath.c_str(), vecImages[i].strPath.c_str());
                return 2;
            }
        }
    }
    return 0;
}

/* Devices compare public versions with their own grammar and refuse a
 * package whose version does not parse as not newer; one ending in T they
 * take as newer than anything, without parsing it. */
int CheckPubVersion(const char *pszPub)
{
    size_t uiLen = strlen(pszPub);
    if (uiLen > 0 && pszPub[uiLen - 1] == 'T') {
        fprintf(stderr, "mkpackage: warning: devices install a public version ending in T over any version\n");
        return 0;
    }
    char szValue[VER_VALUE_LEN + 1] = {0};
    char szType[VER_TYPE_LEN_MAX + 1] = {0};
    int iC = 0;
    int iLongForm = 0;
    if (VER_Parse(pszPub, szValue, szType, &iC, &iLongForm) != 1) {
        fprintf(stderr,
                "mkpackage: --pub '%s' is not a version devices can compare (they would refuse the package as not "
                "newer): one of the letters D A T C B R E F, a type part of 2 or 3 characters, a 2-digit major "
                "number, then optionally P and 2 digits, L and 2 digits, C and 5 characters, as in B1022P15\n",
                Escaped(pszPub).c_str());
        return 2;
    }
    return 0;
}

/* The device's own archive check. A host tool keeps the device's log
 * closed; the check's reason is taken from a log of its own. */
int CheckCustom(const std::string &strArchive)
{
    const char *pszTmp = getenv("TMPDIR");
    std::string strLog = std::string((pszTmp != nullptr && *pszTmp != '\0') ? pszTmp : "/tmp") + "/mkpackage.XXXXXX";
    int fd = mkstemp(&strLog[0]);
    if (fd >= 0) {
        close(fd);
        (void)UPDATE_LogOpen(strLog.c_str());
    }
    int iRet = UPDATE_CheckCustomArchive(strArchive.c_str());
    UPDATE_LogClose();
    std::string strWhy;
    if (fd >= 0) {
        std::ifstream stIn(strLog);
        std::string strLine;
        while (std::getline(stIn, strLine)) {
            size_t uiPos = strLine.find("refused: ");
            strWhy = (uiPos != std::string::npos) ? strLine.substr(uiPos + 9) : strWhy;
        }
        unlink(strLog.c_str());
    }
    if (iRet != 0) {
        fprintf(stderr, "mkpackage: --custom %s is not an archive devices unpack: %s\n", strArchive.c_str(),
                strWhy.empty() ? "refused" : Escaped(strWhy.c_str()).c_str());
        return 2;
    }
    return 0;
}

const ImageArg *FindImage(const std::vector<ImageArg> &vecImages, unsigned long ulIndex)
{
    for (const ImageArg &stImg : vecImages) {
        if (stImg.ulIndex == ulIndex) {
            return &stImg;
        }
    }
    return nullptr;
}

/* With a board named: components the board has no partition for, and those
 * "all" installs but the package lacks, are pointed out. */
int CheckBoard(const BuildArgs &stArgs)
{
    const Board &stBoard = stArgs.stBoard;
    if (stBoard.pstMap == nullptr) {
        return 0;
    }
    for (const Component &stComp : kComponents) {
        if (stComp.iSlot < 0) {
            continue;
        }
        const ImageArg *pstImg = FindImage(stArgs.vecImages, ComponentIndex(stComp, stBoard.pstMap));
        if (!OnBoard(stComp, stBoard.pstMap)) {
            if (pstImg != nullptr && pstImg->pstComp == &stComp) {
                fprintf(stderr, "mkpackage: warning: board variant %lu has no %s partition: %s is not installed\n",
                        stBoard.ulVariant, stComp.pszName, pstImg->strPath.c_str());
            }
            continue;
        }
        const FLASH_LAYOUT_S &stRegion = stBoard.pstLayout[stComp.uiRegion];
        const char *pszDev = stBoard.pstMap->astItem[stComp.iSlot].pszDev;
        if ((pstImg == nullptr || pstImg->ulSize == 0) && (stComp.ulBit & UPDATE_TYPE_ALL) != 0) {
            fprintf(stderr,
                    "mkpackage: warning: the package has no %s image, which 'all' installs on board variant %lu "
                    "(partition \"%s\", %s)\n",
                    stComp.pszName, stBoard.ulVariant, stRegion.szName, pszDev);
        }
    }
    return 0;
}

/* With a board named, the written package goes through the tool's own
 * check of a request for every component it carries for that board: what
 * the board would refuse is refused here, in the board's words. */
int CheckFit(const BuildArgs &stArgs, const char *pszPackage, const std::vector<UPDATE_FILE_S> &vecTable)
{
    const Board &stBoard = stArgs.stBoard;
    if (stBoard.pstMap == nullptr) {
        return 0;
    }
    uint64_t ulCarried = 0;
    for (const ImageArg &stImg : stArgs.vecImages) {
        if (stImg.pstComp != nullptr && stImg.ulSize != 0 && OnBoard(*stImg.pstComp, stBoard.pstMap)) {
            ulCarried |= stImg.pstComp->ulBit;
        }
    }
    if (ulCarried == 0) {
        return 0;
    }
    PARTITION_INFO_S stMap = *stBoard.pstMap;
    stMap.pstLayout = stBoard.pstLayout;
    const UPDATE_REQUEST_S stRequest = {ulCarried, 0, 0, 0};
    UPDATE_REQUEST_RESULT_S stResult;
    if (UPDATE_CheckRequest(&stMap, &stRequest, pszPackage, vecTable.data(), static_cast<uint32_t>(vecTable.size()),
                            &stResult) != 0) {
        fprintf(stderr, "mkpackage: board variant %lu would refuse this package, nothing stored\n", stBoard.ulVariant);
        return 2;
    }
    return 0;
}

/* What the board would refuse or miss, found before anything is written. */
int CheckImages(const BuildArgs &stArgs)
{
    for (const ImageArg &stImg : stArgs.vecImages) {
        if (stImg.pstComp != nullptr && stImg.pstComp->ulIndex == UPDATE_INDEX_CUSTOM && CheckCustom(stImg.strPath) != 0) {
            return 2;
        }
    }
    return CheckBoard(stArgs);
}

/* The head fields and the compatibility list as devices will read them. */
int CheckTexts(const BuildArgs &stArgs)
{
    static const char *const apszName[3] = {"--inner", "--tag", "--pub"};
    static const size_t auiLimit[3] = {UPDATE_HEAD_INNER_LEN, UPDATE_HEAD_TAG_LEN, UPDATE_HEAD_PUB_LEN};
    for (int i = 0; i < 3; i++) {
        if (strchr(stArgs.apszText[i], '$') != nullptr) {
            fprintf(stderr, "mkpackage: %s must not contain '$'\n", apszName[i]);
            return 2;
        }
        if (strlen(stArgs.apszText[i]) > auiLimit[i]) {
            fprintf(stderr, "mkpackage: %s is longer than %zu characters\n", apszName[i], auiLimit[i]);
            return 2;
        }
    }
    /* The CRC is not known yet; the longest decimal u32 reserves its room. */
    std::string strHeadProbe = std::string(stArgs.apszText[0]) + "$" + stArgs.apszText[1] + "$" +
                               stArgs.apszText[2] + "$4294967295";
    if (strHeadProbe.size() > UPDATE_HEAD_TEXT_LEN - 1) {
        fprintf(stderr, "mkpackage: head text would be %zu characters, at most %d fit\n", strHeadProbe.size(),
                UPDATE_HEAD_TEXT_LEN - 1);
        return 2;
    }
    const char *pszCompat = stArgs.apszText[3];
    size_t uiCompatLen = strlen(pszCompat);
    if (uiCompatLen > UPDATE_COMPAT_LIST_LEN - 1) {
        fprintf(stderr, "mkpackage: compatibility list is %zu characters, at most %d fit\n", uiCompatLen,
                UPDATE_COMPAT_LIST_LEN - 1);
        return 2;
    }
    UPDATE_LIST_S stList;
    UPDATE_ListStart(&stList, pszCompat, uiCompatLen);
    const char *pszName = nullptr;
    size_t uiLen = 0;
    int iNames = 0;
    while (UPDATE_ListNext(&stList, &pszName, &uiLen)) {
        std::string strName = Escaped(pszName, uiLen);
        if (uiLen == 0) {
            fprintf(stderr, "mkpackage: compatibility list '%s' has an empty board name\n",
                    Escaped(pszCompat).c_str());
            return 2;
        }
        if (uiLen > UPDATE_COMPAT_NAME_LEN) {
            fprintf(stderr, "mkpackage: warning: devices compare only the first %d characters of '%s'\n",
                    UPDATE_COMPAT_NAME_LEN, strName.c_str());
        }
        if (++iNames == UPDATE_COMPAT_NAMES_MAX + 1) {
            fprintf(stderr, "mkpackage: warning: devices consult only the first %d board names\n",
                    UPDATE_COMPAT_NAMES_MAX);
        }
    }
    return CheckPubVersion(stArgs.apszText[2]);
}

/* Entries in index order, data packed from the data region on. */
int LayoutTable(std::vector<ImageArg> &vecImages, std::vector<UPDATE_FILE_S> *pvecTable, uint64_t *pulEnd)
{
    unsigned long ulHighest = 0;
    for (ImageArg &stImg : vecImages) {
        struct stat stInfo;
        if (stat(stImg.strPath.c_str(), &stInfo) != 0) {
            fprintf(stderr, "mkpackage: cannot read %s: %s\n", stImg.strPath.c_str(), strerror(errno));
            return 2;
        }
        if (!S_ISREG(stInfo.st_mode)) {
            fprintf(stderr, "mkpackage: %s is not a regular file\n", stImg.strPath.c_str());
            return 2;
        }
        stImg.ulSize = static_cast<uint64_t>(stInfo.st_size);
        if (stImg.ulIndex > ulHighest) {
            ulHighest = stImg.ulIndex;
        }
    }
    uint32_t uiCount = static_cast<uint32_t>(ulHighest) + 1;
    uint64_t ulTableEnd = UPDATE_TABLE_OFFSET + static_cast<uint64_t>(uiCount) * sizeof(UPDATE_FILE_S);
    uint64_t ulPos = (ulTableEnd > UPDATE_DATA_OFFSET) ? ulTableEnd : UPDATE_DATA_OFFSET;
    pvecTable->assign(uiCount, UPDATE_FILE_S{});
    for (unsigned long ulIndex = 0; ulIndex <= ulHighest; ulIndex++) {
        for (const ImageArg &stImg : vecImages) {
            if (stImg.ulIndex != ulIndex) {
                continue;
            }
            if (stImg.ulSize > 0xFFFFFFFFull || ulPos > 0xFFFFFFFFull) {
                fprintf(stderr, "mkpackage: %s does not fit a package (offsets are 32 bits)\n", stImg.strPath.c_str());
                return 2;
            }
            UPDATE_FILE_S &stEntry = (*pvecTable)[ulIndex];
            size_t uiSlash = stImg.strPath.rfind('/');
            const char *pszBase = stImg.strPath.c_str() + ((uiSlash == std::string::npos) ? 0 : uiSlash + 1);
            snprintf(stEntry.FileName, sizeof(stEntry.FileName), "%s", pszBase);
            stEntry.FileLength = static_cast<uint32_t>(stImg.ulSize);
            stEntry.FileOffset = (stImg.ulSize > 0) ? static_cast<uint32_t>(ulPos) : 0;
            ulPos += stImg.ulSize;
        }
    }
    *pulEnd = ulPos;
    return 0;
}

int CopyInto(int fdOut, const std::string &strPath, uint64_t ulSize, off_t lOffset, std::vector<unsigned char> &buf)
{
    FdGuard stIn(open(strPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (stIn.Get() < 0) {
        fprintf(stderr, "mkpackage: cannot open %s: %s\n", strPath.c_str(), strerror(errno));
        return -1;
    }
    uint64_t ulDone = 0;
    while (ulDone < ulSize) {
        size_t uiWant = (ulSize - ulDone < buf.size()) ? static_cast<size_t>(ulSize - ulDone) : buf.size();
        ssize_t n = FUNC_ReadFull(stIn.Get(), buf.data(), uiWant);
        if (n <= 0) {
            fprintf(stderr, "mkpackage: %s changed while it was read\n", strPath.c_str());
            return -1;
        }
        if (FUNC_PwriteFull(fdOut, buf.data(), static_cast<size_t>(n), lOffset + static_cast<off_t>(ulDone)) != 0) {
            fprintf(stderr, "mkpackage: write failed: %s\n", strerror(errno));
            return -1;
        }
        ulDone += static_cast<uint64_t>(n);
    }
    return 0;
}

/* Head area with an empty head text, the table and the images. */
int WriteBody(int fd, const BuildArgs &stArgs, const std::vector<UPDATE_FILE_S> &vecTable, uint64_t ulEnd)
{
    UPDATE_IMAGE_HEAD_S stHead;
    memset(&stHead, 0, sizeof(stHead));
    snprintf(stHead.szCompatList, sizeof(stHead.szCompatList), "%s", stArgs.apszText[3]);
    stHead.uiSubImageCount = static_cast<uint32_t>(vecTable.size());
    if (FUNC_PwriteFull(fd, &stHead, sizeof(stHead), 0) != 0 ||
        FUNC_PwriteFull(fd, vecTable.data(), vecTable.size() * sizeof(UPDATE_FILE_S), UPDATE_TABLE_OFFSET) != 0) {
        fprintf(stderr, "mkpackage: write failed: %s\n", strerror(errno));
        return 1;
    }
    std::vector<unsigned char> buf(UPDATE_BLOCK_SIZE);
    for (const ImageArg &stImg : stArgs.vecImages) {
        const UPDATE_FILE_S &stEntry = vecTable[stImg.ulIndex];
        if (stEntry.FileLength > 0 && CopyInto(fd, stImg.strPath, stImg.ulSize, stEntry.FileOffset, buf) != 0) {
            return 1;
        }
    }
    /* Short tables still leave the data region starting at its fixed offset. */
    if (ftruncate(fd, static_cast<off_t>(ulEnd)) != 0) {
        fprintf(stderr, "mkpackage: write failed: %s\n", strerror(errno));
        return 1;
    }
    return 0;
}

/* The head text with the CRC of the data region written so far. */
int SealCrc(int fd, const BuildArgs &stArgs)
{
    uint32_t uiCrc = 0;
    if (UPDATE_CountCrc(fd, &uiCrc) != 0) {
        fprintf(stderr, "mkpackage: cannot compute the CRC\n");
        return 1;
    }
    char szHead[UPDATE_HEAD_TEXT_LEN] = {0};
    snprintf(szHead, sizeof(szHead), "%s$%s$%s$%u", stArgs.apszText[0], stArgs.apszText[1], stArgs.apszText[2],
             uiCrc);
    if (FUNC_PwriteFull(fd, szHead, sizeof(szHead), 0) != 0) {
        fprintf(stderr, "mkpackage: write failed: %s\n", strerror(errno));
        return 1;
    }
    return 0;
}

/* Where the stream signature's k bytes go: right below its record when the
 * table leaves room, else behind the block signature. 0, or -1. */
int PlaceStreamSig(uint32_t uiCount, size_t uiKeyLen, uint32_t *puiOffset)
{
    if (uiCount > UPDATE_STREAM_TABLE_MAX) {
        fprintf(stderr,
                "mkpackage: a signed package holds at most %zu table entries (its stream signature record lies at "
                "offset %d), this one has %u\n",
                static_cast<size_t>(UPDATE_STREAM_TABLE_MAX), UPDATE_STREAM_RECORD_OFFSET, uiCount);
        return -1;
    }
    size_t uiTableEnd = UPDATE_TABLE_OFFSET + static_cast<size_t>(uiCount) * sizeof(UPDATE_FILE_S);
    if (uiTableEnd + uiKeyLen <= UPDATE_STREAM_RECORD_OFFSET) {
        *puiOffset = static_cast<uint32_t>(UPDATE_STREAM_RECORD_OFFSET - uiKeyLen);
        return 0;
    }
    if (2 * uiKeyLen <= UPDATE_DIGSIG_LEN) {
        *puiOffset = static_cast<uint32_t>(UPDATE_DIGSIG_OFFSET + uiKeyLen);
        return 0;
    }
    fprintf(stderr,
            "mkpackage: no room for the stream signature of a %zu-bit key beside a table of %u entries; use a key "
            "of at most 2048 bits or fewer entries\n",
            uiKeyLen * 8, uiCount);
    return -1;
}

/* The stream signature first, then the block signature over the file that
 * holds it, so that older devices still check the package as before. */
int SignPackage(int fd, mbedtls_pk_context *pstPk, uint32_t uiCount, uint16_t usForm)
{
    Rng stRng;
    RngGuard stRngGuard = SeedRng(&stRng);
    if (stRng.iStatus != 0) {
        fprintf(stderr, "mkpackage: random generator failed: %s\n", MbedError(stRng.iStatus).c_str());
        return 1;
    }
    mbedtls_rsa_context *pstRsa = mbedtls_pk_rsa(*pstPk);
    size_t uiKeyLen = mbedtls_pk_get_len(pstPk);
    UPDATE_STREAM_SIG_S stRecord;
    memset(&stRecord, 0, sizeof(stRecord));
    memcpy(stRecord.acMagic, UPDATE_STREAM_MAGIC, UPDATE_STREAM_MAGIC_LEN);
    stRecord.usFormat = usForm;
    stRecord.usSigLen = static_cast<uint16_t>(uiKeyLen);
    if (PlaceStreamSig(uiCount, uiKeyLen, &stRecord.uiSigOffset) != 0) {
        return 2;
    }
    if (FUNC_PwriteFull(fd, &stRecord, sizeof(stRecord), UPDATE_STREAM_RECORD_OFFSET) != 0) {
        fprintf(stderr, "mkpackage: write failed: %s\n", strerror(errno));
        return 1;
    }
    unsigned char aucStream[UPDATE_DIGEST_LEN] = {0};
    UPDATE_SCAN_S stScan = {nullptr, nullptr, aucStream, usForm, stRecord.uiSigOffset, stRecord.usSigLen};
    if (UPDATE_ScanPackageStream(fd, &stScan, 0) != 0) {
        fprintf(stderr, "mkpackage: cannot compute the stream digest\n");
        return 1;
    }
    unsigned char aucStreamSig[UPDATE_RSA_MAX_BYTES] = {0};
    int iRet = mbedtls_rsa_pkcs1_sign(pstRsa, mbedtls_ctr_drbg_random, &stRng.stDrbg, MBEDTLS_RSA_PRIVATE,
                                      MBEDTLS_MD_SHA256, UPDATE_DIGEST_LEN, aucStream, aucStreamSig);
    /* The block signature's write below covers the whole signature block. */
    unsigned char aucBlock[UPDATE_DIGSIG_LEN] = {0};
    bool bInBlock = (stRecord.uiSigOffset < UPDATE_DIGSIG_OFFSET + UPDATE_DIGSIG_LEN);
    if (iRet == 0 && bInBlock) {
        memcpy(aucBlock + (stRecord.uiSigOffset - UPDATE_DIGSIG_OFFSET), aucStreamSig, uiKeyLen);
    } else if (iRet == 0 && FUNC_PwriteFull(fd, aucStreamSig, uiKeyLen, stRecord.uiSigOffset) != 0) {
        fprintf(stderr, "mkpackage: write failed: %s\n", strerror(errno));
        return 1;
    }
    unsigned char aucDigest[UPDATE_DIGEST_LEN] = {0};
    if (iRet == 0 && UPDATE_CountSha256(fd, aucDigest) != 0) {
        fprintf(stderr, "mkpackage: cannot compute the digest\n");
        return 1;
    }
    if (iRet == 0) {
        iRet = mbedtls_rsa_pkcs1_sign(pstRsa, mbedtls_ctr_drbg_random, &stRng.stDrbg, MBEDTLS_RSA_PRIVATE,
                                      MBEDTLS_MD_NONE, UPDATE_DIGEST_LEN, aucDigest, aucBlock);
    }
    if (iRet != 0) {
        fprintf(stderr, "mkpackage: signing failed: %s\n", MbedError(iRet).c_str());
        return 1;
    }
    if (FUNC_PwriteFull(fd, aucBlock, sizeof(aucBlock), UPDATE_DIGSIG_OFFSET) != 0) {
        fprintf(stderr, "mkpackage: write failed: %s\n", strerror(errno));
        return 1;
    }
    return 0;
}

/* SHA-256 of ulLength bytes from ulOffset; false when the file ends first. */
bool HashRange(int fd, uint64_t ulOffset, uint64_t ulLength, unsigned char *pucHash)
{
    mbedtls_sha256_context stCtx;
    mbedtls_sha256_init(&stCtx);
    (void)mbedtls_sha256_starts_ret(&stCtx, 0);
    std::vector<unsigned char> buf(UPDATE_BLOCK_SIZE);
    uint64_t ulDone = 0;
    while (ulDone < ulLength) {
        size_t uiWant = std::min<uint64_t>(ulLength - ulDone, buf.size());
        ssize_t n = FUNC_PreadFull(fd, buf.data(), uiWant, static_cast<off_t>(ulOffset + ulDone));
        if (n <= 0) {
            break;
        }
        (void)mbedtls_sha256_update_ret(&stCtx, buf.data(), static_cast<size_t>(n));
        ulDone += static_cast<uint64_t>(n);
    }
    (void)mbedtls_sha256_finish_ret(&stCtx, pucHash);
    mbedtls_sha256_free(&stCtx);
    return ulDone == ulLength;
}

int DoBuild(int argc, char **argv)
{
    if (WantsHelp(argc, argv)) {
        fputs(kBuildUsage, stdout);
        return 0;
    }
    BuildArgs stArgs = {nullptr, nullptr, nullptr, UPDATE_STREAM_FORMAT_BLOCKS,
                        {nullptr, nullptr, nullptr, nullptr}, {}, {0, nullptr, nullptr}};
    int iRet = ParseBuildArgs(argc, argv, &stArgs);
    if (iRet == 0) {
        iRet = CheckTexts(stArgs);
    }
    if (iRet != 0) {
        return iRet;
    }
    mbedtls_pk_context stPk;
    PkGuard stPkGuard = InitPk(&stPk);
    if (stArgs.pszKey != nullptr && (iRet = LoadKey(stArgs.pszKey, stArgs.pszPassFile, &stPk)) != 0) {
        return iRet;
    }
    std::vector<UPDATE_FILE_S> vecTable;
    uint64_t ulEnd = 0;
    if ((iRet = LayoutTable(stArgs.vecImages, &vecTable, &ulEnd)) != 0 || (iRet = CheckImages(stArgs)) != 0) {
        return iRet;
    }
    TempFile stOut(stArgs.pszOut);
    if (stOut.Fd() < 0) {
        fprintf(stderr, "mkpackage: cannot create %s: %s\n", stArgs.pszOut, strerror(errno));
        return 1;
    }
    if ((iRet = WriteBody(stOut.Fd(), stArgs, vecTable, ulEnd)) != 0 || (iRet = SealCrc(stOut.Fd(), stArgs)) != 0 ||
        (iRet = CheckFit(stArgs, stOut.Path(), vecTable)) != 0) {
        return iRet;
    }
    if (stArgs.pszKey != nullptr &&
        (iRet = SignPackage(stOut.Fd(), &stPk, static_cast<uint32_t>(vecTable.size()), stArgs.usStreamForm)) != 0) {
        return iRet;
    }
    struct stat st;
    unsigned char aucHash[32] = {0};
    if (fstat(stOut.Fd(), &st) != 0 || !HashRange(stOut.Fd(), 0, static_cast<uint64_t>(st.st_size), aucHash)) {
        fprintf(stderr, "mkpackage: cannot read back %s: %s\n", stArgs.pszOut, strerror(errno));
        return 1;
    }
    if (stOut.Commit(0644) != 0) {
        fprintf(stderr, "mkpackage: cannot store %s: %s\n", stArgs.pszOut, strerror(errno));
        return 1;
    }
    printf("wrote %s (%lld bytes, sha256 %s)\n", stArgs.pszOut, static_cast<long long>(st.st_size),
           Hex(aucHash, sizeof(aucHash)).c_str());
    return 0;
}

/* ---- inspect ---- */

void PrintHex(const char *pszLabel, const unsigned char *puc, size_t uiLen)
{
    printf("%s", pszLabel);
    for (size_t i = 0; i < uiLen; i++) {
        printf("%02x", puc[i]);
    }
    printf("\n");
}

void PrintHead(const UPDATE_HEAD_FIELDS_S &stFields, const char *szCompat)
{
    printf("inner version: %s\ntag: %s\npublic version: %s\ncrc field: %s\n", Escaped(stFields.szInner).c_str(),
           Escaped(stFields.szTag).c_str(), Escaped(stFields.szPub).c_str(), Escaped(stFields.szCrc).c_str());
    printf("compatible boards:");
    UPDATE_LIST_S stList;
    UPDATE_ListStart(&stList, szCompat, UPDATE_COMPAT_LIST_LEN - 1);
    const char *pszName = nullptr;
    size_t uiLen = 0;
    int iNames = 0;
    while (UPDATE_ListNext(&stList, &pszName, &uiLen)) {
        if (uiLen == 0) {
            continue;
        }
        if (++iNames == UPDATE_COMPAT_NAMES_MAX + 1) {
            printf(" | not consulted:");
        }
        printf(" %s", Escaped(pszName, uiLen).c_str());
    }
    printf("%s\n", iNames == 0 ? " (none)" : "");
}

bool EntryEmpty(const UPDATE_FILE_S *pstEntry)
{
    return pstEntry->FileName[0] == '\0' && pstEntry->FileLength == 0 && pstEntry->FileOffset == 0 &&
           pstEntry->FlashOffset == 0;
}

/* The entries in use; the empty ones (the slots of components a package
 * lacks) only by index, as ranges. */
void PrintTable(const UPDATE_FILE_S *pstTable, uint32_t uiCount)
{
    std::string strEmpty;
    uint32_t uiEmpty = 0;
    for (uint32_t i = 0; i < uiCount; i++) {
        if (!EntryEmpty(UPDATE_FileEntry(pstTable, uiCount, i))) {
            continue;
        }
        uint32_t uiLast = i;
        while (uiLast + 1 < uiCount && EntryEmpty(UPDATE_FileEntry(pstTable, uiCount, uiLast + 1))) {
            uiLast++;
        }
        strEmpty += (strEmpty.empty() ? "" : ", ") + std::to_string(i) +
                    (uiLast > i ? "-" + std::to_string(uiLast) : "");
        uiEmpty += uiLast - i + 1;
        i = uiLast;
    }
    printf("table: %u entries", uiCount);
    if (uiEmpty != 0) {
        printf(", %u empty (%s)", uiEmpty, strEmpty.c_str());
    }
    printf("\n%5s  %-32s %10s %10s %10s\n", "index", "name", "length", "offset", "flash");
    for (uint32_t i = 0; i < uiCount; i++) {
        const UPDATE_FILE_S *pstEntry = UPDATE_FileEntry(pstTable, uiCount, i);
        if (EntryEmpty(pstEntry)) {
            continue;
        }
        std::string strName = Escaped(pstEntry->FileName, strnlen(pstEntry->FileName, UPDATE_FILE_NAME_LEN));
        printf("%5u  %-32s %10u %10u %10u\n", i, strName.c_str(), pstEntry->FileLength, pstEntry->FileOffset,
               pstEntry->FlashOffset);
    }
}

/* Where an image goes: the board's partition and device, else the role
 * of its table index. */
std::string ImageTarget(uint32_t uiIndex, const Board &stBoard)
{
    for (const Component &stComp : kComponents) {
        if (ComponentIndex(stComp, stBoard.pstMap) != uiIndex) {
            continue;
        }
        if (stBoard.pstMap == nullptr || stComp.iSlot < 0) {
            return stComp.pszName;
        }
        if (OnBoard(stComp, stBoard.pstMap)) {
            return std::string("partition \"") + stBoard.pstLayout[stComp.uiRegion].szName + "\" " +
                   stBoard.pstMap->astItem[stComp.iSlot].pszDev;
        }
    }
    if (stBoard.pstMap != nullptr) {
        return "not read by board variant " + std::to_string(stBoard.ulVariant);
    }
    return "no fixed role";
}

void PrintImages(const char *pszFile, const UPDATE_FILE_S *pstTable, uint32_t uiCount, const Board &stBoard)
{
    FdGuard stFd(open(pszFile, O_RDONLY | O_CLOEXEC));
    printf("images:\n%5s  %-34s %10s  %s\n", "index", "target", "length", "sha256");
    for (uint32_t i = 0; i < uiCount; i++) {
        const UPDATE_FILE_S *pstEntry = UPDATE_FileEntry(pstTable, uiCount, i);
        if (pstEntry->FileLength == 0) {
            continue;
        }
        unsigned char aucHash[32] = {0};
        bool bWhole = stFd.Get() >= 0 && HashRange(stFd.Get(), pstEntry->FileOffset, pstEntry->FileLength, aucHash);
        printf("%5u  %-34s %10u  ", i, ImageTarget(i, stBoard).c_str(), pstEntry->FileLength);
        if (bWhole) {
            PrintHex("", aucHash, sizeof(aucHash));
        } else {
            printf("TRUNCATED (the package ends inside it)\n");
        }
    }
}

/* CRC, digests and signatures from one read; 1 when all that was checked
 * matches. */
int PrintChecks(const char *pszFile, const char *pszPubKey, const UPDATE_HEAD_FIELDS_S &stFields, int iHead,
                const unsigned char *pucCarried)
{
    FdGuard stFd(open(pszFile, O_RDONLY | O_CLOEXEC));
    unsigned char aucHead[UPDATE_DATA_OFFSET] = {0};
    ssize_t n = (stFd.Get() >= 0) ? FUNC_PreadFull(stFd.Get(), aucHead, sizeof(aucHead), 0) : -1;
    UPDATE_STREAM_SIG_S stRecord;
    int iStream = UPDATE_FindStreamSig(aucHead, (n > 0) ? static_cast<size_t>(n) : 0, &stRecord);
    uint32_t uiCrc = 0;
    unsigned char aucDigest[UPDATE_DIGEST_LEN] = {0};
    unsigned char aucStream[UPDATE_DIGEST_LEN] = {0};
    UPDATE_SCAN_S stScan = {&uiCrc, aucDigest, (iStream == 1) ? aucStream : nullptr, stRecord.usFormat,
                            stRecord.uiSigOffset, stRecord.usSigLen};
    if (n < 0 || UPDATE_ScanPackageStream(stFd.Get(), &stScan, 0) != 0) {
        printf("crc: cannot be computed\n");
        return 0;
    }
    int bCrc = (stFields.szCrc[0] != '\0' && uiCrc == stFields.uiCrc);
    printf("crc: %u 0x%08x (%s)\n", uiCrc, uiCrc, bCrc ? "matches" : "MISMATCH");
    int bOk = bCrc;
    PrintHex("digest: ", aucDigest, sizeof(aucDigest));
    /* Signed when the block holds anything but the stream signature's bytes. */
    bool bBlock = false;
    for (int i = UPDATE_DIGSIG_OFFSET; i < UPDATE_DIGSIG_OFFSET + UPDATE_DIGSIG_LEN && i < n; i++) {
        bool bStreamBytes = iStream == 1 && static_cast<uint32_t>(i) >= stRecord.uiSigOffset &&
                            static_cast<uint32_t>(i) < stRecord.uiSigOffset + stRecord.usSigLen;
        bBlock = bBlock || (aucHead[i] != 0 && !bStreamBytes);
    }
    static const char *const apszState[2][2] = {{"unsigned", "stream signature only"},
                                                {"block signature only", "block and stream signatures"}};
    printf("signature: %s\n", apszState[bBlock ? 1 : 0][(iStream == 1) ? 1 : 0]);
    if (iStream == 1) {
        struct stat stInfo;
        uint64_t ulBlocks = (fstat(stFd.Get(), &stInfo) == 0)
                                ? (static_cast<uint64_t>(stInfo.st_size) + UPDATE_BLOCK_SIZE - 1) / UPDATE_BLOCK_SIZE
                                : 0;
        printf("stream signature record: %u bytes at offset %u\n", stRecord.usSigLen, stRecord.uiSigOffset);
        if (stRecord.usFormat == UPDATE_STREAM_FORMAT_FILE) {
            printf("stream signature form: the whole file as one stream (older)\n");
        } else {
            printf("stream signature form: the ordered SHA-256s of %llu blocks of 256 KiB\n",
                   static_cast<unsigned long long>(ulBlocks));
        }
        PrintHex("stream digest: ", aucStream, sizeof(aucStream));
    } else {
        printf("stream signature record: %s\n", (iStream == 0) ? "none" : "MALFORMED");
        bOk &= (iStream == 0);
    }
    if (pszPubKey == nullptr) {
        return bOk;
    }
    int bSig = (iHead == 0 && memcmp(pucCarried, aucDigest, sizeof(aucDigest)) == 0);
    if (iHead == 0) {
        PrintHex("signed digest: ", pucCarried, UPDATE_DIGEST_LEN);
    }
    printf("block signature: %s\n", bSig ? "matches" : "MISMATCH");
    bOk &= bSig;
    if (iStream == 1) {
        int bStream = (UPDATE_VerifyStreamSig(pszPubKey, aucStream, aucHead + stRecord.uiSigOffset,
                                              stRecord.usSigLen) == 0);
        printf("stream signature: %s\n", bStream ? "matches" : "MISMATCH");
        bOk &= bStream;
    }
    return bOk;
}

/* The customisation archive's entries. Only shown: the exit status stays the
 * verdict on the checks a device makes. */
void PrintArchive(const char *pszFile, const UPDATE_FILE_S *pstTable, uint32_t uiCount)
{
    const UPDATE_FILE_S *pstEntry = UPDATE_FileEntry(pstTable, uiCount, UPDATE_INDEX_CUSTOM);
    if (pstEntry->FileLength == 0) {
        printf("customisation archive: none\n");
        return;
    }
    if (pstEntry->FileLength > kArchiveListMax) {
        printf("customisation archive: %u bytes, too large to list\n", pstEntry->FileLength);
        return;
    }
    std::vector<unsigned char> aucArchive(pstEntry->FileLength);
    FdGuard stFd(open(pszFile, O_RDONLY | O_CLOEXEC));
    ssize_t n = (stFd.Get() >= 0) ? FUNC_PreadFull(stFd.Get(), aucArchive.data(), aucArchive.size(),
                                                   static_cast<off_t>(pstEntry->FileOffset))
                                  : -1;
    if (n != static_cast<ssize_t>(aucArchive.size())) {
        printf("customisation archive: UNREADABLE (the package ends inside it)\n");
        return;
    }
    std::vector<MK_ZIP_ENTRY_S> vecEntries;
    std::string strError;
    if (MK_ListZip(aucArchive.data(), aucArchive.size(), &vecEntries, &strError) != 0) {
        printf("customisation archive: UNREADABLE (%s)\n", strError.c_str());
        return;
    }
    printf("customisation archive: %zu entries\n", vecEntries.size());
    for (const MK_ZIP_ENTRY_S &stZip : vecEntries) {
        printf("  %10u  %s\n", stZip.uiSize, Escaped(stZip.strName.data(), stZip.strName.size()).c_str());
    }
}

bool SignatureBlockEmpty(const char *pszFile)
{
    unsigned char aucBlock[UPDATE_DIGSIG_LEN] = {0};
    FdGuard stFd(open(pszFile, O_RDONLY | O_CLOEXEC));
    return stFd.Get() >= 0 &&
           FUNC_PreadFull(stFd.Get(), aucBlock, sizeof(aucBlock), UPDATE_DIGSIG_OFFSET) ==
               static_cast<ssize_t>(sizeof(aucBlock)) &&
           UPDATE_IsBlockEmpty(aucBlock, sizeof(aucBlock));
}

int DoInspect(int argc, char **argv)
{
    if (WantsHelp(argc, argv)) {
        fputs(kInspectUsage, stdout);
        return 0;
    }
    const char *pszPubKey = nullptr;
    const char *pszFile = nullptr;
    Board stBoard = {0, nullptr, nullptr};
    for (int i = 0; i < argc; i++) {
        if (strcmp(argv[i], "--pubkey") == 0 && i + 1 < argc) {
            pszPubKey = argv[++i];
        } else if (strcmp(argv[i], "--board") == 0 && i + 1 < argc) {
            if (ParseBoard(argv[++i], &stBoard) != 0) {
                return 2;
            }
        } else if (argv[i][0] == '-' || pszFile != nullptr) {
            return UsageError("inspect ", std::string("unexpected inspect argument ") + Escaped(argv[i]));
        }  else {
            pszFile = argv[i];
        }
    }
    if (pszFile == nullptr) {
        return UsageError("inspect ", "inspect needs a package file");
    }
    if (pszPubKey != nullptr && access(pszPubKey, R_OK) != 0) {
        fprintf(stderr, "mkpackage: cannot read public key %s: %s\n", pszPubKey, strerror(errno));
        return 2;
    }
    char szHead[UPDATE_HEAD_TEXT_LEN] = {0};
    char szCompat[UPDATE_COMPAT_LIST_LEN] = {0};
    unsigned char aucCarried[UPDATE_DIGEST_LEN] = {0};
    /* An empty block holds nothing to check the key against: it is not
     * decrypted, whose library error would only hide that. */
    bool bUnsigned = pszPubKey != nullptr && SignatureBlockEmpty(pszFile);
    int iHead = UPDATE_ReadImageHead(pszFile, bUnsigned ? nullptr : pszPubKey, szHead, szCompat, aucCarried);
    if (iHead == -3 || iHead == -5) {
        fprintf(stderr, "mkpackage: cannot read %s\n", pszFile);
        return 1;
    }
    if (bUnsigned) {
        fprintf(stderr, "mkpackage: %s is unsigned (its signature block is empty): a recorder holding a public key "
                        "refuses it\n", pszFile);
        iHead = -1;
    }
    UPDATE_HEAD_FIELDS_S stFields;
    UPDATE_ParseHead(szHead, &stFields);
    PrintHead(stFields, szCompat);
    uint32_t uiCount = 0;
    /* The reader announces the count it read; the report shows the table. */
    FILE *pNull = fopen("/dev/null", "we");
    UPDATE_LogSetEcho(pNull != nullptr ? pNull : stderr, "");
    std::unique_ptr<UPDATE_FILE_S, void (*)(void *)> pstTable(UPDATE_GetFileStruct(pszFile, &uiCount), free);
    UPDATE_LogSetEcho(stderr, "mkpackage: ");
    if (pNull != nullptr) {
        fclose(pNull);
    }
    int bOk = 1;
    if (pstTable == nullptr) {
        printf("table: unreadable\n");
        bOk = 0;
    } else {
        PrintTable(pstTable.get(), uiCount);
    }
    bOk &= PrintChecks(pszFile, pszPubKey, stFields, iHead, aucCarried);
    if (pstTable != nullptr) {
        PrintImages(pszFile, pstTable.get(), uiCount, stBoard);
    }
    if (pstTable != nullptr) {
        PrintArchive(pszFile, pstTable.get(), uiCount);
    }
    return bOk ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv)
{
    /* The report is standard output's; the shared code's messages go apart. */
    UPDATE_LogSetEcho(stderr, "mkpackage: ");
    if (argc < 2) {
        fputs(kUsage, stderr);
        return 2;
    }
    std::string strCmd = argv[1];
    if (strCmd == "--help" || strCmd == "-h" || strCmd == "help") {
        fputs(kUsage, stdout);
        return 0;
    }
    if (strCmd == "--version") {
        printf("mkpackage %s\n", UPDATE_TOOL_VERSION);
        return 0;
    }
    if (strCmd == "keygen") {
        return DoKeygen(argc - 2, argv + 2);
    }
    if (strCmd == "pubkey") {
        return DoPubkey(argc - 2, argv + 2);
    }
    if (strCmd == "build") {
        return DoBuild(argc - 2, argv + 2);
    }
    if (strCmd == "inspect") {
        return DoInspect(argc - 2, argv + 2);
    }
    return UsageError("", "unknown command " + Escaped(argv[1]));
}
