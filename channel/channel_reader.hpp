#pragma once
// The reader a channel owns and all its feed streams share. On a real TCP socket (socket.socket,
// or a subclass that keeps its recv, recv_into and fileno) it looks at up to a window of bytes
// with one MSG_PEEK, hands out the whole records in it, and gives the consumed bytes up to the
// kernel only later (before the next look, when a stream ends, when a channel method uses the
// socket, when `ch.s` is replaced), so many records cost one system call or two. A record that
// is not whole yet stays in the kernel, unless the kernel needs the memory it sits in to take
// more, or a line's wait in the receive itself (a blocking socket) is cut short while part of it
// has come: then its bytes are taken here and the rest of it read, never more (kept for the
// next read if the stream ends first). Any other socket-like object is read through its own
// recv_into (or recv), asking only for what the current record still lacks; the bytes of a
// record whose wait was interrupted are kept here for the next read.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <nanobind/nanobind.h>

#include "core/record_bytes.hpp"
#include "core/record_loop.hpp"
#include "host_glue.hpp"

namespace tickwire::feed {
namespace nb = nanobind;

class Reader {
public:
    // Reads the next record from `sock` (the channel's current `s`). Changing sockets first
    // gives up to the previous one what was consumed from it; partial bytes of a record from
    // the previous one are dropped with it.
    void attach(nb::handle sock);
    // `sock` is read through the window (a TCP socket.socket, or a subclass keeping its reads).
    static bool peekable(nb::handle sock);

    core::Bytes window() const { return {buf_.data() + pos_, end_ - pos_}; }
    core::Fill more(std::size_t need, std::size_t ready);  // may throw Raised
    void consume(std::size_t n) {
        pos_ += n;
        // one writer (the stream step); the host reads it with the GIL from any thread
        consumed.store(consumed.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    }

    // Gives up the consumed bytes and forgets what was looked at, so that the socket holds
    // exactly what one-record-at-a-time reads would have left. Never raises; an exception
    // being raised is kept. Does nothing while a stream step is running (busy).
    void sync() noexcept;
    // For the GC: drops everything without touching the socket.
    void clear() noexcept;
    int traverse(visitproc visit, void* arg) const {
        Py_VISIT(sock_.ptr());
        if (int const r = fileno_.traverse(visit, arg)) return r;
        return gettimeout_.traverse(visit, arg);
    }

    bool busy = false;        // a stream step is running (it may be waiting without the GIL)
    bool last_whole = true;   // the last record taken for decoding was whole
    // Bytes of records taken for decoding, on every socket this reader read.
    std::atomic<std::uint64_t> consumed{0};
    // A wait for more bytes that reaches this point ends with Fill::paused (a batch that must be
    // yielded by then); set by the step that needs it, for that step only. The generic path
    // waits in the host's own recv and is not cut short.
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    // Fast path: how many bytes one look takes. A line is wanted one at a time and its records
    // are decoded while the window is still in the cache; a batch step takes many at once and
    // asks for more (set for that step only), so that fewer looks and discarding receives (and
    // the acknowledgements they send) are paid per record. The buffer keeps its largest size.
    static constexpr std::size_t kLineWindow = 64 * 1024;
    static constexpr std::size_t kBatchWindow = 256 * 1024;
    std::size_t window_bytes = kLineWindow;
    // When bytes last came from the socket (ns since the epoch): the receive time of every
    // record whose last byte came with them.
    std::int64_t filled_ns = 0;
    // filled_ns on the steady clock (a batch's due time), worked out when asked: once a batch,
    // not stamped at every fill.
    std::chrono::steady_clock::time_point filled_at() const;
    // Fast path, set by the step that reads: every record of the feed has this size (0: they
    // vary). A line of such a feed that had to be waited for is read by itself, whole, once the
    // kernel holds it: one wake and one receive, nothing left to give up afterwards.
    std::size_t record_size = 0;
    // Fast path, set by a batch step: a wait sleeps until this many bytes are there (or its
    // deadline, or the host's timeout), so that a paced feed wakes once per batch, not per record.
    std::size_t want = 0;
    // Fast path, set by a batch step with a due time: it waits before it looks, and the bytes it
    // consumed stay in the kernel across its waits and looks (a look re-reads them and skips
    // them) until release() or a wake short of the deadline, so that a wait costs no
    // discarding receive.
    bool defer = false;
    // Fast path, deferring: also look this often (zero: only when woken or due), taking and then
    // giving up what came, for a peer that its window holds back between acknowledgements.
    std::chrono::steady_clock::duration look_every{};
    // Fast path: gives up the consumed bytes now; true if there were any. A peer held back by
    // its window sends what it holds once they are acknowledged, which their discard prompts
    // when it empties the queue: a look right after finds it.
    bool release();

private:
    core::Fill more_peek(std::size_t need, std::size_t ready);
    core::Fill more_generic(std::size_t need);
    void discard();  // fast path: give up [begin_, pos_) to the kernel
    // Fast path: the receive low-water mark and the queue-count option are set for the reader's
    // own waits and left in place between them (a wait costs no option round trips); the host's
    // values come back whenever the socket is handed back (sync, another socket).
    void set_lowat(int f, int bytes);
    bool count_queue(int f);  // TCP_INQ on: a receive reports what it left (false: unsupported)
    void restore_options() noexcept;
    // Reads the record by itself: `n` bytes, which the low-water mark saw there (the queue
    // count tells whether more came behind it), or, with `wait`, which it waits for in the
    // receive itself (at most the socket's receive timeout; a wait cut short returns what had
    // come; no queue count).
    std::ptrdiff_t take_record(int f, std::size_t n, bool wait = false);
    bool set_rcvtimeo(int f);  // the reader's receive timeout: a slice (false: not set)
    void keep_unconsumed();  // moves [pos_, end_) to the start of the buffer (bytes out of the kernel)
    int fd() const;  // the held socket's current descriptor (-1 once closed); may throw Raised

    nb::object sock_;
    mutable MethodCache fileno_, gettimeout_;  // the socket's methods, found once per type
    bool peek_ = false;   // sock_ is a real TCP socket: the window mirrors the kernel's queue
    bool taken_ = false;  // fast path: the window is the start of a record taken out of the kernel
    bool live_ = false;   // fast path: the kernel ran dry at the last look: wait before looking
    int at_once_run_ = 0;  // fast path: waited-for records in a row that were there at once
    bool release_next_ = false;  // fast path, deferring: the last look was woken for; give it up next
    int host_lowat_ = -1;  // the host's SO_RCVLOWAT (-1: not read), put back by restore_options
    bool rcvtimeo_ = false;  // SO_RCVTIMEO is the reader's slice; the host's is in host_rcvtimeo_
    std::int64_t host_rcvtimeo_us_ = 0;
    int lowat_ = -1;       // the value set for our waits (-1: the host's is in place)
    enum class Inq : std::uint8_t { off, on, unsupported } inq_ = Inq::off;
    std::vector<std::uint8_t> buf_;
    // Fast path: [begin_, pos_) consumed but still in the kernel, [pos_, end_) looked at.
    // Generic path: [pos_, end_) received and not yet consumed (begin_ unused).
    std::size_t begin_ = 0, pos_ = 0, end_ = 0;
};

}  // namespace tickwire::feed
