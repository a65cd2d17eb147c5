#pragma once
// Column builders laid out as Arrow arrays: a validity bitmap (one bit per row, least significant
// bit first; bits past the last row are unspecified, as Arrow allows) and the value buffers of
// the column's type. A finished set of columns is a Batch;
// core/arrow_export.hpp hands its buffers to Arrow consumers without a copy.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "utf8.hpp"

namespace tickwire::core {

enum class ColumnKind : std::uint8_t {
    int64,      // int64
    float64,    // float64
    utf8,       // utf8: int32 offsets and the characters
    binary,     // binary: int32 offsets and the bytes
    dict_utf8,  // dictionary<int32, utf8>: codes here, the distinct texts in dictionary()
    time_us,    // time64[us]: microseconds since midnight
    list,       // list<child>: int32 offsets into the one child
    structure,  // struct<children>: one child per member, each as long as the struct
};

// Where a caller remembers the code a text got in a dictionary column, so that a repeated text
// costs no hashing. Valid while `generation` matches the column's.
struct DictSlot {
    std::uint64_t generation = 0;
    std::int32_t code = 0;
};

inline constexpr int kBitsPerByte = 8;

// Large column buffers freed are kept for the next batches, up to a bound: a stream frees one
// batch's columns as it fills the next ones, and memory fresh from the system costs a page fault
// every 4 KiB. Any thread may give back (a consumer releases a batch where it likes). Once the
// pool is full, a buffer given back makes room by freeing the ones kept longest: the buffers kept
// are those of what the process decodes now, not of the first feed it read (a stream of another
// feed, with buffers of other sizes, would find none of its own otherwise).
class BufferPool {
public:
    static constexpr std::size_t kMinBytes = std::size_t{64} << 10;   // smaller ones: malloc's own
    static constexpr std::size_t kMaxKeptBytes = std::size_t{32} << 20;
    static constexpr std::size_t kMaxKept = 64;

    static BufferPool& instance() {
        static BufferPool* const pool = new BufferPool;  // never destroyed: a release may come at exit
        return *pool;
    }

    void* allocate(std::size_t bytes) {
        if (bytes >= kMinBytes) {
            std::lock_guard<std::mutex> const lock(mutex_);
            // The newest first: the likeliest to be still in the caches.
            for (std::size_t i = kept_.size(); i-- > 0;) {
                if (kept_[i].bytes != bytes) continue;
                void* const p = kept_[i].p;
                kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(i));
                kept_bytes_ -= bytes;
                return p;
            }
        }
        return ::operator new(bytes);
    }

    void deallocate(void* p, std::size_t bytes) noexcept {
        if (bytes >= kMinBytes && bytes <= kMaxKeptBytes) {
            std::array<void*, kMaxKept> freed;  // freed outside the lock
            std::size_t drop = 0;
            {
                std::lock_guard<std::mutex> const lock(mutex_);
                while (kept_.size() - drop >= kMaxKept || kept_bytes_ + bytes > kMaxKeptBytes) {
                    freed[drop] = kept_[drop].p;
                    kept_bytes_ -= kept_[drop++].bytes;
                }
                kept_.erase(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(drop));
                kept_.push_back({p, bytes});  // never beyond kMaxKept: reserved
                kept_bytes_ += bytes;
            }
            for (std::size_t i = 0; i < drop; ++i) ::operator delete(freed[i]);
            return;
        }
        ::operator delete(p);
    }

private:
    BufferPool() { kept_.reserve(kMaxKept); }
    struct Kept {
        void* p;
        std::size_t bytes;
    };
    std::mutex mutex_;
    std::vector<Kept> kept_;  // oldest first
    std::size_t kept_bytes_ = 0;
};

// The allocator of column buffers: through the pool, and a resize leaves new numbers unset (bulk
// appends write every one of them; zeroing first would touch the memory twice).
template <class T>
struct UninitAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitAllocator<U>;
    };
    UninitAllocator() = default;
    template <class U>
    UninitAllocator(UninitAllocator<U> const&) noexcept {}
    T* allocate(std::size_t n) {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(BufferPool::instance().allocate(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { BufferPool::instance().deallocate(p, n * sizeof(T)); }
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};
template <class T>
using NumberBuffer = std::vector<T, UninitAllocator<T>>;

class Column {
public:
    Column(ColumnKind kind, std::string name, std::vector<Column> children = {})
        : kind_(kind), name_(std::move(name)), children_(std::move(children)) {
        if (kind_ == ColumnKind::utf8 || kind_ == ColumnKind::binary || kind_ == ColumnKind::list) offsets_.push_back(0);
        if (kind_ == ColumnKind::dict_utf8) children_.assign(1, Column(ColumnKind::utf8, ""));
        static std::atomic<std::uint64_t> next_generation{0};
        generation_ = ++next_generation;
    }

    ColumnKind kind() const { return kind_; }
    std::string const& name() const { return name_; }
    std::int64_t length() const { return length_; }
    std::int64_t null_count() const { return null_count_; }

    // Buffers as Arrow reads them. The validity bitmap is null when no row is null.
    std::uint8_t const* validity() const { return null_count_ == 0 ? nullptr : validity_.data(); }
    void const* values() const {
        switch (kind_) {
            case ColumnKind::int64:
            case ColumnKind::time_us: return i64_.data();
            case ColumnKind::float64: return f64_.data();
            case ColumnKind::dict_utf8: return codes_.data();
            default: return nullptr;
        }
    }
    std::int32_t const* offsets() const { return offsets_.data(); }
    char const* chars() const { return chars_.data(); }
    std::vector<Column> const& children() const { return children_; }  // list, struct
    Column const& dictionary() const { return children_[0]; }           // dict_utf8
    Column& child(std::size_t i = 0) { return children_[i]; }

    // Value bytes held, for reports of memory use.
    std::size_t nbytes() const {
        std::size_t n = validity_.size() + 8 * i64_.size() + 8 * f64_.size() + 4 * offsets_.size() +
                        chars_.size() + 4 * codes_.size();
        for (auto const& c : children_) n += c.nbytes();
        return n;
    }

    // Appends. Each adds one row.
    void append_int(std::int64_t v) {
        i64_.push_back(v);
        push_valid(true);
    }
    void append_double(double v) {
        f64_.push_back(v);
        push_valid(true);
    }
    void append_time_us(std::int64_t v) { append_int(v); }
    // `s` must be UTF-8: every text the decoders write is (ASCII, or a K-bar body checked as
    // UTF-8 and cut at characters) but the product codes, which go through dict_code.
    void append_text(std::string_view s) {
        chars_.append(s);
        offsets_.push_back(static_cast<std::int32_t>(chars_.size()));
        push_valid(true);
    }
    void append_bytes(Bytes b) {
        chars_.append(reinterpret_cast<char const*>(b.data()), b.size());
        offsets_.push_back(static_cast<std::int32_t>(chars_.size()));
        push_valid(true);
    }
    void append_dict(std::string_view s, DictSlot& slot) {
        codes_.push_back(dict_code(s, slot));
        push_valid(true);
    }
    // The code of `s` in this dictionary column (added to the dictionary when new); no row.
    // Arrow text is UTF-8: a host's code may hold lone surrogates (as surrogatepass encodes
    // them), which the dictionary holds as U+FFFD. Checked once per slot and batch, not per row.
    std::int32_t dict_code(std::string_view s, DictSlot& slot) {
        if (slot.generation != generation_) {
            Bytes const bytes(reinterpret_cast<std::uint8_t const*>(s.data()), s.size());
            std::string text = is_ascii(bytes) || is_valid_utf8(bytes) ? std::string(s) : valid_utf8(s);
            auto const [it, fresh] = dict_.try_emplace(std::move(text), static_cast<std::int32_t>(dict_.size()));
            if (fresh) children_[0].append_text(it->first);
            slot = DictSlot{generation_, it->second};
        }
        return slot.code;
    }

    // Bulk appends: `n` valid rows at once, whose values the caller writes through the pointer
    // returned (int64 and time, float64, dictionary codes), or one character each (utf8).
    // set_null then marks single rows among them null.
    std::int64_t* extend_int(std::size_t n) { return extend(i64_, n); }
    double* extend_double(std::size_t n) { return extend(f64_, n); }
    std::int32_t* extend_codes(std::size_t n) { return extend(codes_, n); }
    char* extend_chars1(std::size_t n) {
        auto const base = static_cast<std::int32_t>(chars_.size());
        std::size_t const at = offsets_.size();
        offsets_.resize(at + n);
        for (std::size_t i = 0; i < n; ++i) offsets_[at + i] = base + static_cast<std::int32_t>(i) + 1;
        chars_.resize(chars_.size() + n);
        grow_valid(n);
        return chars_.data() + base;
    }
    // Row `row` (one of the rows given by the last extend) holds no value.
    void set_null(std::int64_t row) {
        if (validity_.empty()) validity_.assign((static_cast<std::size_t>(length_) + kBitsPerByte - 1) / kBitsPerByte, 0xFF);
        auto const r = static_cast<std::size_t>(row);
        auto const mask = static_cast<std::uint8_t>(1u << (r % kBitsPerByte));
        if (validity_[r / kBitsPerByte] & mask) {
            validity_[r / kBitsPerByte] &= static_cast<std::uint8_t>(~mask);
            ++null_count_;
        }
    }
    // A list row: append its items to child() first, then close the row.
    void end_list() {
        offsets_.push_back(static_cast<std::int32_t>(children_[0].length()));
        push_valid(true);
    }
    // A struct row: append one row to every member first, then close the row.
    void end_struct() { push_valid(true); }
    // `n` struct rows at once: every member extended by n first.
    void end_structs(std::size_t n) { grow_valid(n); }
    // `n` list rows of `items` items each at once: child() extended by n * items first.
    void end_lists(std::size_t n, std::size_t items) {
        std::size_t const at = offsets_.size();
        std::int32_t const base = offsets_.back();
        offsets_.resize(at + n);
        std::int32_t* out = offsets_.data() + at;
        auto const step = static_cast<std::int32_t>(items);
        for (std::size_t i = 0; i < n; ++i) out[i] = base + step * static_cast<std::int32_t>(i + 1);
        grow_valid(n);
    }
    // A list whose rows always hold `items` items: reserve makes room for them from the first
    // row on (otherwise from what the rows so far hold).
    void set_items_per_row(std::size_t items) { items_per_row_ = items; }

    void append_null() {
        switch (kind_) {
            case ColumnKind::int64:
            case ColumnKind::time_us: i64_.push_back(0); break;
            case ColumnKind::float64: f64_.push_back(0); break;
            case ColumnKind::utf8:
            case ColumnKind::binary: offsets_.push_back(static_cast<std::int32_t>(chars_.size())); break;
            case ColumnKind::dict_utf8: codes_.push_back(0); break;
            case ColumnKind::list: offsets_.push_back(static_cast<std::int32_t>(children_[0].length())); break;
            case ColumnKind::structure:
                for (auto& c : children_) c.append_null();
                break;
        }
        push_valid(false);
    }

    // Drops every row from `rows` on (a record that failed half-way through its columns).
    void truncate(std::int64_t rows) {
        if (rows >= length_) return;
        auto const n = static_cast<std::size_t>(rows);
        switch (kind_) {
            case ColumnKind::int64:
            case ColumnKind::time_us: i64_.resize(n); break;
            case ColumnKind::float64: f64_.resize(n); break;
            case ColumnKind::utf8:
            case ColumnKind::binary:
                offsets_.resize(n + 1);
                chars_.resize(static_cast<std::size_t>(offsets_.back()));
                break;
            case ColumnKind::dict_utf8: codes_.resize(n); break;
            case ColumnKind::list:
                offsets_.resize(n + 1);
                children_[0].truncate(offsets_.back());
                break;
            case ColumnKind::structure:
                for (auto& c : children_) c.truncate(rows);
                break;
        }
        length_ = rows;
        if (validity_.empty()) return;  // no null so far
        validity_.resize((n + kBitsPerByte - 1) / kBitsPerByte);
        null_count_ = 0;
        for (std::size_t i = 0; i < n; ++i)
            if (!(validity_[i / kBitsPerByte] >> (i % kBitsPerByte) & 1)) ++null_count_;
    }

    // Room for `rows` more rows without reallocation (list items are not counted).
    void reserve(std::size_t rows) {
        auto const n = static_cast<std::size_t>(length_) + rows;
        switch (kind_) {
            case ColumnKind::int64:
            case ColumnKind::time_us: i64_.reserve(n); break;
            case ColumnKind::float64: f64_.reserve(n); break;
            case ColumnKind::utf8:
            case ColumnKind::binary:
                offsets_.reserve(n + 1);
                chars_.reserve(chars_.size() + guess(rows, chars_.size(), sizeof(char)));
                break;
            case ColumnKind::list:
                offsets_.reserve(n + 1);
                if (items_per_row_ > 0)
                    for (auto& c : children_) c.reserve(std::min(rows * items_per_row_, kMaxGuessBytes / sizeof(std::int64_t)));
                else if (length_ > 0)  // items as many a row as so far
                    for (auto& c : children_) c.reserve(guess(rows, static_cast<std::size_t>(c.length()), sizeof(std::int64_t)));
                break;
            case ColumnKind::dict_utf8: codes_.reserve(n); break;
            case ColumnKind::structure:
                for (auto& c : children_) c.reserve(rows);
                break;
        }
    }

    // Gives back the room of a buffer that uses less than half of it: a batch may be kept for
    // long. One that uses more keeps its room, as a grown vector does: giving it back would copy
    // every row (as much as decoding them once more, the new memory faulted in page by page).
    void shrink() {
        shrink_buffer(i64_);
        shrink_buffer(f64_);
        shrink_buffer(offsets_);
        shrink_buffer(chars_);
        shrink_buffer(codes_);
        shrink_buffer(validity_);
        dict_ = {};
        for (auto& c : children_) c.shrink();
    }

    // An empty column of the same name, type and members.
    Column empty_like() const {
        std::vector<Column> kids;
        if (kind_ == ColumnKind::list || kind_ == ColumnKind::structure)
            for (auto const& c : children_) kids.push_back(c.empty_like());
        Column c(kind_, name_, std::move(kids));
        c.items_per_row_ = items_per_row_;
        return c;
    }

private:
    // Room for the items of `rows` more rows, as many a row as the `items` of the rows so far (at
    // least one), within kMaxGuessBytes: a first row may be far from typical.
    static constexpr std::size_t kMaxGuessBytes = std::size_t{8} << 20;
    std::size_t guess(std::size_t rows, std::size_t items, std::size_t item_size) const {
        std::size_t const so_far = static_cast<std::size_t>(length_);
        std::size_t const per_row = so_far > 0 ? (items + so_far - 1) / so_far : 1;
        return std::min(rows * std::max<std::size_t>(per_row, 1), kMaxGuessBytes / item_size);
    }

    template <class V>
    static void shrink_buffer(V& v) {
        if (v.size() < v.capacity() / 2) v.shrink_to_fit();
    }
    template <class T>
    [[gnu::always_inline]] T* extend(NumberBuffer<T>& v, std::size_t n) {
        std::size_t const at = v.size();
        v.resize(at + n);
        grow_valid(n);
        return v.data() + at;
    }
    // n more valid rows.
    void grow_valid(std::size_t n) {
        auto const from = static_cast<std::size_t>(length_);
        length_ += static_cast<std::int64_t>(n);
        if (validity_.empty()) return;
        // The bits past the old last row may be anything (a truncated null): set them.
        for (std::size_t r = from; r < from + n && r % kBitsPerByte != 0; ++r)
            if (r / kBitsPerByte < validity_.size()) validity_[r / kBitsPerByte] |= static_cast<std::uint8_t>(1u << (r % kBitsPerByte));
        validity_.resize((static_cast<std::size_t>(length_) + kBitsPerByte - 1) / kBitsPerByte, 0xFF);
    }

    // The bitmap is only made once a null arrives: until then every row is valid, and a row
    // costs no bit.
    void push_valid(bool valid) {
        if (valid && validity_.empty()) [[likely]] {
            ++length_;
            return;
        }
        push_with_bitmap(valid);
    }

    [[gnu::noinline]] void push_with_bitmap(bool valid) {
        if (validity_.empty()) validity_.assign((static_cast<std::size_t>(length_) + kBitsPerByte) / kBitsPerByte, 0xFF);
        auto const row = static_cast<std::size_t>(length_);
        if (row / kBitsPerByte >= validity_.size()) validity_.push_back(0xFF);
        auto const mask = static_cast<std::uint8_t>(1u << (row % kBitsPerByte));
        if (valid) {
            validity_[row / kBitsPerByte] |= mask;
        } else {
            validity_[row / kBitsPerByte] &= static_cast<std::uint8_t>(~mask);
            ++null_count_;
        }
        ++length_;
    }

    ColumnKind kind_;
    std::string name_;
    std::int64_t length_ = 0, null_count_ = 0;
    std::vector<std::uint8_t> validity_;
    NumberBuffer<std::int64_t> i64_;
    NumberBuffer<double> f64_;
    NumberBuffer<std::int32_t> offsets_;
    std::string chars_;
    NumberBuffer<std::int32_t> codes_;
    std::vector<Column> children_;
    std::unordered_map<std::string, std::int32_t> dict_;
    std::uint64_t generation_ = 0;
    std::size_t items_per_row_ = 0;  // list: 0 unless every row holds as many
};

// A finished record batch: equally long top-level columns, never changed again, so that any
// number of exports may share it.
struct Batch {
    std::vector<Column> columns;
    std::int64_t num_rows = 0;
};

// The columns of one batch under construction.
class BatchBuilder {
public:
    explicit BatchBuilder(std::vector<Column> schema) : columns_(std::move(schema)) {}

    std::int64_t rows() const { return rows_; }
    std::size_t size() const { return columns_.size(); }

    // The columns of a row are filled in schema order: each call gives the next one.
    Column& next() { return columns_[next_++]; }

    // Room for `rows` more rows in every column, so that a batch of a known size grows by no copy.
    void reserve(std::size_t rows) {
        for (auto& c : columns_) c.reserve(rows);
        room_ = std::max(room_, rows_ + static_cast<std::int64_t>(rows));
    }
    // The rows the last reserve made room for (in this batch).
    std::int64_t room() const { return room_; }

    // A last int64 column that end_row fills with the stamp set last (a receive time), so the
    // decoders never see it.
    void add_stamp_column(std::string name) {
        columns_.emplace_back(ColumnKind::int64, std::move(name));
        stamped_ = true;
    }
    void set_stamp(std::int64_t v) { stamp_ = v; }

    // Bulk filling: every column by position, then end_rows(n) once each has n more rows.
    Column& column(std::size_t i) { return columns_[i]; }
    void end_rows(std::size_t n) {
        if (stamped_) {
            std::int64_t* out = columns_.back().extend_int(n);
            for (std::size_t i = 0; i < n; ++i) out[i] = stamp_;
        }
        rows_ += static_cast<std::int64_t>(n);
    }

    // Every column has had its value for this row.
    void end_row() {
        if (next_ + (stamped_ ? 1 : 0) != columns_.size()) throw std::logic_error("a row filled the wrong number of columns");
        if (stamped_) columns_.back().append_int(stamp_);
        next_ = 0;
        ++rows_;
        // The first row shows how much text and how many list items a row takes: room for the
        // rest of a reserved batch by it, so that those buffers do not grow by copies either.
        if (rows_ == 1 && room_ > 1)
            for (auto& c : columns_) c.reserve(static_cast<std::size_t>(room_ - 1));
    }
    // No rows again, the columns' buffers and dictionaries kept (a builder of one row at a time).
    void clear_rows() {
        for (auto& c : columns_) c.truncate(0);
        rows_ = 0;
        next_ = 0;
    }
    Column const& column(std::size_t i) const { return columns_[i]; }
    // Every column back to rows() rows.
    void drop_partial_row() {
        for (auto& c : columns_) c.truncate(rows_);
        next_ = 0;
    }

    // The batch so far; the builder starts an empty one.
    std::shared_ptr<Batch const> take() {
        for (auto const& c : columns_)
            if (c.length() != rows_) throw std::logic_error("a batch column is not as long as the batch");
        auto batch = std::make_shared<Batch>();
        batch->num_rows = rows_;
        batch->columns.reserve(columns_.size());
        for (auto& c : columns_) {
            batch->columns.push_back(c.empty_like());
            std::swap(batch->columns.back(), c);
            batch->columns.back().shrink();
        }
        rows_ = 0;
        room_ = 0;
        return batch;
    }

private:
    std::vector<Column> columns_;
    std::int64_t rows_ = 0;
    std::int64_t room_ = 0;
    std::size_t next_ = 0;
    bool stamped_ = false;
    std::int64_t stamp_ = 0;
};

}  // namespace tickwire::core
