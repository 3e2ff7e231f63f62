// The generation-1 OTA procedure: the hand is told to enter OTA mode, then the exchange is
// driven by its replies (OtaOpReq out, MtrOtaResp back): firmware information first, then
// data chunks at whatever offset the hand asks for, until it reports the firmware updated.
#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "generated/halvex_proto/json_form.hpp"
#include "halvex/api/system_config.hpp"
#include "halvex/device_ota_update.hpp"
#include "halvex/device_ota_watch.hpp"
#include "modbus/registers.hpp"
#include "proto/halvex/msg_builder.hpp"
#include "proto/msg_parser.hpp"
#include "serial/stream_reader.hpp"
#include "utils/logging.hpp"

namespace qv::halvex {

namespace {

using namespace std::chrono_literals;
namespace pb = halvex_proto;

constexpr std::uint32_t kOtaSerialRate = 115200;
constexpr auto kOtaPause = 200ms;
constexpr std::uint32_t kFirstChunkLimit = 500;
constexpr std::uint32_t kLaterChunkLimit = 499;
// encode_app_to_mtr's destination for the motor board.
constexpr std::uint8_t kMotorBoard = 3;
// Longest pause honoured for `wait_secs`: a day; beyond that the timer would overflow.
constexpr std::uint64_t kMaxWaitSecs = 24 * 3600;

std::vector<std::uint8_t> ota_frame(pb::OtaOpReq request) {
    pb::UAppToMtr message;
    message.ota_operation_request = std::move(request);
    return proto::halvex::encode_app_to_mtr(std::move(message), kMotorBoard);
}

std::vector<std::uint8_t> enter_ota_frame() {
    pb::OtaOpReq r;
    r.cmd_code = static_cast<std::int32_t>(pb::OtaCmd::OtacmdEnterOta);
    return ota_frame(std::move(r));
}

// Waits `d` unless `token` is cancelled first; false when it was.
asio::awaitable<bool> pause(std::chrono::steady_clock::duration d, const rt::CancellationToken& token) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    auto r = co_await (token.cancelled() || timer.async_wait(asio::use_awaitable));
    co_return r.index() == 1;
}

std::string status_json(const pb::MtrOtaResp& resp) {
    auto json = pb::to_json(resp);
    if (json) return std::move(*json);
    return fmt::format("cmd_code: {}, cmd_status: {}", resp.cmd_code, resp.cmd_status);
}

class OtaStateMachine {
public:
    OtaStateMachine(rt::CancellationToken token, SharedDfuSession session, std::shared_ptr<ReplyWatch> watch,
                    LoadedImage image, std::uint8_t slave)
        : token_(std::move(token)),
          session_(std::move(session)),
          watch_(std::move(watch)),
          image_(std::move(image)),
          slave_(slave) {}

    asio::awaitable<void> run(proto::MessageReceiver rx) {
        using namespace asio::experimental::awaitable_operators;
        for (;;) {
            // The reply's place on the channel tells which requests went out before it came,
            // however long it waited there (a pause before a chunk).
            const ArrivalStamp arrival = ArrivalStamp::reply_came(rx.position());
            auto next = co_await (token_.cancelled() || rx.async_receive(asio::use_awaitable));
            if (next.index() == 0) {
                QV_DEBUG(kOtaTarget, "收到 abort 信号，listen_serial_stream exiting...");
                co_return;
            }
            auto& item = std::get<1>(next);
            if (!item) {
                if (item.error().kind == RecvError::Kind::Lagged)
                    QV_WARN(kOtaTarget, "Stream error: Lagged({})", item.error().missed);
                else
                    QV_DEBUG(kOtaTarget, "Stream ended");
                // The hand's replies can no longer reach this update.
                abort();
                co_return;
            }
            const auto* reply = std::get_if<pb::UMtrToApp>(&item->second.halvex);
            if (reply && reply->ota_resp && !co_await handle(*reply->ota_resp, arrival)) co_return;
        }
    }

private:
    void abort() {
        auto s = session_->lock();
        if (dfu_update_running(token_)) set_dfu_state(*s, DfuState::Aborted);
    }

    // The session while this update still runs on it; else null, and `what` is logged at Debug.
    std::optional<Mutexed<DfuSession>::Locked> running(const char* what) {
        auto s = session_->lock();
        if (dfu_update_running(token_)) return s;
        QV_DEBUG(kOtaTarget, "[{}] {} after the update ended: ignored", slave_, what);
        return std::nullopt;
    }

    // Whether a reply that asks for `offset` is the hand's own request (see ReplyLedger); none
    // once the update has ended.
    std::optional<bool> asks_anew(ReplyLedger::Kind kind, std::uint32_t offset, ArrivalStamp arrival) {
        auto s = running("A request for an offset");
        if (!s) return std::nullopt;
        return watch_->ledger().acted_on(kind, offset, arrival, slave_);
    }

    // One reply, arrived at `arrival` on the channel; false once the update has ended.
    asio::awaitable<bool> handle(const pb::MtrOtaResp& resp, ArrivalStamp arrival) {
        const auto cmd = static_cast<pb::OtaCmd>(resp.cmd_code);
        const auto status = static_cast<pb::OtaStatus>(resp.cmd_status);
        std::uint32_t offset = 0;
        if (resp.cmd_extra_info && resp.cmd_extra_info->extra)
            if (const auto* o = std::get_if<pb::ExtraInfo::NextOffsetExpected>(&*resp.cmd_extra_info->extra))
                offset = o->value;

        if (status == pb::OtaStatus::OkFwUpdated) {
            auto s = running("OK_FW_UPDATED");
            if (!s) co_return false;
            QV_INFO(kOtaTarget, "OTA finished");
            set_dfu_state(**s, DfuState::Completed);
            co_return false;
        }
        if (status == pb::OtaStatus::FatalOtaDisabled) {
            QV_ERROR(kOtaTarget, "[{}] Device refused OTA, status: {}", slave_, resp.cmd_status);
            abort();
            co_return false;
        }
        switch (cmd) {
            case pb::OtaCmd::OtacmdUnused:
            case pb::OtaCmd::OtacmdSysReboot:
                QV_INFO(kOtaTarget, "OTA response, cmd_code: {}", resp.cmd_code);
                co_return true;
            case pb::OtaCmd::OtacmdEnterOta:
                co_return co_await on_enter_ota(status, resp.cmd_status);
            case pb::OtaCmd::OtacmdSendFwInfo:
                if (status != pb::OtaStatus::OkFwInfo) {
                    QV_INFO(kOtaTarget, "Device failed to validate FW info, {}", status_json(resp));
                    co_return true;
                }
                QV_DEBUG(kOtaTarget, "Device validated FW info");
                if (auto anew = asks_anew(ReplyLedger::Kind::FirmwareInfo, offset, arrival); !anew || !*anew)
                    co_return anew.has_value();
                co_return co_await chunk_step(offset, kFirstChunkLimit, true);
            case pb::OtaCmd::OtacmdSendFwData:
                if (status != pb::OtaStatus::OkFwDataAccepted)
                    QV_INFO(kOtaTarget, "Device send FW data, cmd_status, {}", resp.cmd_status);
                if (auto anew = asks_anew(ReplyLedger::Kind::Chunk, offset, arrival); !anew || !*anew)
                    co_return anew.has_value();
                co_return co_await chunk_step(offset, kLaterChunkLimit, false);
        }
        QV_WARN(kOtaTarget, "OTA response with unknown cmd_code: {}", resp.cmd_code);
        co_return true;
    }

    asio::awaitable<bool> on_enter_ota(pb::OtaStatus status, std::int32_t number) {
        if (status == pb::OtaStatus::OkEnterOtaPrep) {
            QV_DEBUG(kOtaTarget, "Device entered OTA prep mode");
            co_return true;
        }
        if (status != pb::OtaStatus::OkOtaStarted) {
            QV_INFO(kOtaTarget, "Device failed to enter OTA mode, status: {}", number);
            co_return true;
        }
        {
            auto s = running("OK_OTA_STARTED");
            if (!s) co_return false;
            QV_DEBUG(kOtaTarget, "Device entered OTA mode, state: {}", (*s)->state);
            if ((*s)->state != DfuState::Starting) {
                QV_WARN(kOtaTarget, "Device entered OTA mode, while dfu_state: {}", (*s)->state);
                co_return true;
            }
            (*s)->inflight_offset = kNoInflightOffset;
            set_dfu_state(**s, DfuState::Started);
        }
        if (!co_await pause(kOtaPause, token_)) co_return false;
        pb::OtaOpReq r;
        r.cmd_code = static_cast<std::int32_t>(pb::OtaCmd::OtacmdSendFwInfo);
        r.firmware_info = pb::FirmwareInfo{image_.firmware_version, image_.image_size, image_.crc32};
        auto s = running("The firmware information");
        if (!s) co_return false;
        watch_->send(ota_frame(std::move(r)), ReplyLedger::Copy{ReplyLedger::Kind::FirmwareInfo, ReplyLedger::kNoChunk, 0});
        co_return true;
    }

    // Sends the chunk at `offset`, at most `limit` bytes. The first chunk (after the firmware
    // information) always waits the OTA pause, later ones only when the hand starts over.
    asio::awaitable<bool> chunk_step(std::uint32_t offset, std::uint32_t limit, bool first) {
        const std::uint32_t size = image_.image_size;
        if (offset >= size) {
            QV_WARN(kOtaTarget, "OTA offset exceeds file size, offset: {}", offset);
            co_return true;
        }
        std::uint32_t n;
        {
            auto s = running("A request for a chunk");
            if (!s) co_return false;
            if ((*s)->inflight_offset == offset) {
                if (first)
                    QV_DEBUG(kOtaTarget, "in queue, ignore message, offset: {}", offset);
                else
                    QV_INFO(kOtaTarget, "in queue, ignore message, offset: {}", offset);
                co_return true;
            }
            if (auto moving = progress_.ask(offset, slave_); !moving) {
                set_dfu_state(**s, DfuState::Aborted);
                co_return false;
            }
            (*s)->inflight_offset = offset;
            set_dfu_state(**s, DfuState::Transfer);
            n = std::min(size - offset, limit);
            if (offset != 0)
                report_dfu_progress((*s)->progress_callback,
                                    static_cast<float>(offset + n) / static_cast<float>(size));
        }
        chunk_.resize(n);
        auto got = image_.file.read_at(offset, chunk_);
        if (!got || *got != n) {
            QV_ERROR(kOtaTarget, "[{}] Error reading ota file at offset {}: {}", slave_, offset,
                     got ? std::string("unexpected end of file") : got.error().full());
            abort();
            co_return false;
        }
        if (first)
            QV_DEBUG(kOtaTarget, "Device validated FW info, send data, offset: {}", offset);
        else
            QV_INFO(kOtaTarget, "Device send FW data, offset: {}", offset);
        if ((first || offset == 0) && !co_await pause(kOtaPause, token_)) co_return false;
        pb::OtaOpReq r;
        r.cmd_code = static_cast<std::int32_t>(pb::OtaCmd::OtacmdSendFwData);
        r.firmware_data = pb::FirmwareData{offset, pb::Bytes(chunk_.begin(), chunk_.end())};
        auto s = running("A chunk");
        if (!s) co_return false;
        watch_->send(ota_frame(std::move(r)), ReplyLedger::Copy{ReplyLedger::Kind::Chunk, offset, offset + n});
        (*s)->inflight_offset = kNoInflightOffset;
        co_return true;
    }

    rt::CancellationToken token_;
    SharedDfuSession session_;
    std::shared_ptr<ReplyWatch> watch_;
    LoadedImage image_;
    std::uint8_t slave_;
    std::vector<std::uint8_t> chunk_;
    // Whether the offsets the hand asks for move the transfer on.
    OffsetProgress progress_;
};

// The arrival clock of the replies (see ArrivalStamp): how many messages the parser's channel
// has carried. The messages of one read are published one by one as it is parsed, so the clock
// waits for the read being parsed: a request sent meanwhile went out after all of it came.
class ArrivalGate {
public:
    explicit ArrivalGate(proto::MessageReceiver carried) : carried_(std::move(carried)) {}

    // Parses one read; the reader's task.
    void feed(proto::MsgParser& parser, std::span<const std::uint8_t> bytes, std::uint8_t slave) {
        std::lock_guard lk(feeding_);
        parser.feed(bytes, slave);
    }

    ArrivalStamp now() {
        std::lock_guard lk(feeding_);
        return ArrivalStamp::copy_sent(carried_.published());
    }

private:
    std::mutex feeding_;
    proto::MessageReceiver carried_;  // never takes anything: it only counts
};

asio::awaitable<void> run_ota_state_machine(std::unique_ptr<OtaStateMachine> machine, proto::MessageReceiver rx) {
    co_await machine->run(std::move(rx));
}

// The Modbus road up to the OTA connection: the hand is told by register, the context's
// link is closed, and after `wait_secs` the port is opened again at the OTA rate.
asio::awaitable<Result<SerialLink>> reopen_for_ota(modbus::DeviceContext& ctx, const SharedDfuSession& session,
                                                   std::uint8_t slave, const std::string& port_name,
                                                   std::uint64_t wait_secs) {
    if (!ctx.modbus_client()) co_return fail("not a Modbus device");
    auto h = ctx.checked_hardware_type(slave);
    if (!h) co_return std::unexpected(std::move(h.error()));
    // The hand may restart before it answers: the outcome says nothing.
    (void)co_await modbus::write_register_bool_once(ctx, slave, api::enter_ota_register(to_value(*h)), true);
    QV_DEBUG(kOtaTarget, "close modbus serial port");
    if (auto st = co_await ctx.close(); !st) co_return std::unexpected(std::move(st.error()));
    QV_INFO(kOtaTarget, "wait {}s for device to enter OTA mode", wait_secs);
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(std::min(wait_secs, kMaxWaitSecs)));
    co_await timer.async_wait(asio::use_awaitable);
    QV_DEBUG(kOtaTarget, "re-open serial port: {}", port_name);
    auto link = open_update_connection(session, port_name, kOtaSerialRate);
    if (!link) co_return std::unexpected(std::move(link.error()));
    co_return std::move(*link);
}

}  // namespace

asio::awaitable<Status> start_dfu_zelto1(modbus::DeviceContext* ctx, const SerialLink* given, ConnectionKey key,
                                         std::string port_name, std::uint8_t slave, LoadedImage image,
                                         std::uint64_t wait_secs, DfuCallbacks callbacks) {
    // A frame-local copy: g++ 12 mishandles class-type coroutine parameters used after a wait.
    std::optional<SerialLink> link;
    if (given) link = *given;
    auto device = co_await get_or_create_device(std::move(key), slave);
    auto entry = co_await device->lock();
    SharedDfuSession session = entry->dfu;
    {
        auto s = session->lock();
        if (auto st = begin_dfu_update(*s, std::move(callbacks), slave, ctx ? link_usable(*ctx) : Status{}); !st)
            co_return st;
        QV_DEBUG(kOtaTarget, "[{}] start_dfu", slave);
    }
    AbortUnlessReleased guard(session);

    if (ctx) {
        auto opened = co_await reopen_for_ota(*ctx, session, slave, port_name, wait_secs);
        if (!opened) co_return std::unexpected(std::move(opened.error()));
        link = std::move(*opened);
    } else {
        QV_DEBUG(kOtaTarget, "[{}] send enter OTA mode command", slave);
        serial::serial_write_spawn(link->writer, enter_ota_frame());
        QV_INFO(kOtaTarget, "wait {}s for device to enter OTA mode", wait_secs);
        asio::steady_timer timer(co_await asio::this_coro::executor,
                                 std::chrono::seconds(std::min(wait_secs, kMaxWaitSecs)));
        co_await timer.async_wait(asio::use_awaitable);
    }

    QV_DEBUG(kOtaTarget, "[{}] start_listen_dfu_resp, file_size: {}, crc32: 0x{:x}, version: {}", slave,
             image.image_size, image.crc32, image.firmware_version);
    rt::CancellationToken machine_token;
    rt::CancellationToken reader_token = link->reader_token.value_or(rt::CancellationToken{});
    {
        auto s = session->lock();
        s->state_machine_token = machine_token;
        s->reader_token = reader_token;
    }
    auto parser = std::make_shared<proto::MsgParser>(std::to_string(slave));
    auto rx = parser->subscribe();
    auto gate = std::make_shared<ArrivalGate>(parser->subscribe());
    auto watch = std::make_shared<ReplyWatch>(session, link->writer, dfu_timing(), slave, machine_token, link->own_link,
                                              [gate] { return gate->now(); });
    QV_DEBUG(kOtaTarget, "[{}] Start listening for parse resp stream", slave);
    spawn_update_task(
        run_ota_state_machine(std::make_unique<OtaStateMachine>(machine_token, session, watch, std::move(image), slave),
                              std::move(rx)),
        "OTA state machine");
    QV_DEBUG(kOtaTarget, "[{}] Start listening for serial stream", slave);
    // The reader alone holds the parser: its end closes the channel, which the state machine sees.
    asio::io_context& reader_worker = serial::spawn_listen_serial_stream(
        link->reader,
        [gate, parser = std::move(parser), slave](std::span<const std::uint8_t> bytes) {
            gate->feed(*parser, bytes, slave);
        },
        reader_token);
    watch->start(rt::worker_other_than(reader_worker));

    QV_INFO(kOtaTarget, "[{}] send enter OTA mode command", slave);
    {
        auto s = session->lock();
        if (dfu_update_running(machine_token)) watch->send(enter_ota_frame());
    }
    guard.release();
    co_return Status{};
}

}  // namespace qv::halvex
