// The numbers a zqsd client puts on the wire: its commands and the codes
// of the control calls it makes itself. Private to libzqsd.
#pragma once

// Commands (the frame head's command byte). The server control call and
// the file control call are commands ZQSD_CTL_SRV and ZQSD_CTL_FILE.
enum zqsd_cmd : int {
  ZQSD_CMD_LOGIN = 1,
  ZQSD_CMD_EXIT = 2,
  ZQSD_CMD_LSBLK = 3,
  ZQSD_CMD_INFO = 4,
  ZQSD_CMD_STATFS = 5,
  ZQSD_CMD_STAT_SHORT = 6,  // servers below 1.5.3
  ZQSD_CMD_STAT = 7,
  ZQSD_CMD_PUT = 9,
  ZQSD_CMD_OPEN = 10,
  ZQSD_CMD_CLOSE = 11,
  ZQSD_CMD_READ = 12,
  ZQSD_CMD_WRITE = 13,
  ZQSD_CMD_FLUSH = 14,
  ZQSD_CMD_SEEK = 15,
  ZQSD_CMD_TRUNCATE = 16,
  ZQSD_CMD_DEV_INFO = 19,
  ZQSD_CMD_FSTAT_SHORT = 21,  // servers below 1.5.3
  ZQSD_CMD_SET_TIMES_SHORT = 22,
  ZQSD_CMD_LOCK = 23,
  ZQSD_CMD_WOPEN = 24,
  ZQSD_CMD_OPEN2 = 25,
  ZQSD_CMD_FSTAT = 26,
  ZQSD_CMD_SET_TIMES = 27,
  ZQSD_CMD_STAT2 = 28,
  ZQSD_CMD_PREAD = 29,
  ZQSD_CMD_PWRITE = 30,
  ZQSD_CMD_OPENDIR = 41,
  ZQSD_CMD_READDIR_SHORT = 42,  // servers below 1.5.3
  ZQSD_CMD_CLOSEDIR = 43,
  ZQSD_CMD_READDIR = 44,
  ZQSD_CMD_OPENDIR_FLAG = 45,
  ZQSD_CMD_FILL = 50,  // servers 1.5.2 to below 1.6.2
  ZQSD_CMD_CHALLENGE = 90,
  ZQSD_CMD_LOGIN_KEY = 91,
};

// File control codes (command ZQSD_CTL_FILE).
enum : int {
  ZQSD_FCTL_PACKER = 10001,
  ZQSD_FCTL_PING = 10002,
  ZQSD_FCTL_CLOSE_ATTRIB = 10043,
  ZQSD_FCTL_READ_TIMEOUT = 10100,
  ZQSD_FCTL_WRITE_TIMEOUT = 10105,
};

// Server control codes (command ZQSD_CTL_SRV).
enum : int {
  ZQSD_SRV_READONLY_INFO = 10,
  ZQSD_SRV_SET_USER = 11,
  ZQSD_SRV_SEEKDIR = 10050,
  ZQSD_SRV_DISK_TOOL = 10100,
  ZQSD_SRV_HASH_INIT = 10103,
  ZQSD_SRV_HASH_CAL = 10104,
  ZQSD_SRV_HASH_GET = 10105,
  ZQSD_SRV_BCOUNT_INIT = 10106,
  ZQSD_SRV_BCOUNT_CAL = 10107,
  ZQSD_SRV_PWRITEX = 10108,
  ZQSD_SRV_PWRITEX_INIT = 10109,
  ZQSD_SRV_HASH_ALGO = 10110,
  ZQSD_SRV_HASH_GET2 = 10113,
  ZQSD_SRV_CPREAD = 10114,
  ZQSD_SRV_CPWRITE = 10115,
};
