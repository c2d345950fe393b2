/* The writer thread of an attached output and its queue: pieces of whole records in order, each
 * with its stream; written without ever blocking in a write, waiting in poll instead, so that the
 * stop and a newer output can give a stalled one up. */
#include "record_writer.h"

#include <gio/gunixoutputstream.h>

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

/* At most this many pieces, and this many bytes, in one write: a backlog goes out in large writes. */
constexpr int kGatherPieces = 64;
constexpr gsize kGatherBytes = 1024 * 1024;

/* Its own copy of the records, of their exact size: the bound counts what the queue holds. */
struct Piece {
  GOutputStream *stream;
  char *data;
  gsize length;
  gsize done; /* written so far */
};

/* How a stream is written without waiting. */
enum class Kind {
  OTHER,        /* not a descriptor (a memory stream in tests): its own blocking write */
  REGULAR,      /* a regular file: a write never waits for a reader */
  SOCKET,       /* sendmsg with MSG_DONTWAIT, whatever the descriptor's flags */
  NON_BLOCKING, /* a pipe, FIFO or terminal opened O_NONBLOCK */
  BLOCKING,     /* anything else: at most PIPE_BUF bytes once poll says it takes them */
};

struct Target {
  GOutputStream *stream = nullptr;
  Kind kind = Kind::OTHER;
  int fd = -1;
};

Target target_of (GOutputStream *stream)
{
  Target target;
  target.stream = stream;
  if (!G_IS_UNIX_OUTPUT_STREAM (stream))
    return target;
  target.fd = g_unix_output_stream_get_fd (G_UNIX_OUTPUT_STREAM (stream));
  struct stat status;
  const bool known = fstat (target.fd, &status) == 0;
  if (known && S_ISREG (status.st_mode))
    target.kind = Kind::REGULAR;
  else if (known && S_ISSOCK (status.st_mode))
    target.kind = Kind::SOCKET;
  else
    target.kind = (fcntl (target.fd, F_GETFL) & O_NONBLOCK) != 0 ? Kind::NON_BLOCKING : Kind::BLOCKING;
  return target;
}

/* What the output takes of the buffers at once; 0 when it would wait, -1 with error when the
 * write failed. */
gssize write_now (const Target &target, struct iovec *buffers, int count, GError **error)
{
  gssize written;
  switch (target.kind) {
  case Kind::OTHER: {
    gsize total = 0;
    for (int i = 0; i < count; i++) {
      if (!g_output_stream_write_all (target.stream, buffers[i].iov_base, buffers[i].iov_len, nullptr,
                                      nullptr, error))
        return -1;
      total += buffers[i].iov_len;
    }
    if (!g_output_stream_flush (target.stream, nullptr, error))
      return -1;
    return static_cast<gssize> (total);
  }
  case Kind::SOCKET: {
    struct msghdr message = {};
    message.msg_iov = buffers;
    message.msg_iovlen = static_cast<size_t> (count);
    written = sendmsg (target.fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    break;
  }
  case Kind::BLOCKING: {
    struct pollfd ready = {target.fd, POLLOUT, 0};
    if (poll (&ready, 1, 0) <= 0)
      return 0;
    written = write (target.fd, buffers[0].iov_base, MIN (buffers[0].iov_len, static_cast<gsize> (PIPE_BUF)));
    break;
  }
  default:
    written = writev (target.fd, buffers, count);
    break;
  }
  if (written >= 0)
    return written;
  const int saved = errno;
  if (saved == EAGAIN || saved == EWOULDBLOCK || saved == EINTR)
    return 0;
  /* The text GIO gives for a failed write to a descriptor. */
  g_set_error (error, G_IO_ERROR, g_io_error_from_errno (saved), "Error writing to file descriptor: %s",
               g_strerror (saved));
  return -1;
}

guint64 records_in (const char *data, gsize length)
{
  guint64 count = 0;
  for (const char *end = data + length; (data = static_cast<const char *> (memchr (data, '\n', end - data)));
       data++)
    count++;
  return count;
}

enum class Step { WROTE, WOKEN, TIMED_OUT, FAILED };

} // namespace

struct RecordWriter {
  GMutex lock;
  GCond work; /* the thread waits for pieces */
  GCond room; /* the loop's thread waits for room, or for the end, at the stop */
  GQueue pieces;
  gsize queued; /* bytes not written yet */
  gsize limit;
  guint64 admitted;      /* bytes ever taken into the queue */
  guint64 settled;       /* of them, written or dropped */
  bool in_poll;          /* the thread waits for the output to take more */
  GOutputStream *newest; /* the stream of the last piece handed over */
  gint64 hurry_since;    /* when the stop began, or a newer stream came behind the head's */
  gint64 last_progress;
  bool stopping;
  bool behind; /* records are dropped for the bound until the queue has emptied */
  bool caught_up;
  guint64 dropped_behind;
  bool cancelled;
  GOutputStream *given_up; /* the last output given up: what comes for it is dropped */
  OutputFault given_up_fault;
  OutputFault fault; /* news not yet taken */
  guint64 fault_dropped;
  GError *fault_error;
  OutputFault stop_fault;
  guint64 dropped_at_stop;
  guint64 dropped;
  bool idle;
  bool quit;
  int wake_fd; /* ends the thread's poll */
  gint news;
  GMainContext *context;
  GThread *thread;
};

namespace {

void wake_thread (RecordWriter *writer)
{
  const guint64 one = 1;
  (void) !write (writer->wake_fd, &one, sizeof one);
}

/* Under the lock, as is everything below that takes the writer but write_piece. */
void tell (RecordWriter *writer)
{
  g_atomic_int_set (&writer->news, 1);
  g_main_context_wakeup (writer->context);
}

void free_piece (Piece *piece)
{
  g_object_unref (piece->stream);
  g_free (piece->data);
  g_free (piece);
}

void count_dropped (RecordWriter *writer, guint64 records, OutputFault why)
{
  writer->dropped += records;
  if (!writer->stopping)
    return;
  writer->dropped_at_stop += records;
  if (writer->stop_fault == OutputFault::NONE)
    writer->stop_fault = why;
}

/* stream takes nothing more, and what waits for it is dropped. */
void give_up (RecordWriter *writer, GOutputStream *stream, OutputFault fault, GError *error)
{
  g_set_object (&writer->given_up, stream);
  writer->given_up_fault = fault;
  guint64 lost = 0;
  for (GList *link = writer->pieces.head; link != nullptr;) {
    GList *next = link->next;
    Piece *piece = static_cast<Piece *> (link->data);
    if (piece->stream == stream) {
      lost += records_in (piece->data + piece->done, piece->length - piece->done);
      writer->queued -= piece->length - piece->done;
      writer->settled += piece->length - piece->done;
      g_queue_delete_link (&writer->pieces, link);
      free_piece (piece);
    }
    link = next;
  }
  count_dropped (writer, lost, fault);
  /* Nothing to re-sync on an output that is gone: a new one begins with a snapshot. */
  if (stream == writer->newest) {
    writer->behind = writer->caught_up = false;
    writer->dropped_behind = 0;
  }
  if (writer->fault == OutputFault::NONE) {
    writer->fault = fault;
    writer->fault_error = error;
  } else if (error != nullptr) {
    g_error_free (error);
  }
  writer->fault_dropped += lost;
  tell (writer);
  g_cond_broadcast (&writer->room);
}

/* When a stalled head's output is given up; -1: never. */
gint64 deadline_of (RecordWriter *writer, const Piece *head)
{
  if (!writer->stopping && head->stream == writer->newest)
    return -1;
  return MAX (writer->last_progress, writer->hurry_since) + EVENT_OUTPUT_STALL_MS * G_GINT64_CONSTANT (1000);
}

/* Without the lock: writes some of the buffers, waiting in poll for the output until deadline (-1:
 * for good) or until woken. */
Step write_piece (RecordWriter *writer, const Target &target, struct iovec *buffers, int count,
                  gint64 deadline, gsize *written, GError **error)
{
  for (;;) {
    const gssize taken = write_now (target, buffers, count, error);
    if (taken < 0)
      return Step::FAILED;
    if (taken > 0) {
      *written = static_cast<gsize> (taken);
      return Step::WROTE;
    }
    int timeout = -1;
    if (deadline >= 0) {
      const gint64 left = deadline - g_get_monotonic_time ();
      if (left <= 0)
        return Step::TIMED_OUT;
      timeout = static_cast<int> ((left + 999) / 1000);
    }
    g_mutex_lock (&writer->lock);
    writer->in_poll = true;
    g_cond_broadcast (&writer->room);
    g_mutex_unlock (&writer->lock);
    struct pollfd fds[2] = {{target.fd, POLLOUT, 0}, {writer->wake_fd, POLLIN, 0}};
    const int ready = poll (fds, 2, timeout);
    if (ready < 0 && errno == EINTR)
      continue;
    if (fds[1].revents != 0) {
      guint64 wakes;
      (void) !read (writer->wake_fd, &wakes, sizeof wakes);
      return Step::WOKEN;
    }
    if (ready == 0)
      return Step::TIMED_OUT;
    /* Writable, or an error that the next write reports. */
  }
}

/* The pieces from the head on that go to its stream, as buffers for one write. */
int gather (RecordWriter *writer, struct iovec *buffers)
{
  const Piece *head = static_cast<const Piece *> (g_queue_peek_head (&writer->pieces));
  int count = 0;
  gsize total = 0;
  for (GList *link = writer->pieces.head; link != nullptr && count < kGatherPieces && total < kGatherBytes;
       link = link->next) {
    const Piece *piece = static_cast<const Piece *> (link->data);
    if (piece->stream != head->stream)
      break;
    buffers[count].iov_base = piece->data + piece->done;
    buffers[count].iov_len = piece->length - piece->done;
    total += buffers[count++].iov_len;
  }
  return count;
}

/* written bytes have left from the head on. */
void advance (RecordWriter *writer, gsize written)
{
  writer->last_progress = g_get_monotonic_time ();
  writer->queued -= written;
  writer->settled += written;
  while (written > 0) {
    Piece *head = static_cast<Piece *> (g_queue_peek_head (&writer->pieces));
    const gsize part = MIN (written, head->length - head->done);
    head->done += part;
    written -= part;
    if (head->done == head->length)
      free_piece (static_cast<Piece *> (g_queue_pop_head (&writer->pieces)));
  }
  if (writer->queued == 0 && writer->behind && !writer->caught_up) {
    writer->caught_up = true;
    tell (writer);
  }
  g_cond_broadcast (&writer->room);
}

gpointer run (gpointer data)
{
  RecordWriter *writer = static_cast<RecordWriter *> (data);
  Target target;
  g_autoptr (GOutputStream) held = nullptr; /* target's stream, so that no other takes its address */
  struct iovec buffers[kGatherPieces];
  g_mutex_lock (&writer->lock);
  for (;;) {
    const Piece *head = static_cast<const Piece *> (g_queue_peek_head (&writer->pieces));
    if (head == nullptr) {
      if (writer->quit)
        break;
      writer->idle = true;
      g_cond_wait (&writer->work, &writer->lock);
      writer->idle = false;
      continue;
    }
    if (writer->cancelled) {
      give_up (writer, head->stream, OutputFault::CANCELLED, nullptr);
      continue;
    }
    if (target.stream != head->stream) {
      g_set_object (&held, head->stream);
      target = target_of (head->stream);
    }
    const gint64 deadline = deadline_of (writer, head);
    /* Only this thread removes pieces: those gathered stay while the lock is let go. */
    const int count = gather (writer, buffers);
    g_mutex_unlock (&writer->lock);

    gsize written = 0;
    GError *error = nullptr;
    const Step step = write_piece (writer, target, buffers, count, deadline, &written, &error);

    g_mutex_lock (&writer->lock);
    writer->in_poll = false;
    switch (step) {
    case Step::WROTE:
      advance (writer, written);
      break;
    case Step::WOKEN:
      break;
    case Step::TIMED_OUT: {
      /* The stop may have begun, or a newer output come, meanwhile: the deadline as it is now. */
      const gint64 now_deadline = deadline_of (writer, head);
      if (now_deadline >= 0 && g_get_monotonic_time () >= now_deadline)
        give_up (writer, head->stream, OutputFault::STALLED, nullptr);
      break;
    }
    case Step::FAILED:
      give_up (writer, head->stream, OutputFault::FAILED, error);
      break;
    }
  }
  g_mutex_unlock (&writer->lock);
  return nullptr;
}

void drop (RecordWriter *writer, GString *bytes, OutputFault why)
{
  const guint64 records = records_in (bytes->str, bytes->len);
  count_dropped (writer, records, why);
  if (why == OutputFault::NONE)
    writer->dropped_behind += records;
  g_string_truncate (bytes, 0);
}

void admit (RecordWriter *writer, GOutputStream *stream, GString *bytes)
{
  Piece *piece = g_new (Piece, 1);
  piece->stream = G_OUTPUT_STREAM (g_object_ref (stream));
  piece->data = static_cast<char *> (g_memdup2 (bytes->str, bytes->len));
  piece->length = bytes->len;
  piece->done = 0;
  g_queue_push_tail (&writer->pieces, piece);
  writer->queued += bytes->len;
  writer->admitted += bytes->len;
  g_string_truncate (bytes, 0);
  if (stream != writer->newest) {
    g_set_object (&writer->newest, stream);
    writer->hurry_since = g_get_monotonic_time ();
    wake_thread (writer);
  }
  if (writer->idle)
    g_cond_signal (&writer->work);
}

} // namespace

RecordWriter *record_writer_new (GMainContext *context, gsize limit)
{
  RecordWriter *writer = g_new0 (RecordWriter, 1);
  g_mutex_init (&writer->lock);
  g_cond_init (&writer->work);
  g_cond_init (&writer->room);
  g_queue_init (&writer->pieces);
  writer->limit = limit;
  writer->wake_fd = eventfd (0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (writer->wake_fd < 0)
    g_error ("eventfd: %s", g_strerror (errno));
  writer->context = g_main_context_ref (context != nullptr ? context : g_main_context_default ());
  writer->thread = g_thread_new ("records", run, writer);
  return writer;
}

void record_writer_free (RecordWriter *writer)
{
  guint64 dropped = 0;
  (void) record_writer_finish (writer, &dropped);
  g_mutex_lock (&writer->lock);
  writer->quit = true;
  g_cond_signal (&writer->work);
  g_mutex_unlock (&writer->lock);
  g_thread_join (writer->thread);
  g_clear_object (&writer->newest);
  g_clear_object (&writer->given_up);
  g_clear_error (&writer->fault_error);
  close (writer->wake_fd);
  g_main_context_unref (writer->context);
  g_cond_clear (&writer->work);
  g_cond_clear (&writer->room);
  g_mutex_clear (&writer->lock);
  g_free (writer);
}

void record_writer_set_limit (RecordWriter *writer, gsize limit)
{
  g_mutex_lock (&writer->lock);
  writer->limit = limit;
  g_mutex_unlock (&writer->lock);
}

void record_writer_push (RecordWriter *writer, GOutputStream *stream, GString *bytes, Admit admission)
{
  if (bytes->len == 0)
    return;
  g_mutex_lock (&writer->lock);
  for (;;) {
    if (writer->cancelled) {
      drop (writer, bytes, OutputFault::CANCELLED);
      break;
    }
    if (stream == writer->given_up) {
      drop (writer, bytes, writer->given_up_fault);
      break;
    }
    const bool fits = writer->queued == 0 || writer->queued + bytes->len <= writer->limit;
    if (admission == Admit::WHOLE || (!writer->behind && fits)) {
      admit (writer, stream, bytes);
      break;
    }
    if (writer->stopping) {
      g_cond_wait (&writer->room, &writer->lock);
      continue;
    }
    writer->behind = true;
    drop (writer, bytes, OutputFault::NONE);
    break;
  }
  g_mutex_unlock (&writer->lock);
}

bool record_writer_has_news (RecordWriter *writer) { return g_atomic_int_get (&writer->news) != 0; }

WriterNews record_writer_take_news (RecordWriter *writer, bool at_stop)
{
  WriterNews news = {};
  g_mutex_lock (&writer->lock);
  g_atomic_int_set (&writer->news, 0);
  if (writer->behind && (writer->caught_up || at_stop)) {
    news.resync = true;
    news.dropped_behind = writer->dropped_behind;
    writer->behind = writer->caught_up = false;
    writer->dropped_behind = 0;
  }
  news.fault = writer->fault;
  news.fault_dropped = writer->fault_dropped;
  news.error = writer->fault_error;
  news.at_stop = writer->stopping;
  writer->fault = OutputFault::NONE;
  writer->fault_dropped = 0;
  writer->fault_error = nullptr;
  g_mutex_unlock (&writer->lock);
  return news;
}

void record_writer_begin_stop (RecordWriter *writer)
{
  g_mutex_lock (&writer->lock);
  if (!writer->stopping) {
    writer->stopping = true;
    writer->hurry_since = g_get_monotonic_time ();
    wake_thread (writer);
  }
  g_mutex_unlock (&writer->lock);
}

OutputFault record_writer_finish (RecordWriter *writer, guint64 *dropped)
{
  record_writer_begin_stop (writer);
  g_mutex_lock (&writer->lock);
  while (writer->pieces.length > 0)
    g_cond_wait (&writer->room, &writer->lock);
  *dropped = writer->dropped_at_stop;
  const OutputFault fault = writer->stop_fault;
  g_mutex_unlock (&writer->lock);
  return fault;
}

void record_writer_wait_taken (RecordWriter *writer, gint64 most_us)
{
  const gint64 until = g_get_monotonic_time () + most_us;
  g_mutex_lock (&writer->lock);
  const guint64 target = writer->admitted;
  while (writer->settled < target && !writer->in_poll && !writer->behind)
    if (!g_cond_wait_until (&writer->room, &writer->lock, until))
      break;
  g_mutex_unlock (&writer->lock);
}

void record_writer_cancel (RecordWriter *writer)
{
  g_mutex_lock (&writer->lock);
  writer->cancelled = true;
  g_cond_signal (&writer->work);
  wake_thread (writer);
  g_mutex_unlock (&writer->lock);
}

guint64 record_writer_dropped (RecordWriter *writer)
{
  g_mutex_lock (&writer->lock);
  const guint64 dropped = writer->dropped;
  g_mutex_unlock (&writer->lock);
  return dropped;
}

gssize record_writer_write_now (GOutputStream *stream, const char *data, gsize length, GError **error)
{
  struct iovec buffer = {const_cast<char *> (data), length};
  return write_now (target_of (stream), &buffer, 1, error);
}
