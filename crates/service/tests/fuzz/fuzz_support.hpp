// What the fuzz targets share: a check that stops the run on a broken promise, and decoders
// of texts over small alphabets, so that random input often makes equal values meet.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

// Stops the run when `condition` is false, naming it; the fuzzer then keeps the input.
#define FUZZ_CHECK(condition)                                                                  \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (false)

namespace fuzz {

// A text picked from a few that differ in the ways that matter (case, a blank, a NUL, length
// past the short-string buffer, non-ASCII) or, now and then, arbitrary bytes.
inline std::string text(FuzzedDataProvider& data) {
    static const std::string kPool[] = {"",
                                        "a",
                                        "A",
                                        "a ",
                                        std::string("a\0", 2),
                                        "octocat",
                                        "override",
                                        "upstream",
                                        "stale",
                                        "Stale",
                                        "caf\xC3\xA9",
                                        "cafe\xCC\x81",
                                        "a text well past the short-string buffer"};
    const auto pick = data.ConsumeIntegralInRange<std::size_t>(0, std::size(kPool));
    if (pick == std::size(kPool)) {
        return data.ConsumeRandomLengthString(64);
    }
    return kPool[pick];
}

inline std::optional<std::string> optional_text(FuzzedDataProvider& data) {
    if (data.ConsumeBool()) {
        return std::nullopt;
    }
    return text(data);
}

inline std::vector<std::string> texts(FuzzedDataProvider& data) {
    std::vector<std::string> out(data.ConsumeIntegralInRange<std::size_t>(0, 3));
    for (std::string& item : out) {
        item = text(data);
    }
    return out;
}

}  // namespace fuzz
