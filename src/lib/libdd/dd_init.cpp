// Opening the devices of a run: the first open works out offsets, counts and
// the bytes the run must move; a reopen after a failure only makes the
// devices usable again and keeps every offset and counter.
#define LOG_TAG "dd_a"
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "libblock/bd.h"
#include "libblock/bd_caps.h"
#include "libdd/dd_ctx.h"
#include "libdd/dd_parts.h"
#include "libdd/dd_util.h"
#include "liblog/log2.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_console.h"
#include "libpal/os/os_file.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_num.h"
#include "libpal/string/str_url.h"
#include "libpal/tframe/app_frame.h"

namespace {


bool is_diff(int mode) { return mode == DD_MODE_DIFF_HASH || mode == DD_MODE_DIFF_BIN; }

bd_dev* open_dev(const char* name, uint32_t flags, int32_t* abort, errp_rec* err) {
  return bd_open2s(name, flags, abort, err);
}

// The keys the run adds to the output's name: one that does not fit is
// refused with its line, never dropped (the image would go without its
// size or its maker).
int add_out_key(dd_ctx* ctx, const char* key, const char* value) {
  return dd_name_set_key(ctx->out_name, sizeof(ctx->out_name), "of", key, value);
}

int open_failed(const char* show, const errp_rec* err) {
  DD_ERR_LINE("open [%s] error: %s\n", show, errp_str(err));
  dd_err_own_lines(err);
  LOG_DBG("ioerr=%d\n", err->verrno);
  return dd_open_errno(err->verrno);
}

// Read, an unfinished image gives the data it holds, which is less than
// its source: the user learns it before the run, and the run does not end 0.
void unfinished_line(const char* show, int64_t size) {
  DD_ERR_LINE("warning: [%s] is an unfinished image: its writer stopped before finishing it; the %lld bytes it "
              "holds are read (conv=resume onto it from its source finishes it)\n",
              show, static_cast<long long>(size));
}

int get_info(dd_ctx* ctx, bd_dev* dev, const char* show, bd_dev_info* info) {
  if (bd_ioctl(dev, GET_DEV_INFO, info, sizeof(*info)) >= 0) return 0;
  return dd_setup_failed(ctx, "bd_info", show, dev);
}

int dd_open_in(dd_ctx* ctx) {
  if (!ctx->has_input) {
    ctx->in_size_type = BLOCK_SIZE_UNLIMITED;
    return 0;
  }
  uint32_t f = ctx->flags.load();
  uint32_t flags = OS_FILE_RDONLY | BD_OPEN_MARK;
  if (f & DD_IFLAG_DIRECT) flags |= OS_FILE_DIRECT;
  if (f & DD_FLAG_INPUT_IMAGE) flags |= BD_OPEN_PROBE;
  if (f & DD_IFLAG_VSS) flags |= OS_FILE_VSS;
  // The open may nest devices deep: its error record stays off the stack.
  const auto err = std::make_unique<errp_rec>();
  ctx->in_dev = open_dev(ctx->in_name, flags, &ctx->in_abort, err.get());
  // An open that waited for a stream's other end gives up on a stop; that is no error.
  if (ctx->in_dev == nullptr)
    return dd_stop_requested(ctx) ? DD_ERR_STOP : open_failed(ctx->in_show, err.get());
  if (ctx->mode == DD_MODE_HASH && bd_hash_init(ctx->in_dev, &ctx->hash->param) < 0)
    return dd_setup_failed(ctx, "bd_hash_init", ctx->in_show, ctx->in_dev);
  if (ctx->mode == DD_MODE_BCOUNT && bd_count_init(ctx->in_dev, &ctx->bcount->param) < 0)
    return dd_setup_failed(ctx, "bd_count_init", ctx->in_show, ctx->in_dev);
  return 0;
}

// A volume window is part of a larger device: it is never cut or grown as a
// whole.
bool names_window(const char* name) { return bd_window_key(name) != nullptr; }

// Where the run's writes end on the output, for the writers that lay an
// image out for its size when they create it (see planned_out_end below).
int64_t planned_out_end(const dd_ctx* ctx);

uint32_t out_flags(dd_ctx* ctx) {
  if (ctx->flags.load() & DD_CONV_RESUME) ctx->flags |= DD_CONV_NOTRUNC;
  uint32_t f = ctx->flags.load();
  uint32_t flags;
  if (is_diff(ctx->mode)) {
    flags = OS_FILE_RDONLY;
    ctx->flags |= DD_CONV_NOTRUNC;
  } else if (ctx->mode == DD_MODE_CLEAR || ctx->mode == DD_MODE_SYNC) {
    flags = OS_FILE_RDWR;
    ctx->flags |= DD_CONV_NOTRUNC;
  } else {
    flags = OS_FILE_RDWR | OS_FILE_CREATE;
    if (dd_out_truncates(ctx)) flags |= OS_FILE_TRUNC;
  }
  if ((f & DD_OFLAG_DIRECT) && !is_diff(ctx->mode)) flags |= OS_FILE_DIRECT;
  if (f & DD_FLAG_OUTPUT_IMAGE) flags |= BD_OPEN_PROBE;
  return flags;
}

int dd_open_out(dd_ctx* ctx) {
  if (!ctx->has_output) return 0;
  ctx->out_window = names_window(ctx->out_name);
  ctx->out_open_flags = out_flags(ctx);
  if (ctx->mode == DD_MODE_COPY) {
    // The block layer's own key (no server receives it): the output's
    // sector size where the device has none of its own. 512 is what the
    // layer takes without it.
    if (ctx->in_sector_size == 512)
      url_del_query(ctx->out_name, "sector_size");
    else if (add_out_key(ctx, "sector_size", std::to_string(ctx->in_sector_size).c_str()) != 0)
      return DD_ERR_FAIL;
    // Image writers record where their data came from. Only they are told:
    // any other driver would pass the keys on (a URL's to its server).
    const bd_drv* drv = bd_get_open_drv(ctx->out_name, ctx->out_open_flags);
    const int64_t end = planned_out_end(ctx);
    // An input that tells its size and says 0: nothing can be laid out.
    if (bd_drv_can(drv, BD_CAP_SIZED_LAYOUT) && ctx->in_size_type != BLOCK_SIZE_UNLIMITED && ctx->in_size == 0) {
      dd_zero_input_line(ctx);
      return DD_ERR_FAIL;
    }
    if (bd_drv_can(drv, BD_CAP_SOURCE_KEYS)) {
      char ver[256];
      snprintf(ver, sizeof(ver), "%s %s", g_app.app_name ? g_app.app_name : "zqdd",
               g_app.app_ver ? g_app.app_ver : "");
      if (add_out_key(ctx, "fsize", std::to_string(std::max<int64_t>(0, end)).c_str()) != 0 ||
          add_out_key(ctx, "acquiry_soft_ver", ver) != 0)
        return DD_ERR_FAIL;
    }
    // An output of whole sectors refuses the last write of an input that
    // ends inside one: known now, it is said before the output is created
    // or emptied, not after the rest was written.
    const char* kind = dd_out_sector_kind(ctx, drv);
    if (kind && end > 0 && end % 512 != 0) {
      DD_ERR_LINE("error: the copy would end the %s output [%s] at byte %lld, inside a 512-byte sector, and it "
                  "takes whole sectors only: pad the last block with conv=sync, or copy whole sectors with count\n",
                  kind, ctx->out_show, static_cast<long long>(end));
      return DD_ERR_FAIL;
    }
  }
  const auto err = std::make_unique<errp_rec>();
  ctx->out_dev = open_dev(ctx->out_name, ctx->out_open_flags, &ctx->out_abort, err.get());
  // A copy tries once more, but never with the truncate flag under conv=resume:
  // a resume must not empty what it was asked to finish. An open refused
  // for what a second try meets again (a name, a permission, an image's
  // writer turning the place down after trying its own ways round) is not
  // tried again: the second try would only repeat the first's work.
  if (ctx->out_dev == nullptr && dd_stop_requested(ctx)) return DD_ERR_STOP;
  if (ctx->out_dev == nullptr && ctx->mode == DD_MODE_COPY && !(ctx->flags.load() & DD_CONV_RESUME) &&
      dd_open_errno(err->verrno) != DD_ERR_FAIL && err->verrno != VERR_ACCESS_DENIED) {
    *err = errp_rec{};
    ctx->out_dev = open_dev(ctx->out_name, ctx->out_open_flags, &ctx->out_abort, err.get());
  }
  if (ctx->out_dev == nullptr) {
    if (dd_stop_requested(ctx)) return DD_ERR_STOP;
    open_failed(ctx->out_show, err.get());
    return DD_ERR_FAIL;
  }
  bd_dev_info info{};
  if (int r = get_info(ctx, ctx->out_dev, ctx->out_show, &info); r != 0) return r;
  ctx->out_size_type = ctx->out_window ? BLOCK_SIZE_FIXED : info.size_type;
  ctx->out_sector_size = info.sector_size;
  ctx->out_size = info.size;
  ctx->out_no_reopen = (info.cls & BD_CLASS_NO_REOPEN) != 0;
  ctx->out_no_seek = (info.cls & BD_CLASS_NO_SEEK) != 0;
  ctx->out_unfinished = (info.cls & BD_CLASS_UNFINISHED) != 0;
  if (ctx->out_unfinished && is_diff(ctx->mode)) unfinished_line(ctx->out_show, info.size);
  if (ctx->mode == DD_MODE_CLEAR && ctx->clear != nullptr &&
      bd_pwritex_init(ctx->out_dev, ctx->clear->fill, ctx->clear->block_size) < 0)
    return dd_setup_failed(ctx, "bd_pwritex_init", ctx->out_show, ctx->out_dev);
  if (ctx->flags.load() & DD_CONV_RESUME) {
    ctx->skip = ctx->seek = -1;
    ctx->flags |= DD_IFLAG_SKIP_BYTES | DD_OFLAG_SEEK_BYTES;
  }
  if (ctx->seek == -1) ctx->seek = ctx->out_size;
  return 0;
}

int read_out_size(dd_ctx* ctx) {
  if (ctx->out_dev == nullptr) return 0;
  int64_t size = bd_size(ctx->out_dev);
  if (size < 0) return dd_setup_failed(ctx, "size", ctx->out_show, ctx->out_dev);
  ctx->out_size = size;
  return 0;
}

int init_in_info(dd_ctx* ctx) {
  bd_dev_info info{};
  if (int r = get_info(ctx, ctx->in_dev, ctx->in_show, &info); r != 0) return r;
  ctx->in_size = info.size;
  ctx->in_size_type = info.size_type;
  ctx->in_sector_size = info.sector_size;
  ctx->in_unfinished = (info.cls & BD_CLASS_UNFINISHED) != 0;
  if (ctx->in_unfinished) unfinished_line(ctx->in_show, info.size);
  // Files of /proc and /sys say they hold nothing and still give bytes: a
  // digest or a count of such an input reads it to its end, as a stream. An
  // input that is really empty ends at once, with the same result.
  if (ctx->in_size == 0 && (ctx->mode == DD_MODE_HASH || ctx->mode == DD_MODE_BCOUNT))
    ctx->in_size_type = BLOCK_SIZE_UNLIMITED;
  LOG_DBG("itype: %d [%s] sector_size=%d info=[%s]\n", info.size_type, info.size_type_name, info.sector_size,
          info.info);
  LOG_DBG("%s [%s] vol_offset=%lld %lld [%s]\n", ctx->in_show, info.info, static_cast<long long>(info.vol_start),
          static_cast<long long>(info.size), str_fmt_size_static(static_cast<uint64_t>(info.size), 0));
  if (ctx->flags.load() & DD_CONV_BAD_READ) {
    ctx->bad_piece_size = std::min<int64_t>(ctx->ibs, int64_t{ctx->in_sector_size} * ctx->bad_skip_sectors);
    if (ctx->ibs % ctx->in_sector_size != 0) {
      DD_ERR_LINE("ibs=%d ibs must be sector_size (%d) aligned\n", ctx->ibs, ctx->in_sector_size);
      return DD_ERR_FAIL;
    }
  }
  return 0;
}

// An input that says it holds nothing may still give bytes (files of /proc
// and /sys report 0): a copy reads it to its end like a stream.
bool in_size_known(const dd_ctx* ctx) {
  return ctx->has_input && ctx->in_size_type != BLOCK_SIZE_UNLIMITED &&
         (ctx->in_size > 0 || ctx->mode != DD_MODE_COPY);
}

// conv=resume: the copy goes on where the output ends.
int resume_offsets(dd_ctx* ctx) {
  if (ctx->skip != -1) return 0;
  ctx->skip = ctx->out_size;
  if (!in_size_known(ctx)) return 0;
  if (ctx->in_size != 0 && ctx->in_size == ctx->out_size) {
    // A writer killed after its last record left all the data and no finish:
    // the run copies nothing and finishes the image.
    if (ctx->out_unfinished) {
      os_color_write_line(stderr, 0, "warning: [%s] holds the whole input but is unfinished: finishing it\n",
                          ctx->out_show);
      return 0;
    }
    DD_ERR_LINE("error: conv=resume: the output [%s] holds the whole input (%lld bytes): no data to copy\n",
                ctx->out_show, static_cast<long long>(ctx->in_size));
    return DD_ERR_END;
  }
  if (ctx->out_size > ctx->in_size) {
    DD_ERR_LINE("error: conv=resume: the output [%s] (%lli bytes) is longer than the input (%lli bytes)\n",
                ctx->out_show, static_cast<long long>(ctx->out_size), static_cast<long long>(ctx->in_size));
    return DD_ERR_END;
  }
  // A packed image that cannot grow ends in its short last block: it is
  // complete as it stands, and no byte of the input can follow it.
  if (ctx->out_size < ctx->in_size && !ctx->out_window && ctx->out_size_type == BLOCK_SIZE_FIXED &&
      bd_is_packed_image(ctx->out_dev)) {
    DD_ERR_LINE(
        "error: conv=resume: [%s] holds %lli bytes, and the image is complete and sealed by its short last block: "
        "the %lli bytes left of the input cannot be appended\n",
        ctx->out_show, static_cast<long long>(ctx->out_size),
        static_cast<long long>(ctx->in_size - ctx->out_size));
    return DD_ERR_FAIL;
  }
  return 0;
}

// Blocks of bs bytes that hold r bytes; r may be near the largest size a
// device reports, where r + bs - 1 would overflow.
int64_t blocks_of(int64_t r, int64_t bs) { return r / bs + (r % bs != 0); }

// From the seek, the skip, the count (whole blocks under conv=sync) and the
// input's end; -1 when the input's size is unknown. A resumed copy
// continues an output that mirrors its input.
int64_t planned_out_end(const dd_ctx* ctx) {
  if (!in_size_known(ctx)) return -1;
  if (ctx->flags.load() & DD_CONV_RESUME) return ctx->in_size;
  int64_t in_off = 0, out_off = 0, end = 0;
  if (__builtin_mul_overflow(ctx->skip, dd_skip_unit(ctx), &in_off) ||
      __builtin_mul_overflow(ctx->seek, dd_seek_unit(ctx), &out_off))
    return -1;
  int64_t bytes = std::max<int64_t>(0, ctx->in_size - in_off);
  if (ctx->flags.load() & DD_CONV_SYNC) bytes = blocks_of(bytes, ctx->ibs) * ctx->ibs;
  int64_t most = 0;
  if ((ctx->flags.load() & DD_FLAG_COUNT) && !__builtin_mul_overflow(ctx->count, int64_t{ctx->ibs}, &most))
    bytes = std::min(bytes, most);
  return __builtin_add_overflow(out_off, bytes, &end) ? -1 : end;
}

// A stream cannot seek: the bytes before the skip point are read and dropped.
// 0, -1 (told), or DD_ERR_STOP when a stop ended the reading.
int skip_stream(dd_ctx* ctx) {
  constexpr uint32_t kChunk = 1 << 16;
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[kChunk]);
  if (!buf) return -1;
  for (int64_t at = 0; at < ctx->in_offset;) {
    const auto n = static_cast<uint32_t>(std::min<int64_t>(kChunk, ctx->in_offset - at));
    const ssize_t r = bd_pread(ctx->in_dev, buf.get(), n, at);
    if (r <= 0) {
      if (dd_stop_requested(ctx)) return DD_ERR_STOP;
      DD_ERR_LINE("error: skip=%lli: the input [%s] ended after %lli bytes, before offset %lli\n",
                  static_cast<long long>(ctx->skip), ctx->in_show, static_cast<long long>(at),
                  static_cast<long long>(ctx->in_offset));
      return -1;
    }
    at += r;
  }
  return 0;
}

int set_offsets(dd_ctx* ctx) {
  uint32_t f = ctx->flags.load();
  // Written where it stands, such an output would take the data at its
  // start: refused, as dd refuses it, before anything is written.
  if (ctx->out_dev != nullptr && ctx->seek != 0 && ctx->out_no_seek) {
    DD_ERR_LINE("error: seek=%lli: the output [%s] cannot seek: %s (a pipe or a terminal is written where it "
                "stands)\n",
                static_cast<long long>(ctx->seek), ctx->out_show, strerror(ESPIPE));
    return DD_ERR_FAIL;
  }
  if (ctx->out_dev != nullptr && ctx->seek != 0 && !(f & DD_CONV_NOTRUNC) && !ctx->out_window &&
      ctx->out_size_type == BLOCK_SIZE_EXTENSIBLE) {
    if (bd_truncate(ctx->out_dev, ctx->seek * dd_seek_unit(ctx)) < 0) {
      if (dd_stop_requested(ctx)) return DD_ERR_STOP;
      DD_ERR_LINE("error: seek=%lli: the output [%s] cannot be truncated to %lli bytes: %s\n",
                  static_cast<long long>(ctx->seek), ctx->out_show,
                  static_cast<long long>(ctx->seek * dd_seek_unit(ctx)), bd_get_last_error(ctx->out_dev));
      return DD_ERR_FAIL;
    }
  }
  if (ctx->skip != 0 && ctx->in_dev != nullptr) {
    ctx->in_offset = ctx->skip * dd_skip_unit(ctx);
    LOG_VERB("ctx->skip: %lli offset=%lli blocksz=%d\n", static_cast<long long>(ctx->skip),
             static_cast<long long>(ctx->in_offset), ctx->ibs);
  }
  if (ctx->seek != 0 && ctx->out_dev != nullptr) {
    ctx->out_offset = ctx->seek * dd_seek_unit(ctx);
    LOG_VERB("ctx->seek: %lli offset=%lli blocksz=%d\n", static_cast<long long>(ctx->seek),
             static_cast<long long>(ctx->out_offset), ctx->obs);
  }
  if (!in_size_known(ctx) && ctx->in_offset > 0) {
    if (int r = skip_stream(ctx); r != 0) return r == DD_ERR_STOP ? r : DD_ERR_END;
  }
  // A start at or past the end of an input of known size has nothing to read
  // (a resume that only finishes an unfinished output starts at its end).
  const bool finish_only =
      (ctx->flags.load() & DD_CONV_RESUME) && ctx->out_unfinished && ctx->in_offset == ctx->in_size;
  if (in_size_known(ctx) && ctx->in_offset > 0 && ctx->in_offset >= ctx->in_size && !finish_only) {
    DD_ERR_LINE("error: skip=%lli: offset %lli is at or past the end of the input [%s] (%lli bytes)\n",
                static_cast<long long>(ctx->skip), static_cast<long long>(ctx->in_offset), ctx->in_show,
                static_cast<long long>(ctx->in_size));
    return DD_ERR_END;
  }
  ctx->pending_in_offset = ctx->in_offset;
  return 0;
}

void print_type_line(const char* word, bd_dev* dev, int64_t size, int64_t offset, int32_t sector_size) {
  bd_dev_info info{};
  if (bd_ioctl(dev, GET_DEV_INFO, &info, sizeof(info)) < 0) return;
  // The driver's text comes from outside (a disk's model, a server's answer).
  os_color_write_line(stderr, 0, "%s type=[%s] size: %lli (%s) offset: %lli sector_size: %d [%s]\n", word,
                      info.dev_type, static_cast<long long>(size),
                      str_fmt_size_static(static_cast<uint64_t>(size), 0), static_cast<long long>(offset),
                      sector_size, info.info);
}

void print_types(dd_ctx* ctx) {
  if (ctx->flags.load() & DD_STATUS_NONE) return;
  if (ctx->in_dev != nullptr)
    print_type_line("in", ctx->in_dev, ctx->in_size, ctx->in_offset, ctx->in_sector_size);
  if (ctx->out_dev != nullptr)
    print_type_line("out", ctx->out_dev, ctx->out_size, ctx->out_offset, ctx->out_sector_size);
}

// How many input blocks the run does and how many bytes it must move.
int set_counts(dd_ctx* ctx) {
  int64_t remaining = -1;
  const bool out_fixed = ctx->out_dev != nullptr && ctx->out_size_type == BLOCK_SIZE_FIXED;
  const int64_t room = out_fixed ? std::max<int64_t>(0, ctx->out_size - ctx->out_offset) : -1;
  // In the user's blocks, also when packed steps move an image's own.
  const int64_t bs = ctx->rec_ibs;
  const bool counted = (ctx->flags.load() & DD_FLAG_COUNT) != 0;
  ctx->in_limit = -1;
  ctx->in_limit_full = 0;
  if (in_size_known(ctx)) {
    remaining = std::max<int64_t>(0, ctx->in_size - ctx->in_offset);
    ctx->in_limit = ctx->in_size;
  } else if (ctx->mode == DD_MODE_CLEAR) {
    if (ctx->out_size_type != BLOCK_SIZE_UNLIMITED) remaining = std::max<int64_t>(0, ctx->out_size - ctx->out_offset);
  } else {
    // A stream: read by records, as dd reads it, and whole wherever it
    // ends. Into a fixed device it is read no further than fits, unless a
    // count ends within the device; there the run looks whether the stream
    // had more.
    if (!counted) ctx->count = -1;
    ctx->need_bytes = -1;
    if (ctx->mode == DD_MODE_COPY && room >= 0 && !(counted && ctx->count <= room / bs)) {
      ctx->in_limit = room > INT64_MAX - ctx->in_offset ? INT64_MAX : ctx->in_offset + room;
      ctx->in_limit_full = 1;
    }
    return 0;
  }
  int64_t n = remaining >= 0 ? blocks_of(remaining, bs) : -1;
  if (counted) {
    if (n >= 0) {
      ctx->count = std::min(ctx->count, n);
      ctx->need_bytes = ctx->count > remaining / bs ? remaining : std::min(ctx->count * bs, remaining);
      // Known sizes end by offset, so that a rewound pass reads exactly what is left.
      if (ctx->in_limit >= 0) ctx->in_limit = std::min(ctx->in_limit, ctx->in_offset + ctx->need_bytes);
    } else {
      ctx->need_bytes = -1;
    }
  } else {
    ctx->count = n;
    ctx->need_bytes = in_size_known(ctx) || ctx->mode == DD_MODE_CLEAR ? remaining : -1;
  }
  // A copy onto a fixed-size device that cannot take all of it would end short.
  if (ctx->mode == DD_MODE_COPY && room >= 0 && in_size_known(ctx) && ctx->need_bytes > room) {
    DD_ERR_LINE(
        "error: the %lli bytes to copy do not fit the output [%s]: it holds %lli bytes from offset %lli\n",
        static_cast<long long>(ctx->need_bytes.load()), ctx->out_show, static_cast<long long>(room),
        static_cast<long long>(ctx->out_offset));
    return DD_ERR_FAIL;
  }
  if ((ctx->flags.load() & DD_CONV_RESUME) && in_size_known(ctx)) {
    ctx->off_count = blocks_of(ctx->out_size, bs);
    if (ctx->count != -1 && __builtin_add_overflow(ctx->count, ctx->off_count, &ctx->all_count))
      ctx->all_count = INT64_MAX;
    LOG_VERB("all_count=%lli off_count=%lli\n", static_cast<long long>(ctx->all_count),
             static_cast<long long>(ctx->off_count));
  }
  return 0;
}

// Diff and sync walk both devices up to the input's size; a stream has none,
// so a diff would compare nothing and a sync would cut the output at 0.
int refuse_stream_pair(const dd_ctx* ctx) {
  if (!(is_diff(ctx->mode) || ctx->mode == DD_MODE_SYNC) || ctx->in_size_type != BLOCK_SIZE_UNLIMITED) return 0;
  DD_ERR_LINE("error: the input [%s] is a stream of unknown size; diff and sync need one of known size\n",
              ctx->in_show);
  return DD_ERR_FAIL;
}

int first_open(dd_ctx* ctx) {
  // A run stopped before its devices are opened leaves them untouched: the
  // output is neither created nor emptied.
  if (dd_stop_requested(ctx)) return DD_ERR_STOP;
  int r = dd_open_in(ctx);
  if (r != 0) return r;
  if (ctx->in_dev != nullptr && (r = init_in_info(ctx)) != 0) return r;
  if (dd_crypt_check(ctx) != 0 || dd_crypt_check_input(ctx) != 0) return DD_ERR_FAIL;
  if ((r = refuse_stream_pair(ctx)) != 0) return r;
  if (dd_stop_requested(ctx)) return DD_ERR_STOP;
  if ((r = dd_open_out(ctx)) != 0) return r;
  if ((r = resume_offsets(ctx)) != 0) return r;
  if ((r = set_offsets(ctx)) != 0) return r;
  if (ctx->mode == DD_MODE_COPY && (r = dd_pack_mode(ctx, 1)) != 0) return r;
  if ((r = read_out_size(ctx)) != 0) return r;
  if ((ctx->mode == DD_MODE_DIFF_HASH || ctx->mode == DD_MODE_SYNC) && (r = dd_diff_open(ctx)) != 0) return r;
  print_types(ctx);
  if (is_diff(ctx->mode) && ctx->in_size != ctx->out_size) {
    dd_diff_sizes_differ(ctx);
    ctx->in_size = ctx->out_size = std::min(ctx->in_size, ctx->out_size);
  }
  if ((r = set_counts(ctx)) != 0) return r;
  if (ctx->retry_count_limit == 0) ctx->retry_count_limit = 1;
  ctx->opened = 1;
  return 0;
}

int dd_reopen_in_out(dd_ctx* ctx) {
  if (ctx->in_dev != nullptr) LOG_DBG("i_offset=%lli\n", static_cast<long long>(ctx->in_offset));
  if (!ctx->has_output) return 0;
  ctx->out_open_flags &= ~OS_FILE_TRUNC;
  const auto err = std::make_unique<errp_rec>();
  ctx->out_dev = open_dev(ctx->out_name, ctx->out_open_flags, &ctx->out_abort, err.get());
  if (ctx->out_dev == nullptr) {
    if (dd_stop_requested(ctx)) return DD_ERR_STOP;
    open_failed(ctx->out_show, err.get());
    return DD_ERR_OPEN;
  }
  if (ctx->mode == DD_MODE_CLEAR && bd_pwritex_init(ctx->out_dev, ctx->clear->fill, ctx->clear->block_size) < 0)
    return dd_setup_failed(ctx, "bd_pwritex_init", ctx->out_show, ctx->out_dev);
  LOG_DBG("o_offset=%lli\n", static_cast<long long>(ctx->out_offset));
  return ctx->mode == DD_MODE_COPY ? dd_pack_mode(ctx, 0) : 0;
}

int reopen(dd_ctx* ctx) {
  int r = dd_open_in(ctx);
  if (r != 0) return r;
  if ((r = dd_reopen_in_out(ctx)) != 0) return r;
  if ((r = read_out_size(ctx)) != 0) return r;
  if (ctx->mode == DD_MODE_DIFF_HASH || ctx->mode == DD_MODE_SYNC) return dd_diff_open(ctx);
  return 0;
}

}  // namespace

void dd_zero_input_line(const dd_ctx* ctx) {
  DD_ERR_LINE("error: the input [%s] has a size of 0 bytes: the image [%s] is laid out for its disk's size before "
              "its first write, and a disk of 0 bytes makes no image that VMDK readers open\n",
              ctx->in_show, ctx->out_show);
}

int dd_name_set_key(char* name, size_t size, const char* word, const char* key, const char* value) {
  url_del_query(name, key);
  char* escaped = str_escape_url_args_dup(value);
  const size_t need = strlen(name) + 2 + strlen(key) + (escaped ? strlen(escaped) : 0);
  os_free(escaped);
  // A name as long as a name may be has no room left.
  if (!escaped || need >= size) {
    DD_ERR_LINE("error: %s: the name has no room for [%s], which the run adds: a name with its keys holds at most "
                "%zu characters\n",
                word, key, size - 1);
    return -1;
  }
  return url_set_query_str(name, key, value);
}

bool dd_out_truncates(const dd_ctx* ctx) {
  // A seek point keeps what lies before it: the output is cut there after
  // the open instead of being emptied by it.
  return ctx->mode == DD_MODE_COPY && !(ctx->flags.load() & (DD_CONV_NOTRUNC | DD_CONV_RESUME)) &&
         ctx->seek == 0 && !names_window(ctx->out_name);
}

int dd_setup_failed(dd_ctx* ctx, const char* what, const char* show, bd_dev* dev) {
  if (dd_stop_requested(ctx)) return DD_ERR_STOP;
  DD_ERR_LINE("%s [%s] error: %s\n", what, show, bd_get_last_error(dev));
  return DD_ERR_FAIL;
}

int dd_open_errno(int verrno) {
  // A name the system refuses as too long is refused again by every retry.
  return verrno == VERR_FILE_NOT_FOUND || verrno == VERR_PATH_NOT_FOUND || verrno == VERR_DISK_CHANGED ||
                 verrno == VERR_FILENAME_TOO_LONG
             ? DD_ERR_FAIL
             : DD_ERR_OPEN;
}

int dd_init(dd_ctx* ctx) { return ctx->opened ? reopen(ctx) : first_open(ctx); }
