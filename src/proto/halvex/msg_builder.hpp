// Requests of this library framed for one slave: UMainToMtr as the main board (MCU),
// UAppToMtr as the application (APP). The destination byte is the slave id from 10 up, else
// the motor board (MTR, 2).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "generated/halvex_proto/messages.hpp"

namespace qv::proto::halvex {

// The frame of a UMainToMtr for `slave_id`. Never fails.
std::vector<std::uint8_t> encode_mcu_to_mtr(halvex_proto::UMainToMtr msg, std::uint8_t slave_id);

// The frame of a UAppToMtr for `slave_id`. Never fails.
std::vector<std::uint8_t> encode_app_to_mtr(halvex_proto::UAppToMtr msg, std::uint8_t slave_id);

// The position command: a UMainToMtr holding only `mtr_cmd` with control mode Position and
// the six position bytes.
std::vector<std::uint8_t> encode_finger_positions(std::uint8_t slave_id,
                                                  const std::array<std::uint8_t, 6>& positions);

}  // namespace qv::proto::halvex
