// Identity over the Protobuf link and over classic CAN (parameter and multi-frame reads
// through the callback registry).
#include "halvex/api/identity_links.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "halvex/api/can_comm.hpp"
#include "halvex/api/device_info.hpp"
#include "halvex/config.hpp"
#include "utils/logging.hpp"
#include "utils/utf8.hpp"
#include "utils/text.hpp"

namespace qv::halvex::api {

namespace {

constexpr const char* kTarget = "qv_halvex_sdk::halvex::api::device_info";

// Strips NULs from the end only: "AB\0\0" becomes "AB", a NUL inside the text stays, and a text of
// nothing but NULs becomes empty.
std::string without_trailing_nuls(std::string text) {
    while (!text.empty() && text.back() == '\0') text.pop_back();
    return text;
}


}  // namespace

asio::awaitable<Result<ProtobufIdentity>> protobuf_identity(modbus::DeviceContext& ctx, std::uint8_t slave) {
    // One request supplies both strings. The caller must have made sure that the context runs over
    // a Protobuf link, as the link is used directly.
    auto info = co_await ctx.protobuf_link()->get_device_info(slave);
    if (!info) co_return fail(std::move(info.error()));
    co_return ProtobufIdentity{std::move(info->board_sn), std::move(info->fw_version)};
}

asio::awaitable<Result<std::int32_t>> protobuf_hand_type(modbus::DeviceContext& ctx, std::uint8_t slave) {
    co_return co_await ctx.protobuf_link()->get_hand_type(slave);
}

asio::awaitable<Result<DeviceInfo>> protobuf_device_info(modbus::DeviceContext& ctx, std::uint8_t slave) {
    auto ids = co_await protobuf_identity(ctx, slave);
    if (!ids) co_return fail(std::move(ids.error()));
    // A hand that does not say its type is taken for a left hand.
    auto hand = co_await protobuf_hand_type(ctx, slave);
    // A failed hand-type read does not fail the call, unlike a failed identity read, which has
    // already returned above with nothing stored.
    const SkuType sku = hand ? sku_from_protobuf_hand_type(*hand) : SkuType::MediumLeft;
    // The hardware type is fixed by the link here, not derived from the serial number as it is
    // over classic CAN.
    ctx.set_slave_hardware_type(slave, HalvexHardwareType::Zelto1Protobuf);
    co_return DeviceInfo{sku, HalvexHardwareType::Zelto1Protobuf, std::move(ids->serial_number),
                         std::move(ids->firmware_version)};
}

asio::awaitable<Result<std::vector<std::uint8_t>>> can_sku_bytes(modbus::DeviceContext&, std::uint8_t slave) {
    auto data = co_await get_can_params(slave, CanParamAddress::SkuType);
    if (!data) co_return fail(std::move(data.error()));
    // An empty reply becomes an error, so a successful result holds at least one byte and callers
    // may take the first without testing.
    if (data->empty()) co_return fail("SkuType reply of slave {} carries no value", slave);
    co_return std::move(*data);
}

asio::awaitable<Result<std::string>> can_multi_frame_text(modbus::DeviceContext&, std::uint8_t slave,
                                                          CanFrameMultiRead what) {
    auto bytes = co_await get_can_multi_frames(slave, what);
    if (!bytes) co_return fail(std::move(bytes.error()));
    // Invalid UTF-8 yields an empty string as a success, not an error, so callers cannot tell it
    // from an empty text. NUL padding is valid UTF-8 and passes this test; it is removed
    // afterwards.
    if (!utf8_valid(*bytes)) co_return std::string();
    co_return without_trailing_nuls(std::string(bytes->begin(), bytes->end()));
}

// Runs three reads in turn: SKU type, serial number, firmware version. The first failure ends the
// call and drops what was already read.
asio::awaitable<Result<DeviceInfo>> can_device_info(modbus::DeviceContext& ctx, std::uint8_t slave) {
    QV_DEBUG(kTarget, "CAN protocol, getting SkuType...");
    auto sku_bytes = co_await get_can_params(slave, CanParamAddress::SkuType);
    if (!sku_bytes) co_return fail(std::move(sku_bytes.error()));
    QV_DEBUG(kTarget, "CAN SkuType bytes: {}", bracketed_list(*sku_bytes));
    // Must come before front(), which is undefined on an empty vector.
    if (sku_bytes->empty()) co_return fail("SkuType reply of slave {} carries no value", slave);
    const SkuType sku = sku_from_can_byte(sku_bytes->front());

    QV_DEBUG(kTarget, "Getting SN via multi-frame...");
    auto sn_bytes = co_await get_can_multi_frames(slave, CanFrameMultiRead::SerialNumber);
    if (!sn_bytes) co_return fail(std::move(sn_bytes.error()));
    QV_DEBUG(kTarget, "SN bytes: {}", bracketed_list(*sn_bytes));
    // Invalid bytes are replaced here rather than emptying the text as can_multi_frame_text does.
    // The padding is removed before the serial number is used to derive the hardware type.
    std::string sn = without_trailing_nuls(utf8_lossy(*sn_bytes));
    // Stored before the firmware read, so the slave keeps this type even if that read fails and
    // the call returns an error.
    ctx.set_slave_hardware_type(slave, hardware_type_from_sn(sn));
    QV_INFO(kTarget, "SN: {}", sn);

    QV_DEBUG(kTarget, "Getting FW version via multi-frame...");
    auto fw_bytes = co_await get_can_multi_frames(slave, CanFrameMultiRead::FirmwareVersion);
    if (!fw_bytes) co_return fail(std::move(fw_bytes.error()));
    QV_DEBUG(kTarget, "FW bytes: {}", bracketed_list(*fw_bytes));
    std::string fw = without_trailing_nuls(utf8_lossy(*fw_bytes));
    QV_INFO(kTarget, "FW version: {}", fw);

    if (ctx.slave_hardware_type(slave) == HalvexHardwareType::Zelto2Touch) {
        QV_DEBUG(kTarget, "CAN 2.0: Zelto2Touch detected, defaulting to capacitive touch");
    }
    co_return DeviceInfo{sku, ctx.slave_hardware_type(slave), std::move(sn), std::move(fw)};
}

}  // namespace qv::halvex::api
