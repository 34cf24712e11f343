// SPDX-License-Identifier: GPL-2.0
/*
 * Partition table of the board's 128 MiB NAND chip. The stock kernel carries
 * no command-line partition parser, so this one takes its name: the MTD core
 * asks the "cmdlinepart" parser first for every flash it registers.
 */
#include <linux/module.h>
#include <linux/slab.h>
#include <linux/mtd/mtd.h>
#include <linux/mtd/partitions.h>

#define SZ_CHIP 0x08000000ULL

static const struct mtd_partition board_nand_parts[] = {
	{ .name = "chip",    .offset = 0x00000000, .size = 0x08000000 },
	{ .name = "uboot",   .offset = 0x00000000, .size = 0x00100000 },
	{ .name = "env",     .offset = 0x00180000, .size = 0x00080000 },
	{ .name = "config",  .offset = 0x00380000, .size = 0x00A00000 },
	{ .name = "kernel",  .offset = 0x00D80000, .size = 0x00C00000 },
	{ .name = "program", .offset = 0x02300000, .size = 0x05C00000 },
	{ .name = "ActiveX", .offset = 0x01980000, .size = 0x007E0000 },
	{ .name = "backenv", .offset = 0x02180000, .size = 0x00080000 },
};

static int board_parse(struct mtd_info *master, const struct mtd_partition **pparts,
		       struct mtd_part_parser_data *data)
{
	struct mtd_partition *parts;

	/* Only the NAND chip is split; the NOR stand-in stays whole. */
	if (master->type != MTD_NANDFLASH || master->size != SZ_CHIP)
		return 0;
	/* The MTD core frees what a parser returns. */
	parts = kmemdup(board_nand_parts, sizeof(board_nand_parts), GFP_KERNEL);
	if (!parts)
		return -ENOMEM;
	*pparts = parts;
	return ARRAY_SIZE(board_nand_parts);
}

static struct mtd_part_parser board_parser = {
	.parse_fn = board_parse,
	.name = "cmdlinepart",
};

module_mtd_part_parser(board_parser);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Partition table of the emulated board's NAND flash");
