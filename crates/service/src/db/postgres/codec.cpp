/*
 * Encodes and decodes PostgreSQL's binary format: integers, booleans, bytea arrays, records and
 * the pieces of a COPY stream. The encoders build on the big-endian put functions and write each
 * length before its bytes, with -1 for NULL. Apart from decode_bool, the decoders run a Reader
 * over the input. A failed read sticks in the Reader, so they can read on and ask done() at the
 * end, which also refuses leftover bytes.
 */
#include "db/postgres/codec.hpp"

#include <cstddef>
#include <limits>

namespace service::db::postgres {

namespace {

// Shifts out the highest byte first: a 16-bit 258 uses shifts 8 and 0 and gives the bytes 1 and 2.
// Taking an unsigned type keeps the right shift free of sign extension.
template <typename Unsigned>
void put_big_endian(std::string& out, Unsigned value) {
    const std::uint64_t wide = value;  // no promotion to a signed int on the way
    for (int shift = std::numeric_limits<Unsigned>::digits - 8; shift >= 0; shift -= 8) {
        out.push_back(static_cast<char>((wide >> static_cast<unsigned>(shift)) & 0xFFU));
    }
}

// Reads big-endian integers and byte runs off the front of a value; any read past the end
// fails the reader, and every later read then fails too.
class Reader {
public:
    explicit Reader(std::string_view bytes) noexcept : rest_(bytes) {}

    [[nodiscard]] bool ok() const noexcept { return ok_; }
    [[nodiscard]] bool done() const noexcept { return ok_ && rest_.empty(); }

    std::int32_t int32() noexcept {
        return static_cast<std::int32_t>(unsigned_of<std::uint32_t>());
    }
    std::int64_t int64() noexcept {
        return static_cast<std::int64_t>(unsigned_of<std::uint64_t>());
    }

    // The result is a view into the input, valid only as long as those bytes. A length of zero
    // succeeds with an empty view, so emptiness alone does not show failure; ok() does.
    std::string_view take(std::size_t length) noexcept {
        if (!ok_ || rest_.size() < length) {
            ok_ = false;
            return {};
        }
        const std::string_view taken = rest_.substr(0, length);
        rest_.remove_prefix(length);
        return taken;
    }

    // A length-prefixed field: -1 is NULL, any other negative length fails.
    Field field() noexcept {
        const std::int32_t length = int32();
        if (length == -1) {
            // NULL leaves the reader ok, whereas the malformed length below returns the same
            // nullopt but fails it. Callers that accept NULL must therefore check ok() or done().
            return std::nullopt;
        }
        if (length < 0) {
            ok_ = false;
            return std::nullopt;
        }
        // If the length itself was cut short it read as 0, and this take fails too, giving a
        // present but empty field on a failed reader.
        return take(static_cast<std::size_t>(length));
    }

private:
    // A failed take yields no bytes, so the result is 0; a zero means something only while ok()
    // holds. The bytes 0, 0, 1, 2 read as 1 * 256 + 2 = 258.
    template <typename Unsigned>
    Unsigned unsigned_of() noexcept {
        const std::string_view bytes = take(sizeof(Unsigned));
        Unsigned value = 0;
        for (const char byte : bytes) {
            value = static_cast<Unsigned>((value << 8U) | static_cast<unsigned char>(byte));
        }
        return value;
    }

    std::string_view rest_;
    bool ok_ = true;
};

// Reads an array header: one dimension (or none, for an empty array) of element type
// `element_oid`. Returns the element count. The lower bound is skipped: a list is its elements
// in order, wherever the array's subscripts start.
std::optional<std::size_t> array_length(Reader& reader, unsigned element_oid) {
    // The header is three 32-bit integers, followed by length and lower bound only when there is a
    // dimension: 12 bytes for an empty array, otherwise 20. The NULL flag is not relied on, since
    // each element's own length shows whether it is NULL.
    const std::int32_t dimensions = reader.int32();
    static_cast<void>(reader.int32());  // whether any element is NULL
    const auto oid = static_cast<unsigned>(reader.int32());
    if (!reader.ok() || oid != element_oid || dimensions < 0 || dimensions > 1) {
        return std::nullopt;
    }
    if (dimensions == 0) {
        return 0;
    }
    const std::int32_t length = reader.int32();
    static_cast<void>(reader.int32());  // lower bound
    if (!reader.ok() || length < 0) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(length);
}

template <typename Items, typename Element>
std::string encode_array(const Items& items, Element element) {
    std::size_t size = 20;
    bool has_null = false;
    // A first pass is needed because the NULL flag stands ahead of the elements. `element` runs
    // twice per item and must answer the same both times. For "ab" and a NULL the size is 20 + (4
    // + 2) + 4 = 30 bytes.
    for (const auto& item : items) {
        const Field value = element(item);
        size += 4 + (value ? value->size() : 0);
        has_null = has_null || !value;
    }
    std::string out;
    out.reserve(size);
    put_int32(out, items.empty() ? 0 : 1);
    put_int32(out, has_null ? 1 : 0);
    put_int32(out, static_cast<std::int32_t>(kByteaOid));
    if (!items.empty()) {
        put_int32(out, static_cast<std::int32_t>(items.size()));
        // The lower bound: PostgreSQL arrays start at subscript 1 by default.
        put_int32(out, 1);
    }
    for (const auto& item : items) {
        const Field value = element(item);
        if (value) {
            put_int32(out, static_cast<std::int32_t>(value->size()));
            out.append(*value);
        } else {
            put_int32(out, -1);
        }
    }
    return out;
}

// The length is explicit because the signature ends in a zero byte, which a view built from the
// bare literal would drop.
constexpr std::string_view kCopySignature("PGCOPY\n\377\r\n\0", 11);

}  // namespace

void put_int16(std::string& out, std::int16_t value) {
    put_big_endian(out, static_cast<std::uint16_t>(value));
}
void put_int32(std::string& out, std::int32_t value) {
    put_big_endian(out, static_cast<std::uint32_t>(value));
}
void put_int64(std::string& out, std::int64_t value) {
    put_big_endian(out, static_cast<std::uint64_t>(value));
}

std::string encode_int64(std::int64_t value) {
    std::string out;
    put_int64(out, value);
    return out;
}

std::string encode_bool(bool value) {
    std::string out(1, value ? '\1' : '\0');
    return out;
}

std::string encode_bytea_array(std::span<const std::string> items) {
    // The item is taken by reference because the Field views its text; a by-value parameter would
    // leave that view dangling.
    return encode_array(items, [](const std::string& item) { return Field(item); });
}

std::string encode_bytea_array(std::span<const Field> items) {
    return encode_array(items, [](const Field& item) { return item; });
}

// Appends one row: a 16-bit field count, then each field behind its 32-bit length. An empty field
// has length 0 and stays distinct from NULL. The row "ab", NULL takes 2 + (4 + 2) + 4 = 12 bytes.
void put_copy_row(std::string& out, std::span<const Field> fields) {
    put_int16(out, static_cast<std::int16_t>(fields.size()));
    for (const Field& field : fields) {
        if (field) {
            put_int32(out, static_cast<std::int32_t>(field->size()));
            out.append(*field);
        } else {
            put_int32(out, -1);
        }
    }
}

std::string_view copy_header() {
    // The signature, then no flags and no header extension.
    static constexpr char kHeader[] = "PGCOPY\n\377\r\n\0\0\0\0\0\0\0\0\0";
    // 11 signature bytes plus two 32-bit zeros make 19, which leaves out the literal's own
    // terminator.
    return {kHeader, kCopySignature.size() + 8};
}

std::string_view copy_trailer() {
    // A 16-bit -1 where the next row's field count would stand, which ends the stream.
    return {"\377\377", 2};
}

std::optional<std::int64_t> decode_int64(std::string_view bytes) {
    Reader reader(bytes);
    const std::int64_t value = reader.int64();
    // Exactly eight bytes pass: fewer fail the read, and more leave a remainder.
    return reader.done() ? std::optional(value) : std::nullopt;
}

std::optional<bool> decode_bool(std::string_view bytes) {
    // Any byte other than 0 or 1 is refused rather than taken as true.
    if (bytes.size() != 1 || (bytes.front() != '\0' && bytes.front() != '\1')) {
        return std::nullopt;
    }
    return bytes.front() == '\1';
}

// The record must hold exactly the given types in the given order. Fields are written as they are
// read, so after false some may already be overwritten; on success they view `bytes`, which must
// outlive them.
bool decode_record(std::string_view bytes, std::span<const unsigned> types,
                   std::span<Field> fields) {
    Reader reader(bytes);
    const std::int32_t count = reader.int32();
    if (!reader.ok() || count < 0 || static_cast<std::size_t>(count) != types.size() ||
        fields.size() != types.size()) {
        return false;
    }
    for (std::size_t i = 0; i < types.size(); ++i) {
        if (static_cast<unsigned>(reader.int32()) != types[i]) {
            return false;
        }
        // A broken field is not caught at once, but it fails the reader and so the final done().
        fields[i] = reader.field();
    }
    return reader.done();
}

namespace {

// The elements of a bytea[] without NULL elements, each made an `Item` from its bytes.
template <typename Item>
std::optional<std::vector<Item>> non_null_items(std::string_view bytes) {
    Reader reader(bytes);
    const std::optional<std::size_t> length = array_length(reader, kByteaOid);
    // Every element needs at least its 4 length bytes, so a larger count cannot be genuine.
    // Checking first keeps reserve bounded by the input: 28 bytes claiming 1000 elements are
    // refused, since 1000 > 7.
    if (!length || *length > bytes.size() / 4) {
        return std::nullopt;
    }
    std::vector<Item> items;
    items.reserve(*length);
    for (std::size_t i = 0; i < *length; ++i) {
        const Field item = reader.field();
        // Covers both a NULL element and a malformed negative length.
        if (!item) {
            return std::nullopt;
        }
        items.emplace_back(*item);
    }
    return reader.done() ? std::optional(std::move(items)) : std::nullopt;
}

}  // namespace

std::optional<std::vector<std::string>> decode_bytea_array(std::string_view bytes) {
    return non_null_items<std::string>(bytes);
}

// Copies no element: the views point into `bytes`, which must stay alive and unchanged while they
// are used.
std::optional<std::vector<std::string_view>> decode_bytea_views(std::string_view bytes) {
    return non_null_items<std::string_view>(bytes);
}

std::optional<std::vector<std::optional<std::string>>> decode_nullable_bytea_array(
    std::string_view bytes) {
    Reader reader(bytes);
    const std::optional<std::size_t> length = array_length(reader, kByteaOid);
    if (!length || *length > bytes.size() / 4) {
        return std::nullopt;
    }
    std::vector<std::optional<std::string>> items;
    items.reserve(*length);
    for (std::size_t i = 0; i < *length; ++i) {
        const Field item = reader.field();
        // A malformed negative length is also stored as a NULL here; done() below then rejects the
        // whole array.
        items.push_back(item ? std::optional<std::string>(*item) : std::nullopt);
    }
    return reader.done() ? std::optional(std::move(items)) : std::nullopt;
}

}  // namespace service::db::postgres
