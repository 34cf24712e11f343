// SPDX-License-Identifier: GPL-2.0
/*
 * Kernel side of the emulated board:
 *   /proc/board_type, /proc/uboot_rev, /proc/env  - the board's identity files
 *                                                   (root may write them)
 *   /proc/rmc/test                                 - reset hook; writes are recorded only
 *   /dev/hal_nvram                                 - named text values, store/fetch ioctls
 *   /proc/board_sim/{reset,nvram,nvram_fail,rmc,nvram_stats} - harness controls
 *   file system type "yaffs2"                      - a tmpfs under that name, so the
 *                                                   board's mount table can be mimicked
 */
#include <linux/module.h>
#include <linux/fs.h>
#include <linux/fs_context.h>
#include <linux/miscdevice.h>
#include <linux/mutex.h>
#include <linux/proc_fs.h>
#include <linux/seq_file.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/uaccess.h>

#define TEXT_MAX 4096
#define RMC_MAX 256

#define NVRAM_NAME_LEN 64
#define NVRAM_VALUE_LEN 5120
// An ioctl argument is one flat block of this size: the name in bytes 0 to 63, the value in bytes
// 64 to 5183.
#define NVRAM_ITEM_LEN (NVRAM_NAME_LEN + NVRAM_VALUE_LEN)
#define NVRAM_MAX_ITEMS 128
#define NVRAM_REQ_FETCH 0x40614
#define NVRAM_REQ_STORE 0x40615

// Guards the identity texts, the reset-hook buffer, the nvram table and its counters. The nvram
// helpers and board_reset take no lock themselves, so their callers must hold it.
static DEFINE_MUTEX(board_lock);

// One writable /proc text. Just the first len bytes of buf count, so setting len to 0 empties the
// file, and no NUL is kept after the text.
struct board_text {
	const char *name;
	char buf[TEXT_MAX];
	size_t len;
};

static struct board_text txt_board_type = { .name = "board_type" };
static struct board_text txt_uboot_rev = { .name = "uboot_rev" };
static struct board_text txt_env = { .name = "env" };

static char rmc_buf[RMC_MAX];
static size_t rmc_len;

struct nvram_item {
	char name[NVRAM_NAME_LEN];
	char value[NVRAM_VALUE_LEN];
};
// Slots are filled from the lowest empty one and emptied only all together by nvram_clear, so the
// used slots form a leading run.
static struct nvram_item *nvram_items[NVRAM_MAX_ITEMS];
static unsigned long fail_store, fail_fetch;
static unsigned long count_store, count_fetch;

/* ---- identity files ---- */

static ssize_t text_read(struct file *f, char __user *ubuf, size_t n, loff_t *pos)
{
	struct board_text *t = pde_data(file_inode(f));
	ssize_t r;

	mutex_lock(&board_lock);
	r = simple_read_from_buffer(ubuf, n, pos, t->buf, t->len);
	mutex_unlock(&board_lock);
	return r;
}

static ssize_t text_write(struct file *f, const char __user *ubuf, size_t n, loff_t *pos)
{
	struct board_text *t = pde_data(file_inode(f));
	loff_t off = *pos;

	// The offset is checked first, so the subtraction cannot go below 1. At offset 4000 a write of
	// 96 bytes fits and one of 97 is refused whole, not cut short.
	if (off < 0 || off >= TEXT_MAX || n > TEXT_MAX - off)
		return -EFBIG;
	mutex_lock(&board_lock);
	// A write at offset 0 starts a new text. The length drops before the copy, so a copy that
	// faults leaves the file empty rather than a mix of old and new bytes.
	if (off == 0)
		t->len = 0;
	if (copy_from_user(t->buf + off, ubuf, n)) {
		mutex_unlock(&board_lock);
		return -EFAULT;
	}
	t->len = off + n;
	mutex_unlock(&board_lock);
	*pos = off + n;
	return n;
}

static int text_open(struct inode *inode, struct file *f)
{
	struct board_text *t = pde_data(inode);

	/* Opening for writing without O_APPEND replaces the contents. */
	if ((f->f_mode & FMODE_WRITE) && (f->f_flags & O_TRUNC)) {
		mutex_lock(&board_lock);
		t->len = 0;
		mutex_unlock(&board_lock);
	}
	return 0;
}

static const struct proc_ops text_ops = {
	.proc_open = text_open,
	.proc_read = text_read,
	.proc_write = text_write,
	.proc_lseek = default_llseek,
};

/* ---- reset hook ---- */

static ssize_t rmc_write(struct file *f, const char __user *ubuf, size_t n, loff_t *pos)
{
	size_t room, take;

	mutex_lock(&board_lock);
	// Writes are appended whatever the file position says, until the 256 bytes are full. With 250
	// held, a write of 10 keeps 6 and still returns 10, so a full record never shows up as a short
	// count or an error.
	room = RMC_MAX - rmc_len;
	take = min(n, room);
	if (take && copy_from_user(rmc_buf + rmc_len, ubuf, take)) {
		mutex_unlock(&board_lock);
		return -EFAULT;
	}
	rmc_len += take;
	mutex_unlock(&board_lock);
	pr_info("board: reset hook written\n");
	return n;
}

static ssize_t rmc_read(struct file *f, char __user *ubuf, size_t n, loff_t *pos)
{
	ssize_t r;

	mutex_lock(&board_lock);
	r = simple_read_from_buffer(ubuf, n, pos, rmc_buf, rmc_len);
	mutex_unlock(&board_lock);
	return r;
}

static const struct proc_ops rmc_ops = {
	.proc_read = rmc_read,
	.proc_write = rmc_write,
	.proc_lseek = default_llseek,
};

/* ---- nvram ---- */

static struct nvram_item *nvram_find(const char *name)
{
	int i;

	for (i = 0; i < NVRAM_MAX_ITEMS; i++)
		if (nvram_items[i] && strncmp(nvram_items[i]->name, name, NVRAM_NAME_LEN) == 0)
			return nvram_items[i];
	return NULL;
}

static void nvram_clear(void)
{
	int i;

	// kfree ignores NULL, so empty slots need no test. Resetting the pointer keeps a later lookup
	// from reaching freed memory. Pending failures and request counts are zeroed too, so emptying
	// the store also ends fault injection.
	for (i = 0; i < NVRAM_MAX_ITEMS; i++) {
		kfree(nvram_items[i]);
		nvram_items[i] = NULL;
	}
	fail_store = fail_fetch = 0;
	count_store = count_fetch = 0;
}

static long nvram_store(struct nvram_item *req)
{
	struct nvram_item *it;
	int i;

	it = nvram_find(req->name);
	if (!it) {
		// A new name takes the first empty slot. A known name skips this and only has its value
		// replaced, so a full table still accepts updates to names it holds.
		for (i = 0; i < NVRAM_MAX_ITEMS && nvram_items[i]; i++)
			;
		if (i == NVRAM_MAX_ITEMS)
			return -ENOSPC;
		it = kzalloc(sizeof(*it), GFP_KERNEL);
		if (!it)
			return -ENOMEM;
		memcpy(it->name, req->name, NVRAM_NAME_LEN);
		nvram_items[i] = it;
	}
	memcpy(it->value, req->value, NVRAM_VALUE_LEN);
	return 0;
}

static long nvram_ioctl(struct file *f, unsigned int cmd, unsigned long arg)
{
	void __user *uarg = (void __user *)arg;
	struct nvram_item *req, *it;
	long r = 0;

	if (cmd != NVRAM_REQ_STORE && cmd != NVRAM_REQ_FETCH)
		return -ENOTTY;
	req = kmalloc(sizeof(*req), GFP_KERNEL);
	if (!req)
		return -ENOMEM;
	// Both requests read the full block, so a fetch also needs its value area to be readable. This
	// copy and the one back run outside board_lock, so a page fault here does not hold up other
	// users of the lock.
	if (copy_from_user(req, uarg, NVRAM_ITEM_LEN)) {
		kfree(req);
		return -EFAULT;
	}
	// User space may send 64 bytes with no terminator; forcing one limits names to 63 characters.
	req->name[NVRAM_NAME_LEN - 1] = '\0';

	mutex_lock(&board_lock);
	if (cmd == NVRAM_REQ_STORE) {
		// Requests are counted before the failure check, so nvram_stats includes the ones made to
		// fail.
		count_store++;
		if (fail_store) {
			fail_store--;
			r = -EIO;
		} else {
			r = nvram_store(req);
		}
	} else {
		count_fetch++;
		if (fail_fetch) {
			fail_fetch--;
			r = -EIO;
		} else {
			it = nvram_find(req->name);
			if (!it)
				r = -ENOENT;
			else
				memcpy(req->value, it->value, NVRAM_VALUE_LEN);
		}
	}
	mutex_unlock(&board_lock);

	// Only the value goes back, to offset 64 of the caller's block; a failed lookup leaves that
	// block untouched.
	if (r == 0 && cmd == NVRAM_REQ_FETCH &&
	    copy_to_user((char __user *)uarg + NVRAM_NAME_LEN, req->value, NVRAM_VALUE_LEN))
		r = -EFAULT;
	kfree(req);
	return r;
}

static const struct file_operations nvram_fops = {
	.owner = THIS_MODULE,
	.unlocked_ioctl = nvram_ioctl,
	.llseek = noop_llseek,
};

static struct miscdevice nvram_dev = {
	.minor = MISC_DYNAMIC_MINOR,
	.name = "hal_nvram",
	.fops = &nvram_fops,
	.mode = 0666,
};

/* ---- harness controls ---- */

static void board_reset(void)
{
	txt_board_type.len = 0;
	txt_uboot_rev.len = 0;
	txt_env.len = 0;
	rmc_len = 0;
	nvram_clear();
}

static ssize_t reset_write(struct file *f, const char __user *ubuf, size_t n, loff_t *pos)
{
	mutex_lock(&board_lock);
	board_reset();
	mutex_unlock(&board_lock);
	return n;
}

static const struct proc_ops reset_ops = {
	.proc_write = reset_write,
};

/* Every stored value as NAME NUL VALUE NUL. */
static int nvram_show(struct seq_file *m, void *v)
{
	int i;

	mutex_lock(&board_lock);
	for (i = 0; i < NVRAM_MAX_ITEMS; i++) {
		if (!nvram_items[i])
			continue;
		seq_printf(m, "%.*s", NVRAM_NAME_LEN, nvram_items[i]->name);
		seq_putc(m, '\0');
		// nvram_store copies the value field without looking for a terminator, so the precision
		// has to stop this read at 5120 bytes.
		seq_printf(m, "%.*s", NVRAM_VALUE_LEN, nvram_items[i]->value);
		seq_putc(m, '\0');
	}
	mutex_unlock(&board_lock);
	return 0;
}

static int nvram_ctl_open(struct inode *inode, struct file *f)
{
	// Sized for a full table: 128 * (5184 + 2) + 1 = 663809 bytes, the 2 being the NULs after name
	// and value. seq_file takes a completely full buffer as an overflow, and the extra byte avoids
	// formatting everything again into a larger one.
	return single_open_size(f, nvram_show, NULL, NVRAM_MAX_ITEMS * (NVRAM_ITEM_LEN + 2) + 1);
}

static ssize_t nvram_ctl_write(struct file *f, const char __user *ubuf, size_t n, loff_t *pos)
{
	mutex_lock(&board_lock);
	nvram_clear();
	mutex_unlock(&board_lock);
	return n;
}

static const struct proc_ops nvram_ctl_ops = {
	.proc_open = nvram_ctl_open,
	.proc_read = seq_read,
	.proc_lseek = seq_lseek,
	.proc_release = single_release,
	.proc_write = nvram_ctl_write,
};

static int fail_show(struct seq_file *m, void *v)
{
	mutex_lock(&board_lock);
	seq_printf(m, "store %lu\nfetch %lu\n", fail_store, fail_fetch);
	mutex_unlock(&board_lock);
	return 0;
}

static int fail_open(struct inode *inode, struct file *f)
{
	return single_open(f, fail_show, NULL);
}

/* "store N", "fetch N" or "any N": the next N such requests fail with EIO. */
static ssize_t fail_write(struct file *f, const char __user *ubuf, size_t n, loff_t *pos)
{
	char buf[64], op[16];
	unsigned long count;

	if (n >= sizeof(buf))
		return -EINVAL;
	if (copy_from_user(buf, ubuf, n))
		return -EFAULT;
	buf[n] = '\0';
	// "any 2" sets both counters, so two stores and two fetches fail. The %15s width leaves room
	// for the terminator in op.
	if (sscanf(buf, "%15s %lu", op, &count) != 2)
		return -EINVAL;
	mutex_lock(&board_lock);
	if (!strcmp(op, "store")) {
		fail_store = count;
	} else if (!strcmp(op, "fetch")) {
		fail_fetch = count;
	} else if (!strcmp(op, "any")) {
		fail_store = count;
		fail_fetch = count;
	} else {
		mutex_unlock(&board_lock);
		return -EINVAL;
	}
	mutex_unlock(&board_lock);
	return n;
}

static const struct proc_ops fail_ops = {
	.proc_open = fail_open,
	.proc_read = seq_read,
	.proc_lseek = seq_lseek,
	.proc_release = single_release,
	.proc_write = fail_write,
};

static int stats_show(struct seq_file *m, void *v)
{
	mutex_lock(&board_lock);
	seq_printf(m, "store %lu\nfetch %lu\n", count_store, count_fetch);
	mutex_unlock(&board_lock);
	return 0;
}

static int stats_open(struct inode *inode, struct file *f)
{
	return single_open(f, stats_show, NULL);
}

static const struct proc_ops stats_ops = {
	.proc_open = stats_open,
	.proc_read = seq_read,
	.proc_lseek = seq_lseek,
	.proc_release = single_release,
};

/* ---- "yaffs2": tmpfs under the board's file system name ---- */

static struct file_system_type *tmpfs_type;

static int yaffs2_init_fs_context(struct fs_context *fc)
{
	return tmpfs_type->init_fs_context(fc);
}

static struct file_system_type yaffs2_type = {
	.owner = THIS_MODULE,
	.name = "yaffs2",
	.init_fs_context = yaffs2_init_fs_context,
	.kill_sb = kill_litter_super,
};

/* ---- module ---- */

static struct proc_dir_entry *dir_rmc, *dir_sim;

static void board_remove_proc(void)
{
	remove_proc_entry("board_type", NULL);
	remove_proc_entry("uboot_rev", NULL);
	remove_proc_entry("env", NULL);
	// Removing a directory takes the files inside it along. Either pointer may still be NULL when
	// board_init gave up early, which proc_remove accepts.
	proc_remove(dir_rmc);
	proc_remove(dir_sim);
}

static int __init board_init(void)
{
	int r;

	// Done before anything is registered, so a failure here has nothing to undo.
	// yaffs2_init_fs_context follows this pointer, so it must be set before register_filesystem.
	tmpfs_type = get_fs_type("tmpfs");
	if (!tmpfs_type || !tmpfs_type->init_fs_context)
		return -ENODEV;

	if (!proc_create_data("board_type", 0644, NULL, &text_ops, &txt_board_type) ||
	    !proc_create_data("uboot_rev", 0644, NULL, &text_ops, &txt_uboot_rev) ||
	    !proc_create_data("env", 0644, NULL, &text_ops, &txt_env))
		goto fail_proc;
	dir_rmc = proc_mkdir("rmc", NULL);
	if (!dir_rmc || !proc_create("test", 0644, dir_rmc, &rmc_ops))
		goto fail_proc;
	dir_sim = proc_mkdir("board_sim", NULL);
	if (!dir_sim ||
	    !proc_create("reset", 0200, dir_sim, &reset_ops) ||
	    !proc_create("nvram", 0600, dir_sim, &nvram_ctl_ops) ||
	    !proc_create("nvram_fail", 0600, dir_sim, &fail_ops) ||
	    !proc_create("nvram_stats", 0400, dir_sim, &stats_ops))
		goto fail_proc;

	r = misc_register(&nvram_dev);
	if (r)
		goto fail_misc;
	r = register_filesystem(&yaffs2_type);
	if (r)
		goto fail_fs;
	return 0;

// The labels undo in reverse order and fall through: a failed register_filesystem drops the device
// and then the /proc entries. fail_proc stands apart because r has no value yet at that point.
fail_fs:
	misc_deregister(&nvram_dev);
fail_misc:
	board_remove_proc();
	return r;
fail_proc:
	board_remove_proc();
	return -ENOMEM;
}

static void __exit board_exit(void)
{
	// Entry points go first and the stored items last, so no ioctl can add an item after the table
	// is freed.
	unregister_filesystem(&yaffs2_type);
	misc_deregister(&nvram_dev);
	board_remove_proc();
	mutex_lock(&board_lock);
	nvram_clear();
	mutex_unlock(&board_lock);
}

module_init(board_init);
module_exit(board_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Kernel files and nvram device of the emulated board");
