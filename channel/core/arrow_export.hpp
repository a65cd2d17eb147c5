#pragma once
// A Batch handed out through the Arrow C data interface, without copying its buffers.
//
// Every exported struct owns a node (its private_data) that holds a shared reference to the
// batch, so the buffers live as long as the last struct that points into them, whoever drops
// the batch first. Children are released by their parent's release unless a consumer has moved
// them out (it then marks the original released and releases the moved copy itself). A batch
// may be exported any number of times: it is never changed once built. The callbacks touch no
// host object, so a consumer may call them from any thread, with or without the GIL.
#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "arrow_c.hpp"
#include "columns.hpp"

namespace tickwire::core {

namespace arrow_detail {

inline constexpr char kStructFormat[] = "+s";
inline constexpr char kListFormat[] = "+l";

inline char const* format_of(ColumnKind k) {
    switch (k) {
        case ColumnKind::int64: return "l";
        case ColumnKind::float64: return "g";
        case ColumnKind::utf8: return "u";
        case ColumnKind::binary: return "z";
        case ColumnKind::dict_utf8: return "i";  // the codes; the dictionary's schema says utf8
        case ColumnKind::time_us: return "ttu";
        case ColumnKind::list: return kListFormat;
        case ColumnKind::structure: return kStructFormat;
    }
    return "n";
}

struct SchemaNode {
    std::string name;
    std::vector<ArrowSchema> kids;
    std::vector<ArrowSchema*> kid_ptrs;
    std::unique_ptr<ArrowSchema> dictionary;
};

inline void release_schema(ArrowSchema* s) {
    if (s == nullptr || s->release == nullptr) return;
    auto* node = static_cast<SchemaNode*>(s->private_data);
    for (ArrowSchema* k : node->kid_ptrs)
        if (k->release != nullptr) k->release(k);
    if (node->dictionary && node->dictionary->release != nullptr) node->dictionary->release(node->dictionary.get());
    delete node;
    s->release = nullptr;
}

inline void fill_schema(ArrowSchema* out, char const* format, std::string name, std::int64_t flags,
                        std::vector<Column> const* children, Column const* dictionary) {
    auto node = std::make_unique<SchemaNode>();
    node->name = std::move(name);
    std::size_t const n = children ? children->size() : 0;
    node->kids.resize(n);
    node->kid_ptrs.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        Column const& c = (*children)[i];
        node->kid_ptrs[i] = &node->kids[i];
        bool const nested = c.kind() == ColumnKind::list || c.kind() == ColumnKind::structure;
        fill_schema(&node->kids[i], format_of(c.kind()), c.name(), ARROW_FLAG_NULLABLE,
                    nested ? &c.children() : nullptr, c.kind() == ColumnKind::dict_utf8 ? &c.dictionary() : nullptr);
    }
    if (dictionary != nullptr) {
        node->dictionary = std::make_unique<ArrowSchema>();
        fill_schema(node->dictionary.get(), format_of(dictionary->kind()), "", ARROW_FLAG_NULLABLE, nullptr, nullptr);
    }
    *out = ArrowSchema{format, node->name.c_str(), nullptr, flags, static_cast<std::int64_t>(n),
                       n ? node->kid_ptrs.data() : nullptr, node->dictionary.get(), release_schema, node.get()};
    node.release();
}

struct ArrayNode {
    std::shared_ptr<Batch const> keep;
    std::array<void const*, 3> buffers{};
    std::vector<ArrowArray> kids;
    std::vector<ArrowArray*> kid_ptrs;
    std::unique_ptr<ArrowArray> dictionary;
};

inline void release_array(ArrowArray* a) {
    if (a == nullptr || a->release == nullptr) return;
    auto* node = static_cast<ArrayNode*>(a->private_data);
    for (ArrowArray* k : node->kid_ptrs)
        if (k->release != nullptr) k->release(k);
    if (node->dictionary && node->dictionary->release != nullptr) node->dictionary->release(node->dictionary.get());
    delete node;
    a->release = nullptr;
}

// A value buffer of an empty column has no storage of its own; consumers still expect a pointer.
alignas(64) inline constexpr std::uint8_t kEmptyBuffer[64] = {};
inline void const* nonnull(void const* p) { return p != nullptr ? p : kEmptyBuffer; }

inline void fill_array(ArrowArray* out, std::shared_ptr<Batch const> const& keep, std::int64_t length,
                       std::int64_t null_count, std::int64_t n_buffers, std::array<void const*, 3> buffers,
                       std::vector<Column> const* children, Column const* dictionary);

inline void fill_column(ArrowArray* out, std::shared_ptr<Batch const> const& keep, Column const& c) {
    void const* const validity = c.validity();
    switch (c.kind()) {
        case ColumnKind::int64:
        case ColumnKind::time_us:
        case ColumnKind::float64:
            fill_array(out, keep, c.length(), c.null_count(), 2, {validity, nonnull(c.values()), nullptr}, nullptr, nullptr);
            return;
        case ColumnKind::utf8:
        case ColumnKind::binary:
            fill_array(out, keep, c.length(), c.null_count(), 3, {validity, c.offsets(), nonnull(c.chars())}, nullptr, nullptr);
            return;
        case ColumnKind::dict_utf8:
            fill_array(out, keep, c.length(), c.null_count(), 2, {validity, nonnull(c.values()), nullptr}, nullptr,
                       &c.dictionary());
            return;
        case ColumnKind::list:
            fill_array(out, keep, c.length(), c.null_count(), 2, {validity, c.offsets(), nullptr}, &c.children(), nullptr);
            return;
        case ColumnKind::structure:
            fill_array(out, keep, c.length(), c.null_count(), 1, {validity, nullptr, nullptr}, &c.children(), nullptr);
            return;
    }
}

inline void fill_array(ArrowArray* out, std::shared_ptr<Batch const> const& keep, std::int64_t length,
                       std::int64_t null_count, std::int64_t n_buffers, std::array<void const*, 3> buffers,
                       std::vector<Column> const* children, Column const* dictionary) {
    auto node = std::make_unique<ArrayNode>();
    node->keep = keep;
    node->buffers = buffers;
    std::size_t const n = children ? children->size() : 0;
    node->kids.resize(n);
    node->kid_ptrs.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        node->kid_ptrs[i] = &node->kids[i];
        fill_column(&node->kids[i], keep, (*children)[i]);
    }
    if (dictionary != nullptr) {
        node->dictionary = std::make_unique<ArrowArray>();
        fill_column(node->dictionary.get(), keep, *dictionary);
    }
    *out = ArrowArray{length, null_count, 0, n_buffers, static_cast<std::int64_t>(n), node->buffers.data(),
                      n ? node->kid_ptrs.data() : nullptr, node->dictionary.get(), release_array, node.get()};
    node.release();
}

}  // namespace arrow_detail

// The batch's schema: a struct with one nullable child per column.
inline void export_schema(Batch const& batch, ArrowSchema* out) {
    arrow_detail::fill_schema(out, arrow_detail::kStructFormat, "", 0, &batch.columns, nullptr);
}

// The batch as a struct array (a record batch). `keep` is the batch itself.
inline void export_array(std::shared_ptr<Batch const> const& keep, ArrowArray* out) {
    arrow_detail::fill_array(out, keep, keep->num_rows, 0, 1, {nullptr, nullptr, nullptr}, &keep->columns, nullptr);
}

// A stream over batches of one schema: `schema` (a batch of the same columns, possibly empty)
// gives the schema, then each batch in turn, then the end.
namespace arrow_detail {

struct StreamState {
    std::shared_ptr<Batch const> schema;
    std::vector<std::shared_ptr<Batch const>> batches;
    std::size_t next = 0;
    std::string error;
    std::string end_error;  // when set, the stream ends with this error instead
};

inline int stream_get_schema(ArrowArrayStream* s, ArrowSchema* out) {
    auto* st = static_cast<StreamState*>(s->private_data);
    try {
        export_schema(*st->schema, out);
        return 0;
    } catch (std::bad_alloc&) {
        st->error = "out of memory";
        return ENOMEM;
    }
}

inline int stream_get_next(ArrowArrayStream* s, ArrowArray* out) {
    auto* st = static_cast<StreamState*>(s->private_data);
    if (st->next >= st->batches.size()) {
        if (!st->end_error.empty()) {
            st->error = st->end_error;
            return EIO;
        }
        out->release = nullptr;  // the end of the stream
        return 0;
    }
    try {
        export_array(st->batches[st->next], out);
        st->batches[st->next].reset();  // the consumer's array holds it now
        ++st->next;
        return 0;
    } catch (std::bad_alloc&) {
        st->error = "out of memory";
        return ENOMEM;
    }
}

inline char const* stream_last_error(ArrowArrayStream* s) {
    auto* st = static_cast<StreamState*>(s->private_data);
    return st->error.empty() ? nullptr : st->error.c_str();
}

inline void stream_release(ArrowArrayStream* s) {
    if (s == nullptr || s->release == nullptr) return;
    delete static_cast<StreamState*>(s->private_data);
    s->release = nullptr;
}

}  // namespace arrow_detail

// `end_error`, when not empty, is the error the stream ends with after the batches.
inline void export_stream(std::shared_ptr<Batch const> schema, std::vector<std::shared_ptr<Batch const>> batches,
                          ArrowArrayStream* out, std::string end_error = {}) {
    auto st = std::make_unique<arrow_detail::StreamState>();
    st->schema = std::move(schema);
    st->batches = std::move(batches);
    st->end_error = std::move(end_error);
    *out = ArrowArrayStream{arrow_detail::stream_get_schema, arrow_detail::stream_get_next,
                            arrow_detail::stream_last_error, arrow_detail::stream_release, st.release()};
}

}  // namespace tickwire::core
