// A small zqsd server for the transfer benchmark: the challenge login, the
// info text, the packer switch (packer "none" only), ping, and open, size,
// seek, read, write and close of files under a root directory.
//
// A request and its reply strictly take turns, so whatever the server
// spends on a request adds to the client's time. Its data path:
// - a read is one sendmsg of the reply head and the block. After a whole
//   block the session's worker thread reads the next one of the same length
//   while this reply goes out, and the next request takes it when it asks
//   for exactly that block and no write, truncation, open or close in any
//   session can have changed it since (read_ahead.h); any other read is one
//   pread at request time.
// - a write of more than 256 bytes whose data entry comes last and runs
//   to the frame's end (as the client sends it) is parsed from its first
//   256 bytes; its block then goes from the socket into the file through a
//   pipe (splice, pieces of up to 1 MiB) as it comes in, so that the
//   client's sending overlaps the server's writing and no copy passes
//   through the server's memory; the reply follows the last piece. A
//   connection lost in the middle may leave the first pieces written. Any
//   other write is received whole and parsed and written as one.
//
//   zqsd_fast_standin --root DIR [--port N] [--user NAME:PASSWORD]...
// binds 127.0.0.1 (port 0: any free port), prints "port N" and serves until
// its standard input closes. The default user is zq with password secret.
#include <fcntl.h>
#include <linux/openat2.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "libblobmsg/blobmsg.h"
#include "libpal/comm/verr.h"
#include "libpwd/libpwd.h"
#include "read_ahead.h"
#include "worker.h"
#include "write_head.h"

namespace {

constexpr unsigned char kProto = 2;  // the protocol byte that asks for the challenge login
constexpr const char* kWrongLogin = "Wrong user or password";
constexpr int kIoTimeoutSec = 30;  // a client silent this long in the middle of a frame is dropped

struct Server {
  int root = -1;
  libpwd_ctx* pwd = nullptr;
};

// A failed request: the error number the client is shown and its text.
struct Fail {
  int verrno;
  std::string text;
};

Fail sys_fail() { return {os_verr_get(errno), std::strerror(errno)}; }

bool send_all(int s, iovec* iov, int n) {
  for (;;) {
    while (n > 0 && iov->iov_len == 0) ++iov, --n;
    if (n == 0) return true;
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = static_cast<size_t>(n);
    ssize_t k = sendmsg(s, &m, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    while (n > 0 && static_cast<size_t>(k) >= iov->iov_len) k -= static_cast<ssize_t>(iov->iov_len), ++iov, --n;
    if (n > 0) iov->iov_base = static_cast<char*>(iov->iov_base) + k, iov->iov_len -= static_cast<size_t>(k);
  }
}

bool recv_all(int s, unsigned char* p, size_t n) {
  while (n > 0) {
    const ssize_t k = recv(s, p, n, 0);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k, n -= static_cast<size_t>(k);
  }
  return true;
}

class Session {
 public:
  Session(const Server& srv, int sock) : srv_(srv), s_(sock) {}
  ~Session() {
    worker_.stop();  // before the fds it may be reading close
    for (auto& [id, fd] : files_) close(fd);
    for (int p : pipe_)
      if (p >= 0) close(p);
    blob_buf_free(&reply_);
    explicit_bzero(key_, sizeof key_);
    close(s_);
  }
  void run() {
    while (read_head()) {
      // A large write's block is written as it comes in, so that the
      // client's sending and the server's writing overlap.
      if ((cmd_ == 13 || cmd_ == 30) && len_ > kWriteHeadPart) {
        if (!receive(kWriteHeadPart)) return;
        WriteHead h;
        if (split_write_head(buf_.data(), have_, len_, &h) && write_ready(h)) {
          if (!stream_write(h)) return;
          continue;
        }
      }
      if (!receive(len_)) return;
      if (cmd_ == 2) return;  // the client's goodbye has no reply
      if (!serve()) return;
    }
  }

 private:
  static constexpr uint32_t kWriteHeadPart = 256;  // holds a write's entries before its data
  static constexpr int kPipeSize = 1 << 20;        // a write's piece: what the pipe holds
  static constexpr size_t kPipeRead = 64 * 1024;   // what goes through the buffer when splice does not

  // A frame's head: false at the end of the connection or on a head that
  // leaves the stream out of step.
  bool read_head() {
    unsigned char head[8];
    if (!recv_all(s_, head, sizeof head) || head[0] != 'Z' || head[1] != 'Q') return false;
    const uint32_t raw = blob_get_be32(head + 4) & BLOB_ATTR_LEN_MASK;
    if (raw < 4) return false;
    len_ = (raw + 3) & ~3u;
    cmd_ = head[3];
    if (buf_.size() < 4) buf_.resize(4);
    std::memcpy(buf_.data(), head + 4, 4);
    have_ = 4;
    return true;
  }

  // The frame's message into the reused buffer up to its first n bytes.
  bool receive(uint32_t n) {
    if (buf_.size() < n) buf_.resize(n);
    if (n <= have_) return true;
    if (!recv_all(s_, buf_.data() + have_, n - have_)) return false;
    have_ = n;
    return true;
  }

  bool serve() {
    auto* msg = reinterpret_cast<blob_attr*>(buf_.data());
    if (blobmsg_parse(kRequestPolicy, F_COUNT, tb_, blob_data(msg), blob_len(msg)) != 0)
      return reply_fail({-2, "malformed request"});
    if (cmd_ == 29 || cmd_ == 12) return serve_read();
    ahead_.drop();  // no read ahead runs while a command may close or change a file
    start_reply();
    try {
      dispatch();
    } catch (const Fail& f) {
      start_reply(f.verrno, f.text.c_str());
    }
    return send_reply();
  }

  // -- replies ----------------------------------------------------------
  void start_reply(int verrno = 0, const char* text = "") {
    blob_buf_init(&reply_, BLOB_MSG_ID);
    blobmsg_add_u32(&reply_, "errno", static_cast<uint32_t>(verrno));
    blobmsg_add_string(&reply_, "errno_str", text);
  }
  bool send_reply() {
    unsigned char head[4] = {'Z', 'Q', kProto, static_cast<unsigned char>(cmd_)};
    iovec iov[2] = {{head, 4}, {const_cast<void*>(blob_buf_msg(&reply_)), blob_buf_msg_len(&reply_)}};
    return send_all(s_, iov, 2);
  }
  bool reply_fail(const Fail& f) {
    start_reply(f.verrno, f.text.c_str());
    return send_reply();
  }

  // -- request entries ----------------------------------------------------
  int64_t num(int slot) const {
    const blob_attr* a = tb_[slot];
    if (!a) throw Fail{-2, std::string("missing ") + kRequestPolicy[slot].name};
    switch (blobmsg_type(a)) {
      case BLOBMSG_TYPE_INT64: return static_cast<int64_t>(blobmsg_get_u64(a));
      case BLOBMSG_TYPE_INT32: return static_cast<int32_t>(blobmsg_get_u32(a));
      case BLOBMSG_TYPE_INT16: return blobmsg_get_u16(a);
      case BLOBMSG_TYPE_INT8: return blobmsg_get_u8(a);
      default: throw Fail{-2, std::string("not a number: ") + kRequestPolicy[slot].name};
    }
  }
  const char* text(int slot) const {
    if (!tb_[slot]) throw Fail{-2, std::string("missing ") + kRequestPolicy[slot].name};
    return blobmsg_get_string(tb_[slot]);
  }
  int file() const {
    const auto it = files_.find(num(F_FD));
    if (it == files_.end()) throw Fail{-2, "invalid fd"};
    return it->second;
  }

  // -- commands -------------------------------------------------------------
  void dispatch() {
    switch (cmd_) {
      case 1: throw Fail{1, kWrongLogin};  // the plain login and the probe: this server wants the challenge
      case 90: return challenge();
      case 91: return check_key();
    }
    if (!logged_in_) throw Fail{-38, "not logged in"};
    switch (cmd_) {
      case 4: return info();
      case 10: {
        const ContentChange change;  // O_TRUNC, and an fd number that may be a former one's
        return open_file();
      }
      case 11: {
        const ContentChange change;
        return close_file();
      }
      case 13: case 30: {
        const ContentChange change;
        return write_block();
      }
      case 14:
        if (fsync(file()) != 0) throw sys_fail();
        return;
      case 15: return seek();
      case 16: {
        const ContentChange change;
        if (ftruncate(file(), num(F_LEN)) != 0) throw sys_fail();
        return;
      }
      case 19: return dev_info();
      case 20: return file_ctl();
    }
    throw Fail{-37, "unsupported cmd=" + std::to_string(cmd_)};
  }

  void challenge() {
    char err[128];
    explicit_bzero(key_, sizeof key_);
    user_ = text(F_USER);
    if (libpwd_user_key(srv_.pwd, "127.0.0.1", user_.c_str(), cert_, sizeof cert_, key_, sizeof key_, err,
                        sizeof err) != 0)
      throw Fail{1, kWrongLogin};
    blobmsg_add_u32(&reply_, "ver", 1);
    blobmsg_add_string(&reply_, "cert", cert_);
  }

  void check_key() {
    char err[128];
    const bool asked = key_[0] != '\0';
    const bool ok = asked && libpwd_check_key(srv_.pwd, "127.0.0.1", user_.c_str(), text(F_LKEY), key_, err,
                                              sizeof err) == 0;
    explicit_bzero(key_, sizeof key_);  // one answer per challenge
    if (!ok) throw Fail{1, kWrongLogin};
    logged_in_ = true;
  }

  void info() {
    blobmsg_add_string(&reply_, "info",
                       "ver=[1.8.5]\nplat=[linux]\narch=[x86_64]\nbit=[64]\norder=[little]\nis_root=[0]\n"
                       "log_file=[/var/log/zqsd/zqsd.log]\n");
  }

  // Only what lies beneath the root: no "..", no absolute link, no link
  // that leads out of it.
  void open_file() {
    const int64_t mode = num(F_MODE);
    int flags = (mode & 0x1) ? O_RDONLY : (mode & 0x2) ? O_WRONLY : (mode & 0x4) ? O_RDWR : O_RDONLY;
    flags |= ((mode & 0x8) ? O_CREAT : 0) | ((mode & 0x10) ? O_APPEND : 0) | ((mode & 0x20) ? O_TRUNC : 0);
    const char* path = text(F_PATH);
    while (*path == '/') ++path;
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & O_CREAT) ? 0644 : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const long fd = syscall(SYS_openat2, srv_.root, *path ? path : ".", &how, sizeof how);
    if (fd < 0) throw errno == EXDEV ? Fail{-38, "path outside the served root"} : sys_fail();
    const int64_t id = next_id_++;
    files_[id] = static_cast<int>(fd);
    blobmsg_add_u64(&reply_, "fd", static_cast<uint64_t>(id));
  }

  void close_file() {
    const int fd = file();
    files_.erase(num(F_FD));
    close(fd);
  }

  void seek() {
    const off_t at = lseek(file(), num(F_OFFSET), static_cast<int>(num(F_MODE)));
    if (at < 0) throw sys_fail();
    blobmsg_add_u64(&reply_, "offset", static_cast<uint64_t>(at));
  }

  void dev_info() {
    const int fd = file();
    struct stat st {};
    if (fstat(fd, &st) != 0) throw sys_fail();
    const off_t pos = lseek(fd, 0, SEEK_CUR);
    const off_t size = lseek(fd, 0, SEEK_END);
    lseek(fd, pos, SEEK_SET);
    // The class of the file layer: 5 a block device, 2 any other file.
    blobmsg_add_u32(&reply_, "type", S_ISBLK(st.st_mode) ? 5 : 2);
    blobmsg_add_u64(&reply_, "len", static_cast<uint64_t>(size));
    blobmsg_add_u64(&reply_, "offset", static_cast<uint64_t>(pos));
    blobmsg_add_u32(&reply_, "sector_bytes", 512);
    blobmsg_add_string(&reply_, "info", "stand-in file");
  }

  void file_ctl() {
    const int64_t code = num(F_CMD);
    if (code == 10002 || code == 10100 || code == 10105) return;  // ping and time-outs
    if (code != 10001) throw Fail{-37, "unsupported cmd=" + std::to_string(code)};
    const blob_attr* d = tb_[F_DATA];
    const std::string name = d ? std::string(reinterpret_cast<const char*>(blobmsg_data(d)),
                                             strnlen(reinterpret_cast<const char*>(blobmsg_data(d)),
                                                     blobmsg_data_len(d)))
                               : std::string();
    if (name != "none") throw Fail{-37, "unsupported packer [" + name + "]"};
  }

  void write_block() {
    const int fd = file();
    const int64_t n = num(F_LEN);
    const blob_attr* d = tb_[F_DATA];
    if (!d || n < 0 || blobmsg_data_len(d) != n)
      throw Fail{-2, "data of " + std::to_string(d ? blobmsg_data_len(d) : 0) + " bytes for len=" +
                         std::to_string(n)};
    const int64_t at = cmd_ == 30 ? num(F_OFFSET) : -1;
    const int64_t done = write_out(fd, blobmsg_data(d), n, at);
    if (done == 0 && n > 0) throw sys_fail();
    blobmsg_add_u32(&reply_, "len", static_cast<uint32_t>(done));
  }

  // Writes n bytes at `at` (-1: at the file position): the count written,
  // short at the first failure, errno then telling why.
  static int64_t write_out(int fd, const unsigned char* p, int64_t n, int64_t at) {
    int64_t done = 0;
    while (done < n) {
      const ssize_t k = at >= 0 ? pwrite(fd, p + done, static_cast<size_t>(n - done), at + done)
                                : write(fd, p + done, static_cast<size_t>(n - done));
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) break;
      done += k;
    }
    return done;
  }

  // A write taken piece by piece needs entries that the whole-frame path
  // would accept as they are; any other goes that path, which answers it.
  bool write_ready(const WriteHead& h) {
    if (!logged_in_ || have_ > h.value_at + h.value_len ||
        blobmsg_parse(kRequestPolicy, F_COUNT, tb_, buf_.data() + 4, h.data_at - 4) != 0 || tb_[F_DATA])
      return false;
    if (pipe_[0] < 0) {
      if (pipe2(pipe_, O_CLOEXEC) != 0) return false;
      fcntl(pipe_[1], F_SETPIPE_SZ, kPipeSize);  // else the default size: smaller pieces
    }
    try {
      file();
      if (num(F_LEN) != h.value_len) return false;
      if (cmd_ == 30) num(F_OFFSET);
    } catch (const Fail&) {
      return false;
    }
    return true;
  }

  // The block goes from the socket through the session's pipe into the
  // file as it comes in: splice, no copy through the server's memory. What
  // the file does not take by splice (O_APPEND, some devices) is read out
  // of the pipe and written. After a failed write the rest is received and
  // dropped, and the reply tells what was written as the whole-frame path
  // does.
  bool stream_write(const WriteHead& h) {
    const int fd = file();
    const int64_t at = cmd_ == 30 ? num(F_OFFSET) : -1;
    ahead_.drop();
    int64_t done = 0;
    bool stopped = false, spliced = true;
    Fail err{0, ""};
    const auto put = [&](const unsigned char* p, size_t n) {
      if (stopped) return;
      const int64_t w = write_out(fd, p, static_cast<int64_t>(n), at < 0 ? -1 : at + done);
      done += w;
      if (w < static_cast<int64_t>(n)) {
        stopped = true;
        if (done == 0) err = sys_fail();
      }
    };
    {
      const ContentChange change;
      put(buf_.data() + h.value_at, have_ - h.value_at);  // the value's first bytes came with the entries
      if (buf_.size() < kPipeRead) buf_.resize(kPipeRead);
      size_t left = h.value_len - (have_ - h.value_at);
      while (left > 0) {
        ssize_t k = splice(s_, nullptr, pipe_[1], nullptr, left, SPLICE_F_MOVE);  // at most the pipe's size
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        left -= static_cast<size_t>(k);
        while (k > 0 && spliced && !stopped) {
          loff_t off = at + done;
          const ssize_t m =
              splice(pipe_[0], nullptr, fd, at < 0 ? nullptr : &off, static_cast<size_t>(k), SPLICE_F_MOVE);
          if (m < 0 && errno == EINTR) continue;
          if (m <= 0) spliced = false;
          else done += m, k -= m;
        }
        while (k > 0) {
          const ssize_t r = read(pipe_[0], buf_.data(), std::min(static_cast<size_t>(k), buf_.size()));
          if (r < 0 && errno == EINTR) continue;
          if (r <= 0) return false;
          put(buf_.data(), static_cast<size_t>(r));
          k -= r;
        }
      }
    }
    unsigned char pad[4];
    if (!recv_all(s_, pad, len_ - (h.value_at + h.value_len))) return false;
    if (stopped && done == 0) return reply_fail(err);
    start_reply();
    blobmsg_add_u32(&reply_, "len", static_cast<uint32_t>(done));
    return send_reply();
  }

  // A read's reply goes out as it lies: the entries before the data built
  // as any reply, the data entry's head behind them, the block straight
  // from the reused buffer.
  //
  // The block comes from the read ahead when it holds this very block;
  // after a whole block the next one of the same length is read ahead
  // while this reply goes out.
  bool serve_read() {
    int fd = -1;
    int64_t id = 0, n = 0, at = -1;
    try {
      if (!logged_in_) throw Fail{-38, "not logged in"};
      fd = file();
      id = num(F_FD);
      n = num(F_LEN);
      if (cmd_ == 29) at = num(F_OFFSET);
      if (n < 0 || n > (1 << 24) - 256) throw Fail{-2, "len=" + std::to_string(n)};
    } catch (const Fail& f) {
      ahead_.drop();
      return reply_fail(f);
    }
    // A read at the file position: where that is (-1 for a pipe: no read ahead).
    const off_t pos = cmd_ == 12 ? lseek(fd, 0, SEEK_CUR) : at;
    const auto len = static_cast<size_t>(n);
    ssize_t got;
    if (pos >= 0 && ahead_.take(id, pos, len, block_)) {
      got = n;
      if (cmd_ == 12 && lseek(fd, pos + n, SEEK_SET) < 0) return reply_fail(sys_fail());
    } else {
      if (block_.size() < len) block_.resize(len);
      do got = at >= 0 ? pread(fd, block_.data(), len, at) : read(fd, block_.data(), len);
      while (got < 0 && errno == EINTR);
      if (got < 0) return reply_fail(sys_fail());
    }
    if (pos >= 0 && got == n && n > 0) ahead_.start(id, fd, pos + n, len);
    start_reply();
    blobmsg_add_u32(&reply_, "len", static_cast<uint32_t>(got));
    blobmsg_add_u32(&reply_, "flags", 0);
    // data entry: head word, name length, "data", its NUL and one byte of padding
    unsigned char dhead[12] = {0, 0, 0, 0, 0, 4, 'd', 'a', 't', 'a', 0, 0};
    const uint32_t draw = 12 + static_cast<uint32_t>(got);
    blob_put_be32(dhead, BLOB_ATTR_EXTENDED | (BLOBMSG_TYPE_BINARY << BLOB_ATTR_ID_SHIFT) | draw);
    const uint32_t pad = ((draw + 3) & ~3u) - draw;
    auto* head = static_cast<unsigned char*>(const_cast<void*>(blob_buf_msg(&reply_)));
    const uint32_t lead = blob_buf_msg_len(&reply_);
    blob_put_be32(head, (BLOB_MSG_ID << BLOB_ATTR_ID_SHIFT) | (lead + draw + pad));
    unsigned char fhead[4] = {'Z', 'Q', kProto, static_cast<unsigned char>(cmd_)};
    static const unsigned char zeros[4] = {};
    iovec iov[5] = {{fhead, 4}, {head, lead}, {dhead, 12}, {block_.data(), static_cast<size_t>(got)},
                    {const_cast<unsigned char*>(zeros), pad}};
    return send_all(s_, iov, 5);
  }

  const Server& srv_;
  int s_;
  int cmd_ = 0;
  uint32_t len_ = 0;
  std::vector<unsigned char> buf_;    // the request being served
  std::vector<unsigned char> block_;  // a read's block
  blob_buf reply_{};
  blob_attr* tb_[F_COUNT] = {};
  bool logged_in_ = false;
  std::string user_;
  char cert_[LIBPWD_CERT_SIZE] = {};
  char key_[LIBPWD_KEY_SIZE] = {};  // the answer the last challenge expects
  std::map<int64_t, int> files_;
  uint32_t have_ = 0;  // bytes of the current frame's message in buf_
  Worker worker_;
  ReadAhead ahead_{worker_};
  int pipe_[2] = {-1, -1};  // a write's block on its way from the socket to the file
  int64_t next_id_ = 0x100000000 + 3;  // above 32 bits: the id must travel as int64
};

void serve_connection(const Server* srv, int sock) {
  const timeval tv{kIoTimeoutSec, 0};
  setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const int one = 1;
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  Session(*srv, sock).run();
}

int usage() {
  std::fprintf(stderr, "usage: zqsd_fast_standin --root DIR [--port N] [--user NAME:PASSWORD]...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const char* root = nullptr;
  int port = 0;
  std::vector<std::string> users;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    if (opt == "--root") root = argv[i + 1];
    else if (opt == "--port") port = std::atoi(argv[i + 1]);
    else if (opt == "--user") users.emplace_back(argv[i + 1]);
    else return usage();
  }
  if (!root || argc % 2 == 0 || port < 0 || port > 65535) return usage();
  if (users.empty()) users.emplace_back("zq:secret");

  Server srv;
  srv.root = open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  libpwd_conf conf{};
  srv.pwd = libpwd_init(&conf);
  if (srv.root < 0 || !srv.pwd) return std::perror(root), 1;
  for (const std::string& u : users) {
    const size_t colon = u.find(':');
    char err[128] = "";
    if (colon == std::string::npos ||
        libpwd_add_user(srv.pwd, u.substr(0, colon).c_str(), u.substr(colon + 1).c_str(), 0, err, sizeof err) != 0)
      return std::fprintf(stderr, "bad user [%s] %s\n", u.substr(0, colon).c_str(), err), 2;
  }

  const int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t al = sizeof a;
  if (ls < 0 || bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(ls, 16) != 0 ||
      getsockname(ls, reinterpret_cast<sockaddr*>(&a), &al) != 0)
    return std::perror("listen"), 1;
  std::printf("port %d\n", ntohs(a.sin_port));
  std::fflush(stdout);

  // Serves until standard input ends; connections still open end with the
  // process.
  pollfd p[2] = {{0, POLLIN, 0}, {ls, POLLIN, 0}};
  for (;;) {
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    if (p[0].revents) {
      char c[256];
      const ssize_t k = read(0, c, sizeof c);
      if (k <= 0) break;
    }
    if (p[1].revents & POLLIN) {
      const int c = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) std::thread(serve_connection, &srv, c).detach();
    }
  }
  // Sessions still running use the table: the process ends under them.
  std::_Exit(0);
}
