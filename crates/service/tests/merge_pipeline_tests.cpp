// The merge pipeline suite: three cases drive the merge, the repository and the read model, and
// main hands them to GoogleTest from the case table at the end of this file. Each case's name
// and checks stand on the lines that the table and the reports name: keep them there.
#include <string>

#include "service.hpp"
#include "support/suite_checks.hpp"

namespace suite {
fn merge_precedence_prefers_github_identity_and_shopify_shipment() {
    sync::MergeInput input;
    input.github = {
        .github_id = "gh-1",
        .discord_username = "octo",
        .attr_1 = "1",
        .attr_2 = std::nullopt,
        .attr_3 = std::nullopt,
        .github_login = "octocat",
        .attr_4 = std::nullopt,
        .attr_5 = std::nullopt,
        .attr_6 = std::nullopt,
        .attr_7 = std::nullopt,
        .attr_8 = std::nullopt,
        .list_1 = {},
        .list_2 = {},
    };
    input.shopify_customer = {
        .github_login = "octocat",
        .github_id = "gh-1",
        .customer_id = "shop-1",
        .missing_fields = {},
    };
    input.shopify_shipment = {
        .order_id = "o1",
        .fulfillment_status = "Shipped",
        .tracking_status = "In Transit",
    };
    input.existing = std::nullopt;

    const sync::MergeResult result = sync::merge_recipient(std::move(input));
    SUITE_EQ(result.recipient.github_id, present("gh-1"));
    SUITE_EQ(result.recipient.shopify_customer_id, present("shop-1"));
    // Identity comes from GitHub and the order from the shipment, whatever the customer side
    // names; the order id is checked against a text of its own, owned like the one the merge
    // returns.
    SUITE_EQ(result.recipient.shopify_order_id, std::optional<std::string>("o1"));
}

// A stored manual override against a provider that disagrees with it.
fn merge_conflicts_and_overrides_preserve_manual_value() {
    sync::MergeInput input;
    // The stored record holds the Discord username that was entered by hand, as the override and
    // as its effective value; the provider brings another.
    input.existing = sync::MergedRecipient{
        .recipient_id = "octocat",
        .github_id = "gh-old",
        .shopify_customer_id = "shop-1",
        .shopify_order_id = std::nullopt,
        .discord_username = "override",
        .attr_1 = "1",
        .missing_fields = {},
        .discrepancy = {.warning = false, .message = std::nullopt},
        .manual_overrides = {.discord_username = "override"},
        .version = 7,
        .attr_5 = std::nullopt,
        .attr_7 = std::nullopt,
        .attr_8 = std::nullopt,
        .list_1 = {},
        .list_2 = {},
    };

    input.github = {
        .github_id = "gh-1",
        .discord_username = "upstream",
        .attr_1 = "1",
        .attr_2 = std::nullopt,
        .attr_3 = std::nullopt,
        .github_login = "octocat",
        .attr_4 = std::nullopt,
        .attr_5 = std::nullopt,
        .attr_6 = std::nullopt,
        .attr_7 = std::nullopt,
        .attr_8 = std::nullopt,
        .list_1 = {},
        .list_2 = {},
    };
    input.shopify_customer = {
        .github_login = "octocat",
        .github_id = "gh-1",
        .customer_id = "shop-1",
        .missing_fields = {},
    };
    input.shopify_shipment = {
        .order_id = "o1",
        .fulfillment_status = "Delivered",
        .tracking_status = "Delivered",
    };
    // Merging over the stored record: without it there would be neither a stored value to
    // disagree with nor an override to keep.
    const sync::MergeResult result = sync::merge_recipient(std::move(input));
    SUITE_EQ(result.recipient.discord_username, present("override"));
    // The provider's "upstream" disagrees with the stored value, so the builder leaves a note;
    // the merge adds its own for keeping the manual value. A provider that agreed with the
    // override would leave none.
    SUITE_CHECK(!result.conflict_notes.empty(),
                "assertion failed: !result.conflict_notes.is_empty()");
}

fn merge_pipeline_tests_store_conflicts_and_expose_discrepancy_in_api_snapshot() {
    db::RecipientRepository repository;
    sync::MergeInput input;
    input.github = {
        .github_id = "gh-1",
        .discord_username = "octo",
        .attr_1 = "1",
        .attr_2 = std::nullopt,
        .attr_3 = std::nullopt,
        .github_login = "octocat",
        .attr_4 = std::nullopt,
        .attr_5 = std::nullopt,
        .attr_6 = std::nullopt,
        .attr_7 = std::nullopt,
        .attr_8 = std::nullopt,
        .list_1 = {},
        .list_2 = {},
    };
    input.shopify_customer = {
        .github_login = "octocat",
        .github_id = "gh-1",
        .customer_id = std::nullopt,
        .missing_fields = {"shopify_customer_id"},
    };
    input.shopify_shipment = {
        .order_id = std::nullopt,
        .fulfillment_status = std::nullopt,
        .tracking_status = std::nullopt,
    };
    input.existing = std::nullopt;
    const sync::MergeResult result = sync::merge_recipient(std::move(input));
    // The first save of a recipient is always accepted, so its result says nothing here.
    static_cast<void>(repository.save_recipient(result.recipient, 0));
    repository.save_conflict_notes(result.recipient.recipient_id, result.conflict_notes);
    auto snapshot_result = api::recipient_snapshot(repository, "octocat");
    SUITE_TAKE_VALUE(snapshot, snapshot_result, "snapshot");
    SUITE_CHECK(snapshot.discrepancy_warning, "assertion failed: snapshot.discrepancy_warning");
    SUITE_EQ(snapshot.discrepancy_message, present(sync::kDiscrepancyMessage));
}

// One case of the suite: its name, where that name stands in this file and how to run it.
struct CaseDescriptor {
    enum class Kind { Unit, Integration };

    const char* name;
    const char* file;
    int line;
    int first_column;
    int end_column;  // one past the name's last column
    bool ignored;
    bool expected_to_fail;
    Kind kind;
    void (*body)();
};

// Sorted by name, as GoogleTest lists them.
constexpr CaseDescriptor kCases[] = {
    {
        .name = "merge_conflicts_and_overrides_preserve_manual_value",
        .file = "crates/service/tests/merge_pipeline_tests.cpp",
        .line = 50,
        .first_column = 4,
        .end_column = 55,
        .ignored = false,
        .expected_to_fail = false,
        .kind = CaseDescriptor::Kind::Integration,
        .body = merge_conflicts_and_overrides_preserve_manual_value,
    },
    {
        .name = "merge_pipeline_tests_store_conflicts_and_expose_discrepancy_in_api_snapshot",
        .file = "crates/service/tests/merge_pipeline_tests.cpp",
        .line = 109,
        .first_column = 4,
        .end_column = 79,
        .ignored = false,
        .expected_to_fail = false,
        .kind = CaseDescriptor::Kind::Integration,
        .body = merge_pipeline_tests_store_conflicts_and_expose_discrepancy_in_api_snapshot,
    },
    {
        .name = "merge_precedence_prefers_github_identity_and_shopify_shipment",
        .file = "crates/service/tests/merge_pipeline_tests.cpp",
        .line = 10,
        .first_column = 4,
        .end_column = 65,
        .ignored = false,
        .expected_to_fail = false,
        .kind = CaseDescriptor::Kind::Integration,
        .body = merge_precedence_prefers_github_identity_and_shopify_shipment,
    },
};

// GoogleTest has no notion of a case that is meant to fail; such a row could not be run.
static_assert([] {
    for (const CaseDescriptor& row : kCases) {
        if (row.expected_to_fail) {
            return false;
        }
    }
    return true;
}());

class Case : public testing::Test {
public:
    explicit Case(void (*body)()) : body_(body) {}
    void TestBody() override { body_(); }

private:
    void (*body_)();
};

}  // namespace suite

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    suite::report_columns();
    for (const suite::CaseDescriptor& row : suite::kCases) {
        // GoogleTest skips a test whose name starts with DISABLED_ unless asked to run it.
        const std::string name = row.ignored ? std::string("DISABLED_") + row.name : row.name;
        testing::RegisterTest(
            "merge_pipeline_tests", name.c_str(), nullptr, nullptr, row.file, row.line,
            [body = row.body]() -> testing::Test* { return new suite::Case(body); });
    }
    return RUN_ALL_TESTS();
}
