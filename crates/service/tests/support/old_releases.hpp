// The store's tables as older releases left them, for the tests of migrate: plain SQL that only
// a test runs. Constants only.
#pragma once

namespace support::postgres {

// The tables of the store's first release, which recorded no schema version, as it made them.
inline constexpr const char* kFirstReleaseTables = R"sql(
CREATE TABLE service_recipients (
    id_digest bytea GENERATED ALWAYS AS (sha256(recipient_id)) STORED PRIMARY KEY,
    recipient_id bytea NOT NULL, github_id bytea, shopify_customer_id bytea,
    shopify_order_id bytea, discord_username bytea, attr_1 bytea,
    missing_fields bytea[] NOT NULL, discrepancy_warning boolean NOT NULL,
    discrepancy_message bytea, override_discord_username bytea, version bigint NOT NULL,
    attr_5 bytea, attr_7 bytea, attr_8 bytea, list_1 bytea[] NOT NULL, list_2 bytea[] NOT NULL);
CREATE TABLE service_conflict_notes (
    id_digest bytea GENERATED ALWAYS AS (sha256(recipient_id)) STORED PRIMARY KEY,
    recipient_id bytea NOT NULL, note_recipient_ids bytea[] NOT NULL, fields bytea[] NOT NULL,
    incoming_values bytea[] NOT NULL, existing_values bytea[] NOT NULL,
    messages bytea[] NOT NULL);
CREATE TABLE service_orders (
    seq bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY, order_id bytea NOT NULL,
    recipient_id bytea NOT NULL, order_text_1 bytea, order_text_2 bytea,
    order_list bytea[] NOT NULL, order_value bigint NOT NULL,
    recipient_digest bytea GENERATED ALWAYS AS (sha256(recipient_id)) STORED,
    order_digest bytea GENERATED ALWAYS AS (sha256(order_id)) STORED);
CREATE INDEX service_orders_by_recipient ON service_orders (recipient_digest, seq);
CREATE TABLE service_shipments (
    seq bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY, shipment_id bytea NOT NULL,
    order_id bytea NOT NULL, shipment_text bytea NOT NULL, shipment_text_1 bytea,
    shipment_text_2 bytea, active boolean NOT NULL, shipment_value bigint NOT NULL,
    order_digest bytea GENERATED ALWAYS AS (sha256(order_id)) STORED);
CREATE INDEX service_active_shipments_by_order ON service_shipments (order_digest, seq)
    WHERE active;
INSERT INTO service_recipients (recipient_id, discord_username, missing_fields,
    discrepancy_warning, version, list_1, list_2)
    VALUES ('octocat', 'octo', '{}', false, 7, '{a,b}', '{}');
INSERT INTO service_conflict_notes (recipient_id, note_recipient_ids, fields, incoming_values,
    existing_values, messages)
    VALUES ('octocat', '{octocat}', '{discord_username}', '{new}', '{NULL}', '{kept}');
INSERT INTO service_orders (order_id, recipient_id, order_list, order_value)
    VALUES ('o1', 'octocat', '{}', 5), ('o2', 'octocat', '{x}', 6);
INSERT INTO service_shipments (shipment_id, order_id, shipment_text, active, shipment_value)
    VALUES ('s1', 'o2', 'on its way', true, 1), ('s2', 'o1', 'lost', false, 2);
)sql";

// What the second release's migrate ran over them: the layout of schema version 2.
inline constexpr const char* kSecondReleaseStep = R"sql(
ALTER TABLE service_orders DROP COLUMN recipient_digest, DROP COLUMN order_digest;
ALTER TABLE service_shipments DROP COLUMN order_digest;
CREATE INDEX service_orders_by_recipient ON service_orders USING hash (recipient_id);
CREATE INDEX service_orders_by_order ON service_orders USING hash (order_id);
CREATE INDEX service_shipments_by_order ON service_shipments USING hash (order_id);
CREATE TABLE service_schema_version (version integer NOT NULL);
INSERT INTO service_schema_version VALUES (2);
)sql";

}  // namespace support::postgres
