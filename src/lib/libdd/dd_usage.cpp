/*
 * Prints the program's usage text to a stream the caller picks, and offers a variant that prints
 * it to standard error and then ends the process with a failing status.
 */
#include <cstdio>
#include <cstdlib>

#include "libdd/dd_opt.h"

// Writes the whole text in one fprintf call, so a reader of out sees the lines in order and
// unbroken by other writes from this call. The caller chooses the stream; nothing here closes or
// flushes it.
void dd_usage_print(FILE* out) {
  // The text holds exactly two %d conversions, the upper bounds of bs_count and diff_max_count.
  // They are filled in that order by DD_BS_COUNT_MAX and DD_DIFF_MAX_COUNT_MAX. Any new percent
  // sign in the text needs a matching argument, or must be written as %% to print as itself.
  fprintf(out,
          "zqdd v1.7.7.0 (2025-11-27) [big] - convert and copy a file [staic]\n"
          "\n"
          "usage: zqdd [if=FILE] [of=FILE] [ibs=N] [obs=N] [bs=N] [count=N] [skip=N]\n"
          "[seek=N] conv=[notrunc|noerror|sync|fsync|resume]\n"
          "iflag=[skip_bytes|direct|file] oflag=[seek_bytes|direct|file]\n"
          "status=[noxfer|none|md5|sha1] retry_open=NUM level=[LEVEL]\n"
          "\tbs=BYTES    read and write BYTES bytes at a time\n"
          "\tibs=N       Read N bytes at a time\n"
          "\tobs=N       Write N bytes at a time\n"
          "\tmbs=N       Sync Diff N bytes at a time\n"
          "\tcount=N     copy only N input blocksn\n"
          "\tseek=BLOCKS skip BLOCKS obs-sized blocks at start of output\n"
          "\tskip=BLOCKS skip BLOCKS ibs-sized blocks at start of input\n"
          "\toffset=BLOCKS offset BLOCKS at input and output default is bytes\n"
          "\tif=FILE     read from FILE instead of stdin\n"
          "\tof=FILE     write to FILE instead of stdout\n"
          "\tconv=CONVS  [notrunc,noerror,sync,fsync,swab,resume,]\n"
          "\tconv=notrunc   Don't truncate output file\n"
          "\tconv=noerror   Stop at the first read error instead of filling it\n"
          "\tconv=bad_read  Allows damaged sector fills to continue reading\n"
          "\tconv=sync      Pad blocks with zeros\n"
          "\tconv=fsync     Physically write data out before finishing\n"
          "\tconv=swab      Swap every pair of bytes\n"
          "\tconv=resume    Continue writing at the end of the output file\n"
          "\tconv=off_blocks offset=N is in BLOCKS\n"
          "\tconv=cal_one_task [hash bcount] is computed using one thread\n"
          "\tconv=cal_force_local [hash bcount] force local calculation\n"
          "\tiflag=skip_bytes skip=N is in bytes\n"
          "\toflag=seek_bytes seek=N is in bytes\n"
          "\tiflag=direct   use direct I/O for data\n"
          "\tiflag=file Open as a file, otherwise parse as a supported image format\n"
          "\tiflag=vss   use windows shadow copy file\n"
          "\tretry_timeout_minutes=NUM  Retry limit time minutes\n"
          "\tretry_delay_seconds=NUM  Retry delay interval seconds\n"
          "\tbad_fill_str=STR Write Pattern dor damaged source sectors\n"
          "\tbad_skip_sectors=NUM Avoid damaged areas, skip sectors\n"
          "\tbad_retry_count=NUM maximum number of retries for a sector read error\n"
          "\tdisable_os_hibernate=[1|0] Prohibit os hibernate during operation\n"
          "\tdisable_pack_transport=[1|0] disable pack transport\n"
          "\tcool_down=[N-N] specify the duty-cycle for cooling down the device\n"
          "\tbs_count=[1-%d] The number of hash blocks is cal each time\n"
          "\tclear_mode=[00-100] 00-FF [100] clear characters for random\n"
          "\thash_mode=[md5|sha1|sha256|sha512|sm3|xxh3] Calculate hash [+p...]\n"
          "\tbcount_mode=[u8] Calculate the distribution of data\n"
          "\tdiff_mode=[byte|bs|bin] Compare mode\n"
          "\tdiff_max_count=[1-%d] Record the maximum number of different positions\n"
          "\tsync_mode=[auto] Synchronize file data\n"
          "\tstatus=noxfer  Suppress rate output\n"
          "\tstatus=none    Suppress all output\n"
          "\tstatus=md5     output MD5 value of copy data\n"
          "\tproxy=[name] zq_proxy.ini proxy_name\n"
          "\tproxy_url=[http|sock4|sock5] set proxy url\n"
          "\tlevel=LEVEL    set log level: [verb, dbg, info, warn, err]\n"
          "\n"
          "\n"
          "may be suffixed by b(512), kB(1000), k(1024), MB(1000000), M, GB, G, TB, T\n",
          DD_BS_COUNT_MAX, DD_DIFF_MAX_COUNT_MAX);
}

// Never returns. Callers may treat a call as the end of argument handling, with no code after it
// running.
void dd_usage_exit() {
  // Uses standard error, so the usage does not mix into data a run may be writing to standard
  // output.
  dd_usage_print(stderr);
  // Status 1 marks the run as failed. Because exit is used rather than a return, atexit handlers
  // and static destructors still run, and stdio buffers are flushed first.
  exit(1);
}
