// The logger's settings as text.
#include "liblog/log2.h"
#include "liblog/log2_ctx.h"
#include "libpal/string/str_buf.h"
#include "libpal/string/str_quote.h"
#include "libpal/string/str_url.h"

char* log2_dump_info(log2_ctx* lg) {
  log2_info info{};
  if (log2_get_info(lg, &info) < 0) return nullptr;
  str_buf* b = str_buf_new();
  if (!b) return nullptr;
  // Target URLs may carry credentials: they are shown without them.
  char hidden[URL_BUF_SIZE];
  char quoted[URL_BUF_SIZE + 8];
  // Both buffers are reused by every call, so each result must be consumed by its str_buf_printf
  // before the next quote call; a URL is stripped of its key into hidden, then single-quoted, and
  // a URL with no text skips the stripping.
  auto quote = [&](const char* text, bool url) {
    if (url && text[0]) text = url_safe_hide_key(text, hidden);
    return str_quote_arg_sq(text, quoted, sizeof quoted);
  };
  // The && chain stops at the first failed append; the buffer is then freed and null returned,
  // otherwise its text is detached for the caller to os_free.
  bool ok = str_buf_printf(b, "log_level=%s\n", log_level_to_name(info.level)) >= 0;
  ok = ok && str_buf_printf(b, "log_shell_enale_out=%d\n", info.console_on) >= 0;
  ok = ok && str_buf_printf(b, "log_file_enale_out=%d\n", info.file_on) >= 0;
  ok = ok && str_buf_printf(b, "log_file_name=%s\n", quote(info.file_path, false)) >= 0;
  ok = ok && str_buf_printf(b, "log_file_max_size=%d\n", info.file_max_size) >= 0;
  ok = ok && str_buf_printf(b, "log_syslog_enale_out=%d\n", info.syslog_on) >= 0;
  ok = ok && str_buf_printf(b, "log_syslog_url=%s\n", quote(info.syslog_url, true)) >= 0;
  ok = ok && str_buf_printf(b, "log_bsvlog_url=%s\n", quote(info.bsv_url, true)) >= 0;
  if (!ok) {
    str_buf_free(b);
    return nullptr;
  }
  return str_buf_detach(b);
}
