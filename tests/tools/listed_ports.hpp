// A port list for tests: USB ports of a CP210x bridge with the given names, in order.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "serial/port_list.hpp"

namespace qv::testing {

class ListedPorts final : public serial::PortSource {
public:
    explicit ListedPorts(std::vector<std::string> names) : names_(std::move(names)) {}
    Result<std::vector<serial::PortRecord>> enumerate() override {
        std::vector<serial::PortRecord> out;
        for (const auto& n : names_) {
            serial::PortRecord p;
            p.port_name = n;
            p.kind = serial::PortKind::Usb;
            p.vid = 0x10C4;
            p.pid = 0xEA60;
            out.push_back(std::move(p));
        }
        return out;
    }

private:
    std::vector<std::string> names_;
};

}  // namespace qv::testing
