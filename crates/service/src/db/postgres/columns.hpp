// The store's tables described once: each table's columns, by name, SQL type and wire type id,
// in the order the table holds them. The statements' column lists, their parameter types, the
// COPY lists, the DDL and the reply decoder are made from this description or checked against
// it at compile time (static_assert), so that a column added, moved or retyped in one place
// cannot leave another behind. Private to the store; constants only.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <stdexcept>
#include <string_view>

#include "codec.hpp"

namespace service::db::postgres::columns {

struct Column {
    std::string_view name;
    std::string_view type;  // as the DDL spells it
    unsigned oid;           // as the binary protocol sends it
};

// A column of each of the four types the store uses.
consteval Column bytea(std::string_view name) {
    return {.name = name, .type = "bytea", .oid = kByteaOid};
}
consteval Column bytea_list(std::string_view name) {
    return {.name = name, .type = "bytea[]", .oid = kByteaArrayOid};
}
consteval Column boolean(std::string_view name) {
    return {.name = name, .type = "boolean", .oid = kBoolOid};
}
consteval Column bigint(std::string_view name) {
    return {.name = name, .type = "bigint", .oid = kInt8Oid};
}

inline constexpr Column kDigest = bytea("id_digest");
inline constexpr Column kSeq = bigint("seq");

// service_recipients: a recipient's id is keyed by its digest, which the table generates.
inline constexpr std::array<Column, 17> kRecipients = {{
    kDigest,
    bytea("recipient_id"),
    bytea("github_id"),
    bytea("shopify_customer_id"),
    bytea("shopify_order_id"),
    bytea("discord_username"),
    bytea("attr_1"),
    bytea_list("missing_fields"),
    boolean("discrepancy_warning"),
    bytea("discrepancy_message"),
    bytea("override_discord_username"),
    bigint("version"),
    bytea("attr_5"),
    bytea("attr_7"),
    bytea("attr_8"),
    bytea_list("list_1"),
    bytea_list("list_2"),
}};

// service_conflict_notes: one row per id, the notes as parallel arrays.
inline constexpr std::array<Column, 7> kNotes = {{
    kDigest,
    bytea("recipient_id"),
    bytea_list("note_recipient_ids"),
    bytea_list("fields"),
    bytea_list("incoming_values"),
    bytea_list("existing_values"),
    bytea_list("messages"),
}};

// service_orders and service_shipments: rows in the order added (`seq`, which the table
// generates).
inline constexpr std::array<Column, 7> kOrders = {{
    kSeq,
    bytea("order_id"),
    bytea("recipient_id"),
    bytea("order_text_1"),
    bytea("order_text_2"),
    bytea_list("order_list"),
    bigint("order_value"),
}};
inline constexpr std::array<Column, 8> kShipments = {{
    kSeq,
    bytea("shipment_id"),
    bytea("order_id"),
    bytea("shipment_text"),
    bytea("shipment_text_1"),
    bytea("shipment_text_2"),
    boolean("active"),
    bigint("shipment_value"),
}};

// service_lookups: what a lookup reads of a recipient's orders and their active shipments, one
// row per recipient that has orders, kept by the tables' triggers. Each array holds whole rows of
// its table (the columns above, as binary composite values), in the order added, each once.
inline constexpr std::array<Column, 4> kLookups = {{
    kDigest,
    bytea("recipient_id"),
    bytea_list("orders"),
    bytea_list("shipments"),
}};

// The position of the column `name` in `table`; a name the table lacks does not compile (where
// the call is a constant expression).
template <std::size_t N>
consteval std::size_t at(const std::array<Column, N>& table, std::string_view name) {
    for (std::size_t i = 0; i < N; ++i) {
        if (table[i].name == name) {
            return i;
        }
    }
    throw std::logic_error("no such column");
}

// The wire type ids of `table`'s columns, in order: what a whole row of it decodes as.
template <std::size_t N>
consteval std::array<unsigned, N> oids(const std::array<Column, N>& table) {
    std::array<unsigned, N> out{};
    for (std::size_t i = 0; i < N; ++i) {
        out[i] = table[i].oid;
    }
    return out;
}

// The wire type ids of `table`'s columns from `first` on, in order: the parameters of a statement
// that writes those columns.
template <std::size_t First, std::size_t N>
consteval std::array<unsigned, N - First> oids_from(const std::array<Column, N>& table) {
    std::array<unsigned, N - First> out{};
    for (std::size_t i = First; i < N; ++i) {
        out[i - First] = table[i].oid;
    }
    return out;
}

// A statement joined from `parts`, as one NUL-terminated text: statements that share a part
// are made from it, so that the part is written once.
template <std::size_t... N>
consteval std::array<char, (N + ...) - sizeof...(N) + 1> join(const char (&... parts)[N]) {
    std::array<char, (N + ...) - sizeof...(N) + 1> out{};
    std::size_t at = 0;
    for (const std::string_view part : {std::string_view(parts, N - 1)...}) {
        for (const char c : part) {
            out[at++] = c;
        }
    }
    return out;
}

namespace detail {

constexpr bool is_space(char c) {
    return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}
constexpr bool is_word(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}
constexpr std::size_t skip_space(std::string_view sql, std::size_t at) {
    while (at < sql.size() && is_space(sql[at])) {
        ++at;
    }
    return at;
}
constexpr std::string_view word_at(std::string_view sql, std::size_t at) {
    std::size_t end = at;
    while (end < sql.size() && is_word(sql[end])) {
        ++end;
    }
    return sql.substr(at, end - at);
}
constexpr bool skipped(std::string_view name, std::initializer_list<std::string_view> names) {
    for (const std::string_view skip : names) {
        if (skip == name) {
            return true;
        }
    }
    return false;
}

}  // namespace detail

// Whether the comma-separated list that `opening` starts in `sql` (and `closing` ends) names
// exactly `table`'s columns, but those in `except`, in the table's order.
template <std::size_t N>
consteval bool lists(std::string_view sql, std::string_view opening,
                     const std::array<Column, N>& table,
                     std::initializer_list<std::string_view> except = {},
                     std::string_view closing = ")") {
    std::size_t at = sql.find(opening);
    if (at == std::string_view::npos) {
        return false;
    }
    at += opening.size();
    bool first = true;
    for (const Column& column : table) {
        if (detail::skipped(column.name, except)) {
            continue;
        }
        at = detail::skip_space(sql, at);
        if (!first) {
            if (at >= sql.size() || sql[at] != ',') {
                return false;
            }
            at = detail::skip_space(sql, at + 1);
        }
        first = false;
        const std::string_view name = detail::word_at(sql, at);
        if (name != column.name) {
            return false;
        }
        at += name.size();
    }
    at = detail::skip_space(sql, at);
    return sql.substr(at).starts_with(closing);
}

// Whether `sql` assigns parameter `$number` to the column `name` ("name = $number").
consteval bool assigns(std::string_view sql, std::string_view name, std::size_t number) {
    for (std::size_t at = sql.find(name); at != std::string_view::npos;
         at = sql.find(name, at + 1)) {
        if (at > 0 && detail::is_word(sql[at - 1])) {
            continue;
        }
        std::size_t next = at + name.size();
        if (!sql.substr(next).starts_with(" = $")) {
            continue;
        }
        next += 4;
        std::size_t value = 0;
        const std::size_t digits = next;
        while (next < sql.size() && sql[next] >= '0' && sql[next] <= '9') {
            value = value * 10 + static_cast<std::size_t>(sql[next] - '0');
            ++next;
        }
        if (next > digits && value == number) {
            return true;
        }
    }
    return false;
}

// Whether the `CREATE TABLE name (` in `ddl` defines `table`'s columns first, each with its type
// and in order; with `exactly`, no others either.
template <std::size_t N>
consteval bool defines(std::string_view ddl, std::string_view create,
                       const std::array<Column, N>& table, bool exactly) {
    std::size_t at = ddl.find(create);
    if (at == std::string_view::npos) {
        return false;
    }
    at += create.size();
    for (std::size_t i = 0; i < N; ++i) {
        at = detail::skip_space(ddl, at);
        const std::string_view name = detail::word_at(ddl, at);
        at = detail::skip_space(ddl, at + name.size());
        if (name != table[i].name || ddl.substr(at, table[i].type.size()) != table[i].type ||
            (at + table[i].type.size() < ddl.size() &&
             !detail::is_space(ddl[at + table[i].type.size()]) &&
             ddl[at + table[i].type.size()] != ',')) {
            return false;
        }
        // The rest of the definition, up to the comma or parenthesis that ends it.
        for (int depth = 0; at < ddl.size(); ++at) {
            const char c = ddl[at];
            if (depth == 0 && (c == ',' || c == ')')) {
                break;
            }
            depth += c == '(' ? 1 : (c == ')' ? -1 : 0);
        }
        if (at >= ddl.size()) {
            return false;
        }
        if (ddl[at] == ')') {
            return i + 1 == N;
        }
        ++at;  // the comma
    }
    return !exactly;
}

}  // namespace service::db::postgres::columns
