// Random traces of saves, note saves and lookups over a few ids, against a map of records and
// version numbers.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>

#include "fuzz_support.hpp"
#include "service.hpp"

namespace {

using namespace service;

// Ids that differ only by case, a blank or a NUL, so that any folding shows.
std::string id(FuzzedDataProvider& data) {
    // The explicit length 8 keeps the trailing NUL as part of the id; built from the bare literal,
    // the string would stop at it and equal plain "octocat".
    static const std::string kIds[] = {"octocat", "Octocat", "octocat ",
                                       std::string("octocat\0", 8), ""};
    return data.PickValueInArray(kIds);
}

// Purely random 64-bit values would almost never hit the stored version, so exact, neighbouring
// and extreme values get cases of their own. The additions cannot overflow: stored starts at 0 and
// grows by at most one per step, so it never passes 64.
std::int64_t expected_version(FuzzedDataProvider& data, std::int64_t stored) {
    switch (data.ConsumeIntegralInRange(0, 4)) {
        case 0: return stored;
        case 1: return stored + 1;
        case 2: return stored - 1;
        case 3:
            return data.ConsumeBool() ? std::numeric_limits<std::int64_t>::max()
                                      : std::numeric_limits<std::int64_t>::min();
        // This draw can also happen to equal stored, so the caller compares values instead of
        // asking which case was taken.
        default: return data.ConsumeIntegral<std::int64_t>();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    FuzzedDataProvider data(bytes, size);
    db::RecipientRepository repository;
    std::map<std::string, sync::MergedRecipient> recipients;
    std::map<std::string, std::vector<sync::ConflictNote>> notes;

    // The cap bounds the trace for long inputs, and the byte test ends it once the provider has
    // nothing left but default values.
    for (int step = 0; step < 64 && data.remaining_bytes() > 0; ++step) {
        const std::string key = id(data);
        const auto stored = recipients.find(key);
        switch (data.ConsumeIntegralInRange(0, 3)) {
            case 0: {
                // The version drawn here is noise: the repository has to number the records
                // itself, whatever the caller put in.
                sync::MergedRecipient record{.recipient_id = key,
                                             .discord_username = fuzz::optional_text(data),
                                             .missing_fields = fuzz::texts(data),
                                             .version = data.ConsumeIntegral<std::int64_t>()};
                const std::int64_t current =
                    stored == recipients.end() ? 0 : stored->second.version;
                const std::int64_t expected = expected_version(data, current);
                // Copied before the move below, since the model still needs the contents
                // afterwards.
                const sync::MergedRecipient kept = record;
                const auto saved = repository.save_recipient(std::move(record), expected);
                // A first save succeeds whatever version was expected: with nothing stored,
                // expected may be -1 and the result is still 1.
                if (stored == recipients.end()) {
                    FUZZ_CHECK(saved == 1);
                    recipients[key] = kept;
                    recipients[key].version = 1;
                } else if (expected == current) {
                    // With version 3 stored and 3 expected, the save returns 4.
                    FUZZ_CHECK(saved == current + 1);
                    // This also copies the random version of the record, so the next line has to
                    // set the real one.
                    stored->second = kept;
                    stored->second.version = current + 1;
                } else {
                    // The model is left untouched here, so a later lookup would show a refused
                    // save that had changed the record anyway.
                    FUZZ_CHECK(!saved);
                    FUZZ_CHECK(saved.error() ==
                               (db::VersionConflict{.expected = expected, .actual = current}));
                }
                break;
            }
            case 1: {
                std::vector<sync::ConflictNote> list(
                    data.ConsumeIntegralInRange<std::size_t>(0, 2));
                for (sync::ConflictNote& note : list) {
                    note = {.recipient_id = key,
                            .field = fuzz::text(data),
                            .message = fuzz::text(data)};
                }
                // A save replaces the earlier notes for the id, even with an empty list, and needs
                // no saved recipient. The copy has to come before the list is moved.
                notes[key] = list;
                repository.save_conflict_notes(key, std::move(list));
                break;
            }
            case 2: {
                const auto found = repository.find_recipient(key);
                // Only a saved recipient counts; notes stored under the same id don't make it
                // findable.
                FUZZ_CHECK(found.has_value() == (stored != recipients.end()));
                if (found) {
                    FUZZ_CHECK(found->recipient == stored->second);
                    FUZZ_CHECK(found->orders.empty() && found->shipments.empty());
                }
                break;
            }
            default: {
                const auto found = repository.find_conflict_notes(key);
                const auto model = notes.find(key);
                // An id saved with an empty list must give back a present, empty list, unlike an
                // id that never had notes.
                FUZZ_CHECK(found.has_value() == (model != notes.end()));
                if (found) {
                    FUZZ_CHECK(*found == model->second);
                }
                break;
            }
        }
    }
    return 0;
}
