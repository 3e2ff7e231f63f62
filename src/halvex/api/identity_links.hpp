// The identity reads over the Protobuf link and classic CAN.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "halvex/records.hpp"
#include "modbus/device_ctx.hpp"
#include "proto/halvex/enums.hpp"
#include "utils/error.hpp"

namespace qv::halvex::api {

struct ProtobufIdentity {
    std::string serial_number;
    std::string firmware_version;
};

// The hand-information request (500 ms): serial number and firmware version as received.
[[nodiscard]] asio::awaitable<Result<ProtobufIdentity>> protobuf_identity(modbus::DeviceContext& ctx,
                                                                         std::uint8_t slave);
// The hand-type query (300 ms): the `MtrHandType` number.
[[nodiscard]] asio::awaitable<Result<std::int32_t>> protobuf_hand_type(modbus::DeviceContext& ctx,
                                                                       std::uint8_t slave);
[[nodiscard]] asio::awaitable<Result<DeviceInfo>> protobuf_device_info(modbus::DeviceContext& ctx,
                                                                       std::uint8_t slave);

// The classic-CAN SkuType parameter: at least one data byte.
[[nodiscard]] asio::awaitable<Result<std::vector<std::uint8_t>>> can_sku_bytes(modbus::DeviceContext& ctx,
                                                                               std::uint8_t slave);
// A multi-frame value as text: valid UTF-8 as a whole or the empty text, trailing NULs removed.
[[nodiscard]] asio::awaitable<Result<std::string>> can_multi_frame_text(modbus::DeviceContext& ctx,
                                                                        std::uint8_t slave, CanFrameMultiRead what);
[[nodiscard]] asio::awaitable<Result<DeviceInfo>> can_device_info(modbus::DeviceContext& ctx, std::uint8_t slave);

}  // namespace qv::halvex::api
