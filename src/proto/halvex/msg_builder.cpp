#include "proto/halvex/msg_builder.hpp"

#include "generated/halvex_proto/codec.hpp"
#include "generated/halvex_proto/json_form.hpp"
#include "proto/msg_builder.hpp"
#include "utils/logging.hpp"

namespace qv::proto::halvex {

namespace hp = halvex_proto;

namespace {

constexpr const char* kTarget = "qv_halvex_sdk::proto::halvex::msg_builder::halvex_msg_builder";

constexpr auto kModuleMcu = static_cast<std::uint8_t>(HalvexModuleId::MCU);
constexpr auto kModuleMtr = static_cast<std::uint8_t>(HalvexModuleId::MTR);
constexpr auto kModuleApp = static_cast<std::uint8_t>(HalvexModuleId::APP);

// Created on first use (its creation record logs once per process) and never dropped.
const MsgBuilder& halvex_msg_builder() {
    static const MsgBuilder* builder = new MsgBuilder();
    return *builder;
}

std::uint8_t destination_for(std::uint8_t slave_id) { return slave_id >= 10 ? slave_id : kModuleMtr; }

// The JSON of the request for the Debug record, built only when that record is emitted. A
// message without a JSON form is still framed; the record says why it has none.
template <typename M>
void log_request(const char* encoder, const M& msg) {
    if (!log::enabled(log::Level::Debug, kTarget)) return;
    auto json = hp::to_json(msg);
    QV_DEBUG(kTarget, "{}: {}", encoder, json ? *json : fmt::format("<no JSON form: {}>", json.error().message()));
}

template <typename M>
std::vector<std::uint8_t> frame_for(const char* encoder, const M& msg, std::uint8_t source,
                                    std::uint8_t slave_id) {
    log_request(encoder, msg);
    const MsgBuilder& builder = halvex_msg_builder();
    return builder.build(hp::encode_message(msg), source, destination_for(slave_id));
}

}  // namespace

std::vector<std::uint8_t> encode_mcu_to_mtr(hp::UMainToMtr msg, std::uint8_t slave_id) {
    return frame_for("encode_mcu_to_mtr", msg, kModuleMcu, slave_id);
}

std::vector<std::uint8_t> encode_app_to_mtr(hp::UAppToMtr msg, std::uint8_t slave_id) {
    return frame_for("encode_app_to_mtr", msg, kModuleApp, slave_id);
}

std::vector<std::uint8_t> encode_finger_positions(std::uint8_t slave_id,
                                                  const std::array<std::uint8_t, 6>& positions) {
    hp::UMainToMtr msg;
    msg.mtr_cmd.emplace();
    msg.mtr_cmd->ctrl_mode = hp::to_number(hp::CtrlMode::Position);
    msg.mtr_cmd->expect_status.emplace();
    msg.mtr_cmd->expect_status->positions.assign(positions.begin(), positions.end());
    return encode_mcu_to_mtr(std::move(msg), slave_id);
}

}  // namespace qv::proto::halvex
