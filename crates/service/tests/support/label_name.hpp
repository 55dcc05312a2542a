// Names the cases of a parameterised test after their `label` field.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace support {

// A GoogleTest parameter name from `param.label`: letters and digits kept, anything else '_'.
struct LabelName {
    template <typename Param>
    std::string operator()(const testing::TestParamInfo<Param>& param_info) const {
        std::string name;
        for (const char c : std::string_view(param_info.param.label)) {
            const bool keep =
                (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
            name.push_back(keep ? c : '_');
        }
        return name;
    }
};

}  // namespace support
