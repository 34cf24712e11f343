#ifndef UPDATE_PATHS_H
#define UPDATE_PATHS_H

/* The board's fixed paths, in one place. Work functions take paths as
 * parameters; only the call sites of a real run pass these. */
#define UPDATE_PATH_LOG "/var/log/update.log"
#define UPDATE_PATH_RECORD "/var/runtime/log/update_record.log"
/* The last run's outcome for fleet tools; kept across the reboot. */
#define UPDATE_PATH_STATUS "/var/runtime/log/update_status"
#define UPDATE_PATH_RATE "/tmp/update_rate.log"
#define UPDATE_PATH_DOWNLOAD_STAT "/tmp/download_stat.log"
/* Bytes the flash work has moved, for a first stage's watch. */
#define UPDATE_PATH_MOVED "/tmp/update_moved.log"
#define UPDATE_PATH_PROC "/proc"
/* The package's file name wherever it lies, and its copy in RAM. */
#define UPDATE_PACKAGE_NAME "Program.bin"
#define UPDATE_PATH_PACKAGE "/tmp/" UPDATE_PACKAGE_NAME
#define UPDATE_PATH_PS_RESULT "/tmp/psResult"
#define UPDATE_PATH_MEMUPDATE "/tmp/memupdate"
#define UPDATE_PATH_STAGE2 "/tmp/busybox"
#define UPDATE_PATH_SELF_EXE "/proc/self/exe"
#define UPDATE_PATH_SELF_FD "/proc/self/fd"
#define UPDATE_PATH_PUB_KEY "/.pub_key"
#define UPDATE_PATH_VERSION "/program/.version"
#define UPDATE_PATH_VERSION_ALT "/.version"
#define UPDATE_PATH_BOARD_TYPE "/proc/board_type"
#define UPDATE_PATH_UBOOT_REV "/proc/uboot_rev"
#define UPDATE_PATH_PROC_ENV "/proc/env"
#define UPDATE_PATH_PROC_MTD "/proc/mtd"
#define UPDATE_PATH_PROC_MOUNTS "/proc/mounts"
#define UPDATE_PATH_PROC_CMDLINE "/proc/cmdline"
#define UPDATE_PATH_RESET_HOOK "/proc/rmc/test"
/* A board's own reboot program, not the tool's; run only when root's. */
#define UPDATE_PATH_REBOOT_PROG "/tmp/reboot"
#define UPDATE_PATH_NVRAM "/dev/hal_nvram"
#define UPDATE_PATH_ENV "/dev/mtd2"
#define UPDATE_PATH_BACKENV "/dev/mtd7"
#define UPDATE_PATH_CMDTMP "/var/cmdtmp"
#define UPDATE_PATH_MODEL "/var/fs_disk/model"
#define UPDATE_PATH_DEVCAP "/var/devcap/devcap.xml"
#define UPDATE_PATH_BUSYBOX "/bin/busybox"
#define UPDATE_PATH_MTD0 "/dev/mtd0"
#define UPDATE_PATH_SYS_DEV_CHAR "/sys/dev/char"
#define UPDATE_PATH_NANDWRITE "/usr/sbin/nandwrite"
#define UPDATE_PATH_NANDWRITE_MBOOT "/usr/sbin/nandwrite_mboot"
#define UPDATE_PATH_MMCWRITE "/var/cmdtmp/mmcwrite"
#define UPDATE_PATH_TMP "/tmp"
/* custom.cpp builds this name itself by joining its work directory with "oem"; with /tmp the two
   agree. */
#define UPDATE_PATH_OEM_DIR "/tmp/oem"
#define UPDATE_PATH_RAM_UPDATE "/tmp/update"
#define UPDATE_PATH_CUSTOM_ZIP "/tmp/custom.zip"
/* What an unattended command reads as its input. */
#define UPDATE_PATH_NULL_INPUT "/dev/null"

#endif
