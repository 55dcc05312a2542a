// Merges one recipient, saves it and prints its snapshot, then asks for one that is not there.
#include <service/service.hpp>
#include <service/version.hpp>

#include <iostream>
#include <optional>
#include <string>

namespace {

// A present value is printed in quotes and an empty optional as bare absent, so a stored text
// "absent" still looks different from no value.
std::string shown(const std::optional<std::string>& text) {
    return text ? '"' + *text + '"' : std::string("absent");
}

}  // namespace

int main() {
    using namespace service;
    std::cout << "library version: " << kVersionString << '\n';

    // The result stays non-const because its conflict notes are moved out further down.
    sync::MergeResult merged = sync::merge_recipient({
        .github = {.github_id = "gh-1", .discord_username = "octo", .github_login = "octocat"},
        .shopify_customer = {.customer_id = std::nullopt,
                             .missing_fields = {"shopify_customer_id"}},
        .shopify_shipment = {.order_id = "o1"},
    });

    db::RecipientRepository repository;
    const auto version = repository.save_recipient(merged.recipient, 0);
    if (!version) {
        std::cerr << "save refused at version " << version.error().actual << '\n';
        return 1;
    }
    // Only the notes are moved from; recipient_id is a separate member, so reading it in the same
    // call is fine. Don't read merged.conflict_notes after this.
    repository.save_conflict_notes(merged.recipient.recipient_id, std::move(merged.conflict_notes));

    // The key is the github_login given to the merge, not the discord_username "octo".
    const auto snapshot = api::recipient_snapshot(repository, "octocat");
    if (!snapshot) {
        std::cerr << snapshot.error() << '\n';
        return 1;
    }
    std::cout << "recipient_id: " << snapshot->recipient_id << '\n'
              << "display_name: " << snapshot->display_name << '\n'
              << "shopify_order_id: " << shown(snapshot->shopify_order_id) << '\n'
              << "incomplete: " << std::boolalpha << snapshot->incomplete << '\n'
              << "discrepancy_warning: " << snapshot->discrepancy_warning << '\n'
              << "discrepancy_message: " << shown(snapshot->discrepancy_message) << '\n'
              << "version: " << *version << '\n';

    const auto missing = api::recipient_snapshot(repository, "hubot");
    // Finding a recipient here is a failure too. The test for a value comes first, so error() is
    // read only when there is none.
    if (missing || missing.error().kind() != ServiceError::Kind::NotFound) {
        return 1;
    }
    std::cout << "hubot: " << missing.error() << '\n';
    return 0;
}
