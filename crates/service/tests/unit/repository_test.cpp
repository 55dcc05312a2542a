/*
 * Checks what a caller can observe of RecipientRepository: versioned saves, lookups that join a
 * recipient with its orders and active shipments, separately kept conflict notes, erasure, and
 * copying, moving and comparing whole repositories. Orders and shipments enter through the
 * constructor, while recipients and notes are saved afterwards, and a lookup returns orders only
 * once their recipient has been saved. Saves pass the version the caller believes is stored, so
 * the order of saves within a test decides which expected version is accepted. Several tests take
 * a copy beforehand and compare with == afterwards to prove that nothing else changed.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "db/repository.hpp"
#include "support/scenarios.hpp"

namespace {

using namespace service;
using db::RecipientRepository;
using db::StoredOrder;
using db::StoredRecipient;
using db::StoredShipment;
using db::VersionConflict;

// Builds both the records handed to save_recipient and the ones expected back. A version in a
// saved record is ignored, but in an expected record it must be the one the repository assigned.
sync::MergedRecipient recipient(std::string id, std::string discord = "octo",
                                std::int64_t version = 0) {
    return {
        .recipient_id = std::move(id), .discord_username = std::move(discord), .version = version};
}

TEST(RecipientRepository, EmptyFindsNothing) {
    const RecipientRepository repository;
    EXPECT_EQ(repository.find_recipient("octocat"), std::nullopt);
    EXPECT_EQ(repository.find_recipient(""), std::nullopt);
    // Notes that were never saved give nullopt, which differs from the empty list found after
    // saving an empty one.
    EXPECT_EQ(repository.find_conflict_notes("octocat"), std::nullopt);
}

TEST(SaveRecipient, FirstSaveIsVersionOneWhateverWasExpectedOrCarried) {
    // With nothing stored under the id there is no version to compare, so even a negative or
    // extreme expected version is accepted.
    const std::int64_t expected_versions[] = {0,
                                              1,
                                              42,
                                              -1,
                                              std::numeric_limits<std::int64_t>::min(),
                                              std::numeric_limits<std::int64_t>::max()};
    for (const std::int64_t expected : expected_versions) {
        SCOPED_TRACE(expected);
        // Each round needs a fresh repository: a second save under the same id would be a
        // replacement, and its expected version would be checked.
        RecipientRepository repository;
        EXPECT_EQ(repository.save_recipient(recipient("octocat", "octo", 7), expected), 1);
        const auto found = repository.find_recipient("octocat");
        ASSERT_TRUE(found);
        // The record went in carrying version 7 and comes back with 1, so the repository sets the
        // version itself.
        EXPECT_EQ(found->recipient, recipient("octocat", "octo", 1));
        EXPECT_TRUE(found->orders.empty());
        EXPECT_TRUE(found->shipments.empty());
    }
}

TEST(SaveRecipient, AcceptedReplacesRaiseTheVersionByOne) {
    RecipientRepository repository;
    ASSERT_EQ(repository.save_recipient(recipient("octocat", "one"), 0), 1);
    // The expected version 1 matches the stored one, so the result is 1 + 1 = 2; the 99 carried by
    // the record plays no part.
    EXPECT_EQ(repository.save_recipient(recipient("octocat", "two", 99), 1), 2);
    EXPECT_EQ(repository.save_recipient(recipient("octocat", "three"), 2), 3);
    EXPECT_EQ(repository.find_recipient("octocat")->recipient, recipient("octocat", "three", 3));
}

TEST(SaveRecipient, MismatchIsRefusedAndChangesNothing) {
    RecipientRepository repository;
    ASSERT_EQ(repository.save_recipient(recipient("octocat", "first"), 0), 1);
    // A full copy lets the loop compare recipients, orders, shipments and notes in one step after
    // each refusal.
    const RecipientRepository before = repository;
    // The stored version is 1 throughout, because a refused save does not raise it. That is why
    // one repository serves all three rounds: 0 is behind, 2 is ahead and -1 was never assigned.
    for (const std::int64_t expected : {std::int64_t{0}, std::int64_t{2}, std::int64_t{-1}}) {
        SCOPED_TRACE(expected);
        // A refusal is returned as an error value holding both the version the caller expected and
        // the one actually stored.
        EXPECT_EQ(repository.save_recipient(recipient("octocat", "refused"), expected),
                  std::unexpected(VersionConflict{.expected = expected, .actual = 1}));
        EXPECT_EQ(repository, before);
    }
    EXPECT_EQ(repository.find_recipient("octocat")->recipient.discord_username, "first");
}

TEST(SaveRecipient, DifferentIdsStandSideBySide) {
    RecipientRepository repository;
    // Ids are compared exactly, so a different case or a trailing blank makes another recipient.
    // Each of the three saves is therefore a first save and returns 1; if ids were normalised, the
    // second would meet version 1 while expecting 0 and be refused.
    ASSERT_EQ(repository.save_recipient(recipient("octocat", "lower"), 0), 1);
    ASSERT_EQ(repository.save_recipient(recipient("Octocat", "upper"), 0), 1);
    ASSERT_EQ(repository.save_recipient(recipient("octocat ", "blank"), 0), 1);
    EXPECT_EQ(repository.find_recipient("octocat")->recipient.discord_username, "lower");
    EXPECT_EQ(repository.find_recipient("Octocat")->recipient.discord_username, "upper");
    EXPECT_EQ(repository.find_recipient("octocat ")->recipient.discord_username, "blank");
    EXPECT_EQ(repository.find_recipient("OCTOCAT"), std::nullopt);
}

TEST(FindRecipient, ReturnsACopyThatChangesNeitherWay) {
    RecipientRepository repository;
    // Forty characters are more than common std::string implementations keep inline, so the text
    // sits in allocated memory and a wrongly shared buffer would show.
    ASSERT_EQ(repository.save_recipient(recipient("octocat", std::string(40, 'd')), 0), 1);
    auto found = repository.find_recipient("octocat");
    ASSERT_TRUE(found);
    // Only the returned value is edited here; the lookup that follows must still see the saved
    // text and version 1.
    found->recipient.discord_username = "changed";
    found->recipient.version = 100;
    EXPECT_EQ(repository.find_recipient("octocat")->recipient,
              recipient("octocat", std::string(40, 'd'), 1));
}

TEST(ConflictNotes, AreReplacedWholeAndKeptApartFromRecipients) {
    RecipientRepository repository;
    const std::vector<sync::ConflictNote> first = {{.recipient_id = "a", .message = "one"},
                                                   {.recipient_id = "a", .message = "two"}};
    const std::vector<sync::ConflictNote> second = {{.recipient_id = "a", .message = "three"}};
    // The notes name recipient "a" but are filed under the id passed to the call, which is the key
    // the lookup uses.
    repository.save_conflict_notes("nobody", first);
    EXPECT_EQ(repository.find_conflict_notes("nobody"), first);
    EXPECT_EQ(repository.find_recipient("nobody"), std::nullopt)
        << "notes for an id do not make a recipient";

    // One note replaces the earlier two; an implementation that appended would return three.
    repository.save_conflict_notes("nobody", second);
    EXPECT_EQ(repository.find_conflict_notes("nobody"), second);
    // Saving an empty list does not remove the entry: the lookup then finds an empty vector rather
    // than nullopt.
    repository.save_conflict_notes("nobody", {});
    EXPECT_EQ(repository.find_conflict_notes("nobody"), std::vector<sync::ConflictNote>{});
}

TEST(ConflictNotes, AreNotPartOfTheFoundRecipient) {
    RecipientRepository repository;
    const sync::MergeResult merged = sync::merge_recipient(scenarios::override_input());
    // A merge result is stored in two separate calls, one for the recipient and one for its notes.
    // Saving the recipient alone would leave the two notes unsaved.
    ASSERT_EQ(repository.save_recipient(merged.recipient, 0), 1);
    repository.save_conflict_notes("octocat", merged.conflict_notes);
    const auto found = repository.find_recipient("octocat");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->recipient.discord_username, "override");
    EXPECT_EQ(repository.find_conflict_notes("octocat")->size(), 2u);
}

// Orders and shipments of three recipients, laid out to catch a join that matches too much.
class JoinedLookup : public testing::Test {
protected:
    static StoredOrder order(std::string id, std::string owner) {
        return {.order_id = std::move(id), .recipient_id = std::move(owner)};
    }
    // The id doubles as the shipment's text, so each row is recognisable by either field. It is
    // taken by reference because it is copied twice, while the order id is used once and can be
    // moved.
    static StoredShipment shipment(const std::string& id, std::string order_id, bool active) {
        return {.shipment_id = id,
                .order_id = std::move(order_id),
                .shipment_text = id,
                .active = active};
    }

    // Each row sets a trap for the join. Order A is listed twice, so its shipment could be
    // returned twice; order C belongs to "Octocat", which differs from "octocat" only in case;
    // sA-off is inactive; sLost refers to an order that does not exist. The shipments of B
    // surround that of A, so the result shows whether the given order was kept or the rows were
    // regrouped by order.
    JoinedLookup()
        : repository_(
              {order("A", "octocat"), order("X", "other"), order("B", "octocat"),
               order("A", "octocat"), order("C", "Octocat")},
              {shipment("sB1", "B", true), shipment("sX", "X", true), shipment("sA1", "A", true),
               shipment("sA-off", "A", false), shipment("sLost", "nowhere", true),
               shipment("sC", "C", true), shipment("sB2", "B", true)}) {
        // GoogleTest's ASSERT macros return from the enclosing function and cannot be used in a
        // constructor, so the setup is checked with EXPECT.
        EXPECT_EQ(repository_.save_recipient(recipient("octocat"), 0), 1);
        EXPECT_EQ(repository_.save_recipient(recipient("other"), 0), 1);
    }

    // Flattens a lookup into one list that can be compared at a glance: orders first, each marked
    // with a prefix, then shipments, both in the sequence the lookup returned them.
    static std::vector<std::string> ids(const StoredRecipient& found) {
        std::vector<std::string> out;
        out.reserve(found.orders.size() + found.shipments.size());
        for (const StoredOrder& o : found.orders) {
            out.push_back("order " + o.order_id);
        }
        for (const StoredShipment& s : found.shipments) {
            out.push_back(s.shipment_id);
        }
        return out;
    }

    // Every fixture test starts with "octocat" and "other" stored at version 1, so replacing
    // either must expect 1. "Octocat" has an order and an active shipment but no recipient.
    RecipientRepository repository_;
};

TEST_F(JoinedLookup, ReturnsOwnOrdersAndTheirActiveShipmentsOnceInGivenOrder) {
    const auto found = repository_.find_recipient("octocat");
    ASSERT_TRUE(found);
    // Both entries of order A are returned, yet sA1 appears once. The shipments follow their own
    // list, with sB1 ahead of sA1, although order A comes before order B.
    EXPECT_EQ(ids(*found),
              (std::vector<std::string>{"order A", "order B", "order A", "sB1", "sA1", "sB2"}));
}

TEST_F(JoinedLookup, LeavesOutOtherRecipientsShipmentsAndUnknownOrders) {
    const auto found = repository_.find_recipient("other");
    ASSERT_TRUE(found);
    // Only order X and its shipment belong here; sLost must not be handed to whichever recipient
    // is asked for.
    EXPECT_EQ(ids(*found), (std::vector<std::string>{"order X", "sX"}));
}

TEST_F(JoinedLookup, NeedsAStoredRecipient) {
    // Order C and its active shipment sC exist for this id, but the fixture never saved a
    // recipient under it.
    EXPECT_EQ(repository_.find_recipient("Octocat"), std::nullopt)
        << "orders alone do not make a recipient";
}

TEST_F(JoinedLookup, CopiesEveryFieldOfOrdersAndShipments) {
    // The texts all differ, so swapped fields would break the comparison, and the negative values
    // here and in the shipment would expose a lost sign or a narrower integer.
    const StoredOrder full_order{.order_id = "o",
                                 .recipient_id = "r",
                                 .order_text_1 = "t1",
                                 .order_text_2 = "t2",
                                 .order_list = {"x", "y"},
                                 .order_value = -5};
    const StoredShipment full_shipment{.shipment_id = "s",
                                       .order_id = "o",
                                       .shipment_text = "st",
                                       .shipment_text_1 = "s1",
                                       .shipment_text_2 = std::nullopt,
                                       .active = true,
                                       .shipment_value = std::numeric_limits<std::int64_t>::min()};
    RecipientRepository repository({full_order}, {full_shipment});
    // Without this save the lookup would find nothing, since the orders of "r" are reachable only
    // through a stored recipient.
    ASSERT_EQ(repository.save_recipient(recipient("r"), 0), 1);
    const auto found = repository.find_recipient("r");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->orders, std::vector<StoredOrder>{full_order});
    EXPECT_EQ(found->shipments, std::vector<StoredShipment>{full_shipment});
}

// A repository moved onto itself keeps what it holds; one moved from stays consistent (whatever
// it still holds), every operation is safe on it, and it can be assigned again.
TEST_F(JoinedLookup, SurvivesSelfMoveAndMovedFromUse) {
    const auto before = repository_.find_recipient("octocat");
    ASSERT_TRUE(before);
    RecipientRepository& alias = repository_;
    // The move goes through a reference because compilers warn about a variable plainly moved onto
    // itself.
    repository_ = std::move(alias);
    EXPECT_EQ(repository_.find_recipient("octocat"), before) << "a self-move keeps everything";

    RecipientRepository taken = std::move(repository_);
    EXPECT_EQ(taken.find_recipient("octocat"), before);
    // NOLINTBEGIN(bugprone-use-after-move): using the moved-from object is the point.
    const auto moved_from = repository_.find_recipient("octocat");
    // Two outcomes are accepted after the move: the recipient is gone, or it is still there in
    // full. A recipient that has lost its orders or shipments would fail.
    EXPECT_TRUE(!moved_from || *moved_from == *before);
    // Saving to the moved-from repository has to work as on any other; the id is new, so the
    // expected version 0 fits.
    EXPECT_TRUE(repository_.save_recipient(recipient("new"), 0));
    EXPECT_EQ(repository_.find_recipient("new")->recipient.recipient_id, "new");
    // The assignment replaces the whole content, so the recipient "new" saved above disappears;
    // otherwise the final comparison with the source would fail.
    repository_ = taken;
    // NOLINTEND(bugprone-use-after-move)
    EXPECT_EQ(repository_.find_recipient("octocat"), before);
    EXPECT_EQ(repository_, taken);
}

// Copies share the fixed orders and shipments, yet compare and behave as deep copies.
TEST_F(JoinedLookup, CopiesAreIndependentRepositories) {
    RecipientRepository copy = repository_;
    EXPECT_EQ(copy, repository_);
    // The fixture left "octocat" at version 1, so this replacement expects 1 and yields 2 in the
    // copy, while the original must stay at 1.
    ASSERT_EQ(copy.save_recipient(recipient("octocat", "changed"), 1), 2);
    EXPECT_NE(copy, repository_);
    EXPECT_EQ(repository_.find_recipient("octocat")->recipient.version, 1);
    EXPECT_EQ(copy.find_recipient("octocat")->orders,
              repository_.find_recipient("octocat")->orders);
}

// Every way of making a repository from another keeps all it holds: recipients, their joins, the
// fixed orders and shipments, and the notes.
TEST_F(JoinedLookup, CopiesAndMovesKeepEverything) {
    repository_.save_conflict_notes("octocat", {{.recipient_id = "octocat", .message = "kept"}});
    // An empty list is saved on purpose: a copy that dropped empty entries would answer nullopt
    // for "nobody" instead.
    repository_.save_conflict_notes("nobody", {});
    const RecipientRepository original = repository_;
    const auto holds_everything = [&](const RecipientRepository& repository) {
        // The four ids cover different states: "octocat" has a recipient, orders and notes,
        // "other" a recipient and orders, "Octocat" orders without a recipient, and "nobody" an
        // empty list of notes and nothing else.
        for (const char* id : {"octocat", "other", "Octocat", "nobody"}) {
            SCOPED_TRACE(id);
            EXPECT_EQ(repository.find_recipient(id), original.find_recipient(id));
            EXPECT_EQ(repository.find_conflict_notes(id), original.find_conflict_notes(id));
        }
        // Comparing the whole also catches leftovers of the assignment target, such as the
        // recipient "zed", which none of the lookups above asks for.
        EXPECT_EQ(repository, original);
    };
    // Makes an assignment target with a recipient, order, shipment and note of its own, all of
    // which the assignment must replace.
    const auto filled = [] {
        RecipientRepository target({order("Z", "zed")}, {shipment("sZ", "Z", true)});
        EXPECT_EQ(target.save_recipient(recipient("zed"), 0), 1);
        target.save_conflict_notes("zed", {{.message = "old"}});
        return target;
    };
    {
        SCOPED_TRACE("copy construction");
        holds_everything(RecipientRepository(repository_));
    }
    {
        SCOPED_TRACE("copy assignment over a filled repository");
        RecipientRepository target = filled();
        target = repository_;
        holds_everything(target);
    }
    {
        SCOPED_TRACE("move construction");
        // Moving from a fresh copy leaves the fixture's repository intact for the blocks that
        // follow.
        RecipientRepository source = repository_;
        holds_everything(RecipientRepository(std::move(source)));
    }
    {
        SCOPED_TRACE("move assignment over a filled repository");
        RecipientRepository source = repository_;
        RecipientRepository target = filled();
        target = std::move(source);
        holds_everything(target);
    }
    {
        SCOPED_TRACE("move assignment over an empty repository");
        RecipientRepository source = repository_;
        RecipientRepository target;
        target = std::move(source);
        holds_everything(target);
    }
}

// Two repositories are equal only when everything a lookup can return is the same.
TEST(RepositoryEquality, TellsApartWhatALookupWouldShow) {
    const StoredOrder mine{.order_id = "o1", .recipient_id = "octocat"};
    // This shipment and the next differ in their text alone, so telling them apart requires
    // comparing shipment contents and not just ids.
    const StoredShipment on_its_way{
        .shipment_id = "s1", .order_id = "o1", .shipment_text = "on its way", .active = true};
    const StoredShipment delivered{
        .shipment_id = "s1", .order_id = "o1", .shipment_text = "delivered", .active = true};
    // Each repository made here holds "octocat" at version 1 and has had its notes saved, even
    // when the list is empty. Differences between the cases therefore come from the orders,
    // shipments and notes passed in.
    const auto make = [](std::vector<StoredOrder> orders, std::vector<StoredShipment> shipments,
                         std::vector<sync::ConflictNote> notes) {
        RecipientRepository repository(std::move(orders), std::move(shipments));
        EXPECT_EQ(repository.save_recipient(recipient("octocat"), 0), 1);
        repository.save_conflict_notes("octocat", std::move(notes));
        return repository;
    };
    const RecipientRepository base = make({mine}, {on_its_way}, {});
    struct Case {
        const char* label;
        RecipientRepository other;
        bool equal;
    };
    const Case cases[] = {
        {"the same, made apart", make({mine}, {on_its_way}, {}), true},
        {"without the recipient's orders", make({}, {}, {}), false},
        {"the same orders, other shipments", make({mine}, {delivered}, {}), false},
        {"the same orders, no shipments", make({mine}, {}, {}), false},
        {"other notes", make({mine}, {on_its_way}, {{.message = "n"}}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Equality is checked from both sides, so a comparison that only asks whether one
        // repository contains the other would fail, for instance in the case without shipments.
        EXPECT_EQ(base == c.other, c.equal);
        EXPECT_EQ(c.other == base, c.equal);
    }
}

// An erase lays out this repository's orders anew; copies made before keep theirs.
TEST_F(JoinedLookup, AnEraseLeavesEarlierCopiesAsTheyWere) {
    repository_.save_conflict_notes("octocat", {{.message = "n"}});
    // The copy must be made before the erase, as it stands for an earlier copy that shares the
    // orders and shipments being laid out anew.
    const RecipientRepository copy = repository_;
    const auto before = copy.find_recipient("octocat");
    ASSERT_TRUE(repository_.erase_recipient("octocat"));
    EXPECT_EQ(repository_.find_recipient("octocat"), std::nullopt);
    EXPECT_EQ(copy.find_recipient("octocat"), before);
    EXPECT_EQ(copy.find_conflict_notes("octocat")->size(), 1U);
    EXPECT_NE(copy, repository_);
    // The rows of "other" stood among the erased ones, so this shows that the new layout still
    // joins them correctly.
    EXPECT_EQ(ids(*repository_.find_recipient("other")),
              (std::vector<std::string>{"order X", "sX"}));
    // The layout without the erased orders is what a repository made without them holds.
    RecipientRepository rebuilt(
        {order("X", "other"), order("C", "Octocat")},
        {shipment("sX", "X", true), shipment("sLost", "nowhere", true), shipment("sC", "C", true)});
    ASSERT_EQ(rebuilt.save_recipient(recipient("other"), 0), 1);
    EXPECT_NE(rebuilt, repository_) << "the erased id's last version is part of what it holds";
    // Saving and erasing "octocat" once leaves version 1 as its last version, the same as in the
    // fixture's repository, where it was also erased at version 1. Only then are the two equal.
    ASSERT_EQ(rebuilt.save_recipient(recipient("octocat"), 0), 1);
    ASSERT_TRUE(rebuilt.erase_recipient("octocat"));
    EXPECT_EQ(rebuilt, repository_);
}

}  // namespace
