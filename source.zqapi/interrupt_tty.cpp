/*
 * Puts a pseudo-terminal between the process's standard streams and the real terminal, with a
 * service thread copying bytes between the two. Start opens the master and slave pair, keeps
 * copies of the real descriptors 0 to 2, sets the slave's line modes and then dup2s the slave over
 * descriptors 0 to 2. The relay thread polls the saved input and the master and sends bytes each
 * way through two buffers. Close stops the thread first, carries out output still in the master,
 * restores the saved descriptors, then closes the rest. The two atomics publish the slave and the
 * real input while the redirect is in place, for the key reader.
 */
#include "source.zqapi/interrupt_tty.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "source.zqapi/buffer.h"
#include "source.zqapi/exception.h"
#include "source.zqapi/puts.h"
#include "source/thread.h"

struct ts_zqapi_interrupt_tty {
  int master = -1;
  int slave = -1;
  int saved_in = -1;  // the real standard input, output and error
  int saved_out = -1;
  int saved_err = -1;
  // Guards restore so the dup2s back run at most once, whether start fails or close runs.
  bool redirected = false;
  // Cleared by relay when the saved input reaches its end or fails; from then on only the master
  // is polled.
  bool input_open = true;
  ts_zqapi_buffer *to_master = nullptr;  // typed keys on their way to the applet
  ts_zqapi_buffer *to_output = nullptr;  // the applet's output on its way out
  ts_corvex_service *service = nullptr;
};

namespace {

// The redirected terminal of the running interrupt tty (one per process).
std::atomic<int> g_inner_slave{-1};
// Both atomics are set only after the dup2s and cleared first in restore, so a reader never pairs
// a stale slave with standard input.
std::atomic<int> g_outer_input{-1};

// Bytes taken per read: one 32 KiB read per ready descriptor per poll round.
constexpr t_zqapi_size def_read_size = 32768;
// A queue is written out once it holds this many bytes, or on any poll that times out with nothing
// ready.
constexpr t_zqapi_size def_flush_at = 1024;

// Pops at most 4096 bytes at a time and writes each piece fully, until the queue is empty or a pop
// yields nothing.
void drain_queue(ts_zqapi_buffer *queue, int fd) {
  char chunk[4096];
  while (zqapi_get_buffer_size(queue) > 0) {
    const t_zqapi_ssize n = zqapi_pop_buffer_ex(queue, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    zqapi_write_all(fd, chunk, static_cast<t_zqapi_size>(n));
  }
}

// Reads what one descriptor has (at most one read) into a queue; false at
// its end.
bool take(int fd, ts_zqapi_buffer *queue) {
  // One buffer per thread, kept off the stack, because both the relay thread and the closing
  // thread call take.
  static thread_local char chunk[def_read_size];
  const ssize_t n = read(fd, chunk, sizeof chunk);
  if (n > 0) {
    zqapi_push_buffer(queue, chunk, static_cast<t_zqapi_size>(n));
    return true;
  }
  // An interrupted or would-block read still counts as open; end of file (0) or any other error
  // reports the end.
  return n < 0 && (errno == EINTR || errno == EAGAIN);
}

// Body of the service thread: runs until the service is asked to break or the master reports its
// end, then flushes both queues.
void relay(ts_corvex_service *service, void *argument) {
  auto *tty = static_cast<ts_zqapi_interrupt_tty *>(argument);
  corvex_ack_service(service);
  bool master_open = true;
  while (corvex_break_service(service) == 0 && master_open) {
    pollfd fds[2];
    nfds_t n = 0;
    int in_index = -1;
    // The saved input is polled only while open, so its slot shifts; in_index stays -1 when it is
    // left out.
    if (tty->input_open) {
      fds[n] = {tty->saved_in, POLLIN, 0};
      in_index = static_cast<int>(n++);
    }
    const int master_index = static_cast<int>(n);
    fds[n++] = {tty->master, POLLIN, 0};
    // A 10 ms timeout bounds how long a break request or a partly filled queue waits.
    const int ready = poll(fds, n, 10);
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0) {
      // Hang-up and error also trigger a read, so an ended descriptor is seen through take
      // returning false instead of being polled for ever.
      if (in_index >= 0 && (fds[in_index].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        tty->input_open = take(tty->saved_in, tty->to_master);
      }
      if ((fds[master_index].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        master_open = take(tty->master, tty->to_output);
      }
    }
    // Bytes are batched: a single typed key waits for the next idle poll (about 10 ms) unless 1024
    // bytes have queued first.
    if (ready == 0 || zqapi_get_buffer_size(tty->to_master) >= def_flush_at) drain_queue(tty->to_master, tty->master);
    if (ready == 0 || zqapi_get_buffer_size(tty->to_output) >= def_flush_at) {
      drain_queue(tty->to_output, tty->saved_out);
    }
  }
  // Whatever the last rounds queued is written before the thread ends.
  drain_queue(tty->to_master, tty->master);
  drain_queue(tty->to_output, tty->saved_out);
}

// Clears the published descriptors before the dup2s, so the key reader stops using the real
// terminal first; the saved copies stay open for close to release.
void restore(ts_zqapi_interrupt_tty *tty) {
  if (!tty->redirected) return;
  g_outer_input.store(-1);
  g_inner_slave.store(-1);
  dup2(tty->saved_err, STDERR_FILENO);
  dup2(tty->saved_out, STDOUT_FILENO);
  dup2(tty->saved_in, STDIN_FILENO);
  tty->redirected = false;
}

}  // namespace

// Only allocates the state and its two buffers; nothing is redirected until start.
ts_zqapi_interrupt_tty *zqapi_open_interrupt_tty() {
  auto *tty = new (std::nothrow) ts_zqapi_interrupt_tty;
  if (tty == nullptr) {
    ZQAPI_FAIL("s_tty != __zqapi_null__");
    return nullptr;
  }
  tty->to_master = zqapi_open_buffer();
  tty->to_output = zqapi_open_buffer();
  // A half-made object goes through close, which accepts null buffers and unopened descriptors.
  if (tty->to_master == nullptr || tty->to_output == nullptr) return zqapi_close_interrupt_tty(tty);
  return tty;
}

// Each failure returns 0 and leaves what it opened for close; only a failure to start the thread
// undoes the redirect here.
t_zqapi_int zqapi_start_interrupt_tty(ts_zqapi_interrupt_tty *tty) {
  if (!ZQAPI_CHECK(tty != nullptr, "s_tty != __zqapi_null__")) return 0;
  tty->master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty->master < 0) return 0;
  if (grantpt(tty->master) != 0) {
    ZQAPI_FAIL("can not grantpt");
    return 0;
  }
  if (unlockpt(tty->master) != 0) {
    ZQAPI_FAIL("can not unlockpt");
    return 0;
  }
  char name[128];
  if (ptsname_r(tty->master, name, sizeof name) != 0) {
    ZQAPI_FAIL("can not ptsname");
    return 0;
  }
  tty->slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty->slave < 0) return 0;
  // Copies go to descriptor 3 or higher, so they never land on 0 to 2, which the dup2s below
  // overwrite.
  tty->saved_in = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
  tty->saved_out = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  tty->saved_err = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (tty->saved_in < 0 || tty->saved_out < 0 || tty->saved_err < 0) return 0;

  termios modes{};
  if (tcgetattr(tty->slave, &modes) == 0) {
    // Non-canonical input with signal keys off: interrupt characters reach the applet as bytes,
    // one key at a time, echoed by the slave.
    modes.c_lflag &= ~static_cast<tcflag_t>(ICANON | ISIG);
    modes.c_lflag |= ECHO;
    modes.c_iflag |= ICRNL;
    // Carriage returns become newlines on input; flow control is off, so those control keys pass
    // through as data.
    modes.c_iflag &= ~static_cast<tcflag_t>(IXON);
    // Output processing turns newlines into CR LF and expands tabs to spaces before bytes reach
    // the master.
    modes.c_oflag |= OPOST | ONLCR | TAB3;
    tcsetattr(tty->slave, TCSANOW, &modes);
  }
  // Whatever the console buffered belongs to the old output.
  zqapi_puts(nullptr);
  // Buffered standard output and error are flushed before the dup2s so they reach the real
  // terminal, not the slave.
  std::fflush(stdout);
  std::fflush(stderr);
  dup2(tty->slave, STDIN_FILENO);
  dup2(tty->slave, STDOUT_FILENO);
  dup2(tty->slave, STDERR_FILENO);
  tty->redirected = true;
  // The slave cannot become the controlling terminal: that takes a new
  // session, which a process group leader (any job a shell starts) may not
  // make.  Key readers consult the real terminal instead.
  g_inner_slave.store(tty->slave);
  g_outer_input.store(tty->saved_in);

  // The relay starts last, once the redirect is in place; if it cannot start, the terminal is put
  // back at once.
  tty->service = corvex_open_service_ex("interrupt_tty", relay, tty);
  if (tty->service == nullptr) {
    restore(tty);
    return 0;
  }
  return 1;
}

// The order matters: flush, stop the relay so no other thread reads the master, carry out what is
// left, restore, then close descriptors.
ts_zqapi_interrupt_tty *zqapi_close_interrupt_tty(ts_zqapi_interrupt_tty *tty) {
  if (tty == nullptr) return nullptr;
  zqapi_puts(nullptr);
  std::fflush(stdout);
  std::fflush(stderr);
  if (tty->service != nullptr) tty->service = corvex_close_service(tty->service);
  // What the applet wrote last may still sit in the terminal: carry it out.
  if (tty->master >= 0 && tty->to_output != nullptr) {
    // Rounds are bounded and each poll has zero timeout, so a master that keeps producing cannot
    // hold close for ever.
    for (int rounds = 0; rounds < 4096; ++rounds) {
      pollfd p{tty->master, POLLIN, 0};
      if (poll(&p, 1, 0) <= 0 || (p.revents & POLLIN) == 0) break;
      if (!take(tty->master, tty->to_output)) break;
      drain_queue(tty->to_output, tty->saved_out);
    }
    drain_queue(tty->to_output, tty->saved_out);
  }
  restore(tty);
  for (int *fd : {&tty->slave, &tty->master, &tty->saved_in, &tty->saved_out, &tty->saved_err}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  zqapi_close_buffer(tty->to_master);
  zqapi_close_buffer(tty->to_output);
  delete tty;
  return nullptr;
}

// Answers only while standard input is still the same character device as the slave, compared by
// device number; if standard input was redirected elsewhere since, it is -1.
int zqapi_interrupt_tty_outer_input() {
  const int slave = g_inner_slave.load();
  const int outer = g_outer_input.load();
  if (slave < 0 || outer < 0) return -1;
  struct stat in {}, inner {};
  if (fstat(STDIN_FILENO, &in) != 0 || fstat(slave, &inner) != 0) return -1;
  return S_ISCHR(in.st_mode) && in.st_rdev == inner.st_rdev ? outer : -1;
}
