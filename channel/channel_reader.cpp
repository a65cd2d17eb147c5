// The channel's reader: the peek window over a real TCP socket, the generic path over any other
// socket-like object, and the waits (where the GIL is released). See channel_reader.hpp.
#include "channel_reader.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#if defined(__linux__)
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#define TICKWIRE_PEEK_READER 1
#ifndef TCP_INQ
#define TCP_INQ 36  // Linux 4.18: a receive's control data tells how many bytes it left queued
#endif
#ifndef TCP_CM_INQ
#define TCP_CM_INQ TCP_INQ
#endif
#else
#define TICKWIRE_PEEK_READER 0
#endif

#include "host_glue.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

namespace tickwire::feed {
namespace {

using Clock [[maybe_unused]] = std::chrono::steady_clock;

inline std::int64_t clock_ns(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

[[maybe_unused]] constexpr int kWaitSliceMs = 200;           // the longest the GIL stays released between signal checks
// A receive that returned sooner found its record there: a wait and its wake-up take longer.
// On x86 it is told by the processor's tick counter, which costs no read of the clock's shared
// page; the counter runs at 1 to 4.5 GHz, so the bound lies between 1.3 and 6 µs, well above a
// receive that did not wait and below one that did (elsewhere: the monotonic clock, in ns). A
// wrong guess costs one call at most.
#if defined(__x86_64__) || defined(__i386__)
[[maybe_unused]] constexpr std::uint64_t kAtOnceTicks = 6'000;
inline std::uint64_t ticks() { return __rdtsc(); }
#else
[[maybe_unused]] constexpr std::uint64_t kAtOnceTicks = 2'000;
inline std::uint64_t ticks() { return static_cast<std::uint64_t>(clock_ns(CLOCK_MONOTONIC)); }
#endif
[[maybe_unused]] constexpr int kAtOnceRun = 4;  // such receives in a row: records are queued
// The most a wait asks the kernel to gather before it wakes (a batch's want): well within what a
// default receive buffer holds, so that the kernel can always reach it.
[[maybe_unused]] constexpr std::size_t kMaxLowat = 64 * 1024;
// A deferring batch step wakes at least once this many bytes have come, and gives them up after
// decoding them. A peer's TCP sends no more than its congestion window until what it sent is
// acknowledged, and the kernel acknowledges small records unread only once a full segment's
// worth has come (or its delayed-acknowledgement timer fires, tens of ms later): a quick feed
// would stall behind a batch that waits long, and its sender's pacing would fall behind. A slow
// feed never reaches this within a batch's wait; the look at its due time and the discard after
// it release what such a peer holds.
[[maybe_unused]] constexpr std::size_t kAckBytes = 4096;

// The real socket type and the methods a subclass must keep for the window to mirror what its
// own reads would see.
struct SocketKind {
    nb::object type, recv, recv_into, fileno, timeout_error;
};

[[maybe_unused]] SocketKind& socket_kind() {
    static SocketKind* const kind = [] {
        auto* k = new SocketKind;  // kept for the life of the process
        nb::object mod = nb::module_::import_("socket");
        k->type = mod.attr("socket");
        k->recv = k->type.attr("recv");
        k->recv_into = k->type.attr("recv_into");
        k->fileno = k->type.attr("fileno");
        k->timeout_error = mod.attr("timeout");
        return k;
    }();
    return *kind;
}

[[noreturn, maybe_unused]] void raise_errno(int e) {
    errno = e;
    PyErr_SetFromErrno(PyExc_OSError);  // the host's subclass for the number (BlockingIOError, ...)
    throw Raised{};
}

#if TICKWIRE_PEEK_READER
// obj.<name> is still the real socket's own method (no override on the type or the instance).
bool keeps_method(nb::handle obj, PyObject* name, nb::handle real) {
    PyObject* bound = PyObject_GetAttr(obj.ptr(), name);
    if (bound == nullptr) {
        PyErr_Clear();
        return false;
    }
    bool same = false;
    if (PyCFunction_Check(bound) && Py_TYPE(real.ptr()) == &PyMethodDescr_Type) {
        auto const* descr = reinterpret_cast<PyMethodDescrObject const*>(real.ptr());
        same = PyCFunction_GET_FUNCTION(bound) == descr->d_method->ml_meth && PyCFunction_GET_SELF(bound) == obj.ptr();
    }
    Py_DECREF(bound);
    return same;
}
#endif

// The window may be used: a socket.socket (or a subclass that keeps recv, recv_into and fileno)
// over TCP, where MSG_PEEK, MSG_TRUNC and SO_RCVLOWAT mean what the reader needs.
bool is_peekable(nb::handle sock) {
#if TICKWIRE_PEEK_READER
    SocketKind& k = socket_kind();
    int const sub = PyObject_IsInstance(sock.ptr(), k.type.ptr());
    if (sub != 1) {
        PyErr_Clear();
        return false;
    }
    Names& n = names();
    if (!keeps_method(sock, n.recv, k.recv) || !keeps_method(sock, n.recv_into, k.recv_into) ||
        !keeps_method(sock, n.fileno, k.fileno))
        return false;
    PyObject* r = PyObject_CallMethodObjArgs(sock.ptr(), n.fileno, nullptr);
    if (r == nullptr) {
        PyErr_Clear();
        return false;
    }
    long const fd = PyLong_AsLong(r);
    Py_DECREF(r);
    if (fd < 0) {
        PyErr_Clear();
        return false;
    }
    int type = 0, domain = 0, protocol = 0;
    socklen_t len = sizeof(int);
    int const f = static_cast<int>(fd);
    if (getsockopt(f, SOL_SOCKET, SO_TYPE, &type, &len) != 0) return false;
    len = sizeof(int);
    if (getsockopt(f, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0) return false;
    len = sizeof(int);
    if (getsockopt(f, SOL_SOCKET, SO_PROTOCOL, &protocol, &len) != 0) return false;
    return type == SOCK_STREAM && (domain == AF_INET || domain == AF_INET6) && protocol == IPPROTO_TCP;
#else
    (void)sock;
    return false;
#endif
}

std::int64_t now_ns() { return clock_ns(CLOCK_REALTIME); }  // the system clock, as time.time_ns()

}  // namespace

int Reader::fd() const {
    nb::object r = fileno_.call(sock_, names().fileno);
    long const v = PyLong_AsLong(r.ptr());
    check(!(v == -1 && PyErr_Occurred()));
    return static_cast<int>(v);
}

bool Reader::peekable(nb::handle sock) { return is_peekable(sock); }

void Reader::attach(nb::handle sock) {
    if (sock.ptr() == sock_.ptr()) return;
    if (sock_.is_valid() && peek_) {
        discard();
        restore_options();
    }
    taken_ = false;
    live_ = false;
    at_once_run_ = 0;
    release_next_ = false;
    begin_ = pos_ = end_ = 0;
    sock_ = nb::borrow(sock);
    peek_ = is_peekable(sock);
}

void Reader::discard() {
#if TICKWIRE_PEEK_READER
    if (taken_ || pos_ <= begin_) return;  // taken bytes are out of the kernel already
    std::size_t n = pos_ - begin_;
    begin_ = pos_;  // whatever happens next, these bytes are never given up twice
    int const f = fd();
    if (f < 0) return;  // closed since: there is nothing to give up
    // The bytes were looked at, so they are there: one call as a rule. A call that takes
    // nothing ends the loop.
    while (n > 0) {
        ssize_t k = ::recv(f, nullptr, n, MSG_TRUNC | MSG_DONTWAIT);
        if (k < 0 && (errno == EFAULT || errno == EINVAL)) {  // no discarding receive: copy out
            std::array<std::uint8_t, 4096> scratch;
            k = ::recv(f, scratch.data(), std::min(n, scratch.size()), MSG_DONTWAIT);
        }
        if (k <= 0) return;
        n -= static_cast<std::size_t>(k);
    }
#endif
}

std::chrono::steady_clock::time_point Reader::filled_at() const {
    return std::chrono::steady_clock::now() - std::chrono::nanoseconds(now_ns() - filled_ns);
}

bool Reader::release() {
    if (!peek_ || taken_ || pos_ <= begin_) return false;
    discard();
    return true;
}

void Reader::set_lowat(int f, int bytes) {
#if TICKWIRE_PEEK_READER
    if (bytes == lowat_) return;
    if (host_lowat_ < 0) {
        int old = 1;
        socklen_t len = sizeof old;
        if (getsockopt(f, SOL_SOCKET, SO_RCVLOWAT, &old, &len) != 0) return;  // waits then wake at any byte
        host_lowat_ = old;
    }
    if (setsockopt(f, SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes) == 0) lowat_ = bytes;
#else
    (void)f;
    (void)bytes;
#endif
}

bool Reader::count_queue(int f) {
#if TICKWIRE_PEEK_READER
    if (inq_ == Inq::off) {
        int const on = 1;
        inq_ = setsockopt(f, IPPROTO_TCP, TCP_INQ, &on, sizeof on) == 0 ? Inq::on : Inq::unsupported;
    }
    return inq_ == Inq::on;
#else
    (void)f;
    return false;
#endif
}

bool Reader::set_rcvtimeo(int f) {
#if TICKWIRE_PEEK_READER
    if (rcvtimeo_) return true;
    timeval old{};
    socklen_t len = sizeof old;
    if (getsockopt(f, SOL_SOCKET, SO_RCVTIMEO, &old, &len) != 0) return false;
    timeval const slice{kWaitSliceMs / 1000, (kWaitSliceMs % 1000) * 1000};
    if (setsockopt(f, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice) != 0) return false;
    host_rcvtimeo_us_ = static_cast<std::int64_t>(old.tv_sec) * 1'000'000 + old.tv_usec;
    rcvtimeo_ = true;
    return true;
#else
    (void)f;
    return false;
#endif
}

void Reader::restore_options() noexcept {
#if TICKWIRE_PEEK_READER
    if (lowat_ < 0 && inq_ != Inq::on && !rcvtimeo_) return;
    ErrorGuard keep;
    int f = -1;
    try {
        f = fd();
    } catch (...) {
    }
    if (f >= 0) {
        if (lowat_ >= 0 && host_lowat_ >= 0) setsockopt(f, SOL_SOCKET, SO_RCVLOWAT, &host_lowat_, sizeof host_lowat_);
        if (inq_ == Inq::on) {
            int const off = 0;
            setsockopt(f, IPPROTO_TCP, TCP_INQ, &off, sizeof off);
        }
        if (rcvtimeo_) {
            timeval const old{static_cast<time_t>(host_rcvtimeo_us_ / 1'000'000),
                              static_cast<suseconds_t>(host_rcvtimeo_us_ % 1'000'000)};
            setsockopt(f, SOL_SOCKET, SO_RCVTIMEO, &old, sizeof old);
        }
    }
#endif
    host_lowat_ = lowat_ = -1;
    inq_ = Inq::off;
    rcvtimeo_ = false;
}

std::ptrdiff_t Reader::take_record(int f, std::size_t n, bool wait) {
#if TICKWIRE_PEEK_READER
    if (wait) {
        // Without the control data (a receive with it costs about a tenth more): the caller
        // tells by the time the receive took whether more came with the record.
        ssize_t k = -1;
        int e = 0;
        Py_BEGIN_ALLOW_THREADS
        k = ::recv(f, buf_.data(), n, 0);
        e = errno;
        Py_END_ALLOW_THREADS
        errno = e;
        return k;
    }
    iovec iov{buf_.data(), n};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    ssize_t const k = ::recvmsg(f, &m, MSG_DONTWAIT);
    if (k <= 0) return k;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level == IPPROTO_TCP && c->cmsg_type == TCP_CM_INQ && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
            int left = 0;
            std::memcpy(&left, CMSG_DATA(c), sizeof left);
            if (left > 0) live_ = false;  // records are queued behind it: look at them at once
        }
    }
    return k;
#else
    (void)f;
    (void)n;
    (void)wait;
    return -1;
#endif
}

void Reader::keep_unconsumed() {
    if (pos_ > 0) {
        std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
        end_ -= pos_;
        begin_ = pos_ = 0;
    }
}

void Reader::sync() noexcept {
    if (busy) return;
    if (!peek_) {
        // What was consumed is gone already; the bytes of an unfinished record stay for the
        // next read of this socket.
        keep_unconsumed();
        if (end_ == 0) sock_ = nb::object();
        return;
    }
    if (taken_ && pos_ < end_) {
        // The start of an unfinished record, taken out of the kernel: kept for the next read.
        keep_unconsumed();
        restore_options();
        return;
    }
    if (!taken_) {
        ErrorGuard keep;
        try {
            discard();
        } catch (...) {
        }
    }
    restore_options();
    taken_ = false;
    live_ = false;
    at_once_run_ = 0;
    release_next_ = false;
    begin_ = pos_ = end_ = 0;
    sock_ = nb::object();
}

void Reader::clear() noexcept {
    taken_ = false;
    live_ = false;
    at_once_run_ = 0;
    release_next_ = false;
    host_lowat_ = lowat_ = -1;
    inq_ = Inq::off;
    rcvtimeo_ = false;
    begin_ = pos_ = end_ = 0;
    sock_ = nb::object();
    fileno_.clear();
    gettimeout_.clear();
}

// The generic path asks for what the record still lacks, as one-record-at-a-time reads do; the
// window takes whatever is there and waits for `ready` bytes.
core::Fill Reader::more(std::size_t need, std::size_t ready) { return peek_ ? more_peek(need, ready) : more_generic(need); }

core::Fill Reader::more_generic(std::size_t need) {
    keep_unconsumed();
    if (buf_.size() < need) buf_.resize(need);
    std::size_t const want = need - end_;
    Names& n = names();
    bool into = true;
    PyObject* r = PyObject_GetAttr(sock_.ptr(), n.recv_into);
    if (r == nullptr && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        into = false;
        r = PyObject_GetAttr(sock_.ptr(), n.recv);
    }
    nb::object method = steal_or_raise(r);
    nb::object size = steal_or_raise(PyLong_FromSize_t(want));
    std::size_t got = 0;
    if (into) {
        // A buffer of its own for every call: the host may keep it, it never sees ours.
        nb::object buffer = steal_or_raise(PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(want)));
        PyObject* args[] = {buffer.ptr(), size.ptr()};
        nb::object count = steal_or_raise(vectorcall(method.ptr(), args, 2));
        Py_ssize_t const c = PyLong_AsSsize_t(count.ptr());
        check(!(c == -1 && PyErr_Occurred()));
        if (c < 0 || static_cast<std::size_t>(c) > want) {
            PyErr_Format(PyExc_ValueError, "recv_into() returned %zd, outside 0..%zu", c, want);
            throw Raised{};
        }
        if (PyByteArray_GET_SIZE(buffer.ptr()) < c) {
            PyErr_Format(PyExc_ValueError, "recv_into() returned %zd but left a buffer of %zd bytes", c,
                         PyByteArray_GET_SIZE(buffer.ptr()));
            throw Raised{};
        }
        got = static_cast<std::size_t>(c);
        std::memcpy(buf_.data() + end_, PyByteArray_AS_STRING(buffer.ptr()), got);
    } else {
        PyObject* args[] = {size.ptr()};
        nb::object data = steal_or_raise(vectorcall(method.ptr(), args, 1));
        char* p = nullptr;
        Py_ssize_t len = 0;
        check(PyBytes_AsStringAndSize(data.ptr(), &p, &len) == 0);
        if (static_cast<std::size_t>(len) > want) {
            PyErr_Format(PyExc_ValueError, "recv() returned %zd bytes, more than the %zu asked", len, want);
            throw Raised{};
        }
        got = static_cast<std::size_t>(len);
        std::memcpy(buf_.data() + end_, p, got);
    }
    if (got == 0) return core::Fill::closed;
    end_ += got;
    filled_ns = now_ns();
    return core::Fill::more;
}

core::Fill Reader::more_peek(std::size_t need, std::size_t ready) {
#if TICKWIRE_PEEK_READER
    // A deferring step keeps its consumed bytes in the kernel (up to a bound) until it was woken
    // for them.
    if (!defer || release_next_ || pos_ - begin_ > kMaxLowat) discard();
    release_next_ = false;
    if (taken_) {
        keep_unconsumed();
        if (end_ == 0) taken_ = false;
    }
    std::size_t const look = std::max(window_bytes, need);
    bool waiting = false, forever = false, hung_up = false, failed = false, woke = false, looked = false;
    Clock::duration timeout{};
    Clock::time_point until{};
    std::size_t seen = 0;  // the bytes of the window at the last look
    // Bytes arriving restart the host's timeout, as each of its own receives would have
    // returned them within it.
    auto const progressed = [&] {
        if (waiting && !forever) until = Clock::now() + timeout;
    };
    auto const filled = [&] {
        filled_ns = now_ns();
        return core::Fill::more;
    };
    auto const avail = [&] { return end_ - pos_; };
    bool const empty = !taken_ && pos_ == end_;
    Clock::time_point const tick_at =
        defer && look_every > Clock::duration::zero() ? Clock::now() + look_every : Clock::time_point::max();
    bool ticked = false;  // a wait reached tick_at
    bool no_block = false;  // the receive of a line does not block: wait in poll
    // A line of fixed-size records, waited for from an empty queue: the record is received by
    // itself once it came (nothing to give up later).
    // The socket's descriptor, read again after host code may have run (the host's gettimeout,
    // a signal handler).
    int f = fd();
    if (f < 0) raise_errno(EBADF);
    bool const by_record = empty && want == 0 && record_size > 0 && need == record_size && count_queue(f);
    auto const due = [&] { return deadline != Clock::time_point::max() && deadline <= Clock::now(); };
    // The kernel ran dry at the last look and nothing was looked at since: a look now would
    // find nothing as a rule, so wait first (unless the step may not wait at all). A deferring
    // batch step always waits first: the wait's low-water mark tells whether what it wants is
    // there, and the look at its end (or at the deadline) takes it.
    bool look_now = !((live_ && empty) || (defer && !taken_)) || due();
    std::size_t const enough = std::min(std::max(ready, want), std::max(kMaxLowat, ready));
    // Every turn looks (or, with taken bytes, reads what the record lacks) once and, short of
    // enough bytes, waits at most one slice; the wait is bounded by the host's timeout, or by
    // nothing (like the host's own recv) when it has none.
    for (bool first = true;; first = false) {
        if (!first) {
            f = fd();
            if (f < 0) raise_errno(EBADF);
        }
        if (look_now) looked = true;
        if (look_now && by_record && woke && !taken_) {
            std::ptrdiff_t const k = take_record(f, need);
            int const e = errno;
            if (k == 0) return core::Fill::closed;
            if (k > 0) {
                begin_ = pos_ = 0;
                end_ = static_cast<std::size_t>(k);
                taken_ = true;
                if (end_ >= ready) return filled();
                progressed();  // only the peer's close leaves it short: the next turn sees it
                continue;
            }
            if (e != EAGAIN && e != EWOULDBLOCK && e != EINTR) raise_errno(e);
        } else if (look_now && !taken_) {
            // Bytes consumed but still in the kernel are looked at again and skipped.
            std::size_t const skip = pos_ - begin_;
            if (buf_.size() < skip + look) buf_.resize(skip + look);
            ssize_t const k = ::recv(f, buf_.data(), skip + look, MSG_PEEK | MSG_DONTWAIT);
            int const e = errno;
            end_ = k > 0 ? static_cast<std::size_t>(k) : 0;
            begin_ = 0;
            pos_ = std::min(skip, end_);
            if (k == 0) return core::Fill::closed;
            // A batch step takes what is there only once it has what it wants, or its deadline
            // came, or the peer is gone.
            // A deferring step takes what there is when it was woken (its wake asks for no more
            // than kAckBytes; the kernel may also be short of memory), and gives it up after.
            if (k > 0 && avail() >= ready && (avail() >= enough || hung_up || failed || due() || (defer && (woke || ticked)))) {
                release_next_ = defer && (woke || ticked);
                return filled();
            }
            if (k > 0 && failed) {
                // The connection failed behind the bytes still queued: the whole records came
                // first (above), the error comes with what is left of one.
                int err = 0;
                socklen_t elen = sizeof err;
                if (getsockopt(f, SOL_SOCKET, SO_ERROR, &err, &elen) == 0 && err != 0) raise_errno(err);
                return core::Fill::closed;
            }
            if (k > 0 && hung_up) return core::Fill::closed;  // the rest of the record never comes
            if (k < 0 && e != EAGAIN && e != EWOULDBLOCK && e != EINTR) raise_errno(e);
            live_ = avail() == 0;
            bool const grew = avail() > seen;
            if (k > 0 && woke && !grew && avail() >= ready) return filled();  // woken short of a batch's want: take it
            if (k > 0 && woke && !grew) {
                // Readable, yet nothing new: the kernel wants the memory the unfinished record
                // sits in (its buffer counts whole packets) and will not take more until it is
                // read. Take those bytes here (the consumed ones in front are given up with
                // them); the record is completed from the socket, and kept for the next read if
                // the wait is cut short.
                ssize_t const t = ::recv(f, buf_.data(), end_, MSG_DONTWAIT);
                if (t < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) raise_errno(errno);
                end_ = t > 0 ? static_cast<std::size_t>(t) : 0;
                begin_ = pos_ = std::min(pos_, end_);
                keep_unconsumed();
                taken_ = end_ > 0;
                woke = false;
                seen = 0;
                continue;
            }
            seen = avail();
            if (grew) progressed();
        } else if (look_now) {
            ssize_t const k = ::recv(f, buf_.data() + end_, need - end_, MSG_DONTWAIT);
            int const e = errno;
            if (k == 0) return core::Fill::closed;
            if (k > 0) {
                end_ += static_cast<std::size_t>(k);
                if (end_ >= ready) return filled();
                progressed();
                continue;
            }
            if (e != EAGAIN && e != EWOULDBLOCK && e != EINTR) raise_errno(e);
        }
        if (failed) {  // nothing was queued: the error is the wait's
            int err = 0;
            socklen_t elen = sizeof err;
            if (getsockopt(f, SOL_SOCKET, SO_ERROR, &err, &elen) == 0 && err != 0) raise_errno(err);
            failed = false;
        }
        look_now = true;
        Clock::duration slice = std::chrono::milliseconds(kWaitSliceMs);
        if (deadline != Clock::time_point::max()) {
            auto const left = deadline - Clock::now();
            if (left <= Clock::duration::zero()) {
                if (!taken_ && avail() >= ready) return filled();  // what came before the deadline is the step's
                return core::Fill::paused;
            }
            slice = std::min(slice, left);
        }
        if (tick_at != Clock::time_point::max()) slice = std::max(Clock::duration::zero(), std::min(slice, tick_at - Clock::now()));
        if (!waiting) {
            // The host's timeout, read when the wait starts. Whatever its code did to the socket,
            // the look after the wait sees the kernel's queue as it is then.
            nb::object t = gettimeout_.call(sock_, names().gettimeout);
            if (t.is_none()) {
                forever = true;
            } else {
                double const secs = PyFloat_AsDouble(t.ptr());
                check(!(secs == -1.0 && PyErr_Occurred()));
                if (secs <= 0.0) {
                    if (!looked) continue;  // a non-blocking socket: what is there is taken first
                    raise_errno(EAGAIN);    // then what its recv raises
                }
                timeout = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secs));
                until = Clock::now() + timeout;
            }
            waiting = true;
            woke = false;
        }
        if (!forever) {
            auto const left = until - Clock::now();
            if (left <= Clock::duration::zero()) {
                PyErr_SetString(socket_kind().timeout_error.ptr(), "timed out");
                throw Raised{};
            }
            slice = std::min(slice, left);
        }
        // Wake only once enough bytes are there (or the peer is gone): the bytes already there
        // keep the socket readable otherwise. A batch asks for all it still wants (the kernel
        // counts the consumed bytes it still holds); bytes that trickle in below that are seen
        // by the look after the wait.
        std::size_t target =
            taken_ ? ready - end_ : (pos_ - begin_) + std::max(ready, defer ? std::min(want, kAckBytes) : want);
        // A line that has the whole wait to itself (the host's timeout is none, so its socket
        // blocks) waits in the receive of the record itself, which returns once the bytes that
        // can end the wait are there: a record comes whole as a rule, and the end marker is
        // shorter than a record. One system call a line, as the host's own recv; a receive that
        // returned less keeps what came of the record (as a taken one). On the thread that runs
        // the signal handlers a signal cuts the receive short, as it does the host's recv, so
        // the receive needs no timeout (a timeout arms a kernel timer at every wait). Elsewhere
        // the receive timeout is the slice, and the wait looks at the socket again after each.
        // Any other wait for such a line wakes once the record is whole: what came of it stays
        // in the kernel until then.
        bool const sliced = rcvtimeo_ || !_PyOS_IsMainThread();
        bool const in_receive = by_record && !taken_ && forever && !no_block && deadline == Clock::time_point::max() &&
                                (!sliced || set_rcvtimeo(f));
        if (by_record && !taken_ && !in_receive) target = need;
        target = std::clamp<std::size_t>(target, 1, kMaxLowat);
        if (target > 1 || lowat_ >= 0) set_lowat(f, static_cast<int>(target));
        if (in_receive && lowat_ == static_cast<int>(target)) {
            std::uint64_t const asked = ticks();
            std::int64_t const asked_ns = sliced ? now_ns() : 0;  // a slice's end told from a refusal
            std::ptrdiff_t const k = take_record(f, need, true);
            int const e = errno;
            bool const at_once = ticks() - asked < kAtOnceTicks;
            std::int64_t const came = now_ns();
            if (k > 0) {
                begin_ = pos_ = 0;
                end_ = static_cast<std::size_t>(k);
                taken_ = true;
            }
            if (PyErr_CheckSignals() != 0) throw Raised{};
            if (k == 0) return core::Fill::closed;
            if (k > 0) {
                if (end_ >= ready) {
                    filled_ns = came;
                    // Records that were there without a wait, several in a row: more are queued
                    // behind them, and the next read looks at them at once. One alone is as a
                    // rule a record that came while the last was decoded, with none behind it
                    // (a look would find nothing and cost a call).
                    at_once_run_ = at_once ? at_once_run_ + 1 : 0;
                    if (at_once_run_ >= kAtOnceRun) {
                        live_ = false;
                        at_once_run_ = 0;
                    }
                    return core::Fill::more;
                }
                progressed();  // cut short: the rest is read as that of a taken record
                continue;
            }
            if (e == EAGAIN || e == EWOULDBLOCK) {
                // the slice passed, or the socket does not block (the host's code made it
                // non-blocking, or gave it a receive timeout of its own): wait in poll
                if (!sliced || std::chrono::nanoseconds(came - asked_ns) < std::chrono::milliseconds(kWaitSliceMs / 2))
                    no_block = true;
                continue;
            }
            if (e != EINTR) raise_errno(e);
            continue;
        }
        pollfd p{f, static_cast<short>(POLLIN | POLLRDHUP), 0};
        auto const ns = std::chrono::duration_cast<std::chrono::nanoseconds>(slice).count();
        timespec const ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
        int r = 0, pe = 0;
        Py_BEGIN_ALLOW_THREADS
        r = ::ppoll(&p, 1, &ts, nullptr);
        pe = errno;
        Py_END_ALLOW_THREADS
        if (r < 0 && pe != EINTR) raise_errno(pe);
        woke = r > 0;
        ticked = ticked || (r == 0 && Clock::now() >= tick_at);
        if (r > 0) {
            if (p.revents & POLLNVAL) raise_errno(EBADF);
            // The records queued before a reset are read first: the look reports the error
            // once nothing whole is left (a receive on an empty queue returns it).
            if (p.revents & POLLERR) failed = true;
            if (p.revents & (POLLHUP | POLLRDHUP)) hung_up = true;
        }
        if (PyErr_CheckSignals() != 0) throw Raised{};
    }
#else
    (void)need;
    (void)ready;
    return core::Fill::error;
#endif
}

}  // namespace tickwire::feed
