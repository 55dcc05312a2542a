// PostgreSQL's binary wire formats for the few types the store uses (bytea, bigint, boolean,
// one-dimensional bytea arrays, rows of its tables as composite values, and binary COPY rows).
// Private to the PostgreSQL store. Plain functions and values: safe on any number of threads at
// once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace service::db::postgres {

// Type ids of the parameters the store sends.
inline constexpr unsigned kBoolOid = 16;
inline constexpr unsigned kByteaOid = 17;
inline constexpr unsigned kInt8Oid = 20;
inline constexpr unsigned kByteaArrayOid = 1001;

// A value in binary form, or NULL.
using Field = std::optional<std::string_view>;

// Appends a big-endian integer.
void put_int16(std::string& out, std::int16_t value);
void put_int32(std::string& out, std::int32_t value);
void put_int64(std::string& out, std::int64_t value);

// Returns a bigint or a boolean in binary form.
[[nodiscard]] std::string encode_int64(std::int64_t value);
[[nodiscard]] std::string encode_bool(bool value);

// Returns a one-dimensional bytea[] in binary form; an absent element is NULL. The texts are
// copied byte for byte.
[[nodiscard]] std::string encode_bytea_array(std::span<const std::string> items);
[[nodiscard]] std::string encode_bytea_array(std::span<const Field> items);

// Appends one row of a binary COPY: its field count, then each field (NULL when absent).
void put_copy_row(std::string& out, std::span<const Field> fields);
// The header and the trailer of a binary COPY stream.
[[nodiscard]] std::string_view copy_header();
[[nodiscard]] std::string_view copy_trailer();

// Each decoder returns nothing when the bytes are not a well-formed value of its type, so that
// a reply the store cannot read is an error rather than a guess.
[[nodiscard]] std::optional<std::int64_t> decode_int64(std::string_view bytes);
[[nodiscard]] std::optional<bool> decode_bool(std::string_view bytes);
// Reads a composite value whose fields have the types `types`, in that order, into `fields` (one
// per type), whose views point into `bytes`; false for another count or another type of any
// field. It allocates nothing, so that a reply of many rows costs no allocation per row.
[[nodiscard]] bool decode_record(std::string_view bytes, std::span<const unsigned> types,
                                 std::span<Field> fields);
// The same, into an array of the types' number.
template <std::size_t N>
[[nodiscard]] std::optional<std::array<Field, N>> decode_record(
    std::string_view bytes, const std::array<unsigned, N>& types) {
    std::array<Field, N> fields{};
    if (!decode_record(bytes, types, fields)) {
        return std::nullopt;
    }
    return fields;
}
// A bytea[] without NULL elements (a one-dimensional or empty array).
[[nodiscard]] std::optional<std::vector<std::string>> decode_bytea_array(std::string_view bytes);
// The same, as views into `bytes`.
[[nodiscard]] std::optional<std::vector<std::string_view>> decode_bytea_views(
    std::string_view bytes);
// A bytea[] whose elements may be NULL.
[[nodiscard]] std::optional<std::vector<std::optional<std::string>>> decode_nullable_bytea_array(
    std::string_view bytes);

}  // namespace service::db::postgres
