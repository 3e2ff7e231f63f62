// Names of parameterised cases: the parameter's `name`, with underscores for the spaces that
// GoogleTest does not take.
#pragma once

#include <string>

namespace qv::testing {

struct ByName {
    template <typename Info>
    std::string operator()(const Info& info) const {
        std::string name = info.param.name;
        for (char& c : name)
            if (c == ' ') c = '_';
        return name;
    }
};

}  // namespace qv::testing
