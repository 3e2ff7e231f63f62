#include "halvex/device_ota_update.hpp"

#include <chrono>
#include <exception>
#include <string>
#include <system_error>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <sys/stat.h>

#include "halvex/device_ota_watch.hpp"
#include "proto/halvex/msg_builder.hpp"
#include "proto/msg_parser.hpp"
#include "serial/stream_reader.hpp"
#include "utils/logging.hpp"

namespace qv::halvex {

namespace {

using namespace std::chrono_literals;

// How long the Protobuf road listens for the hand's information before the update.
constexpr auto kHandInfoWait = 500ms;

// The watcher of the Protobuf road's hand-information exchange: logs what the hand says.
asio::awaitable<void> watch_ota_messages(proto::MessageReceiver rx, rt::CancellationToken stop) {
    using namespace asio::experimental::awaitable_operators;
    for (;;) {
        auto next = co_await (stop.cancelled() || rx.async_receive(asio::use_awaitable));
        if (next.index() == 0) co_return;
        auto& item = std::get<1>(next);
        if (!item) {
            if (item.error().kind == RecvError::Kind::Lagged) {
                QV_ERROR(kOtaTarget, "Error receiving message: Lagged({})", item.error().missed);
                continue;
            }
            co_return;
        }
        const proto::ProtoMessage& message = item->second;
        QV_DEBUG(kOtaTarget, "Received message: {}", proto::to_text(message));
        const auto* reply = std::get_if<halvex_proto::UMtrToApp>(&message.halvex);
        if (reply && reply->hand_info_resp)
            QV_INFO(kOtaTarget, "SN: {}, fwVersion: {}", reply->hand_info_resp->board_sn,
                    reply->hand_info_resp->fw_version);
    }
}

// The Protobuf road: a connection of the update's own on the context's port, a short
// hand-information exchange on it, then the generation-1 procedure over that connection.
asio::awaitable<Status> protobuf_road(modbus::DeviceContext& ctx, std::uint8_t slave, std::string path,
                                      std::uint64_t wait_secs, DfuCallbacks callbacks) {
    QV_DEBUG(kOtaTarget, "start_dfu, but is protobuf device, use protobuf dfu");
    // The image is checked before anything goes to the hand.
    auto image = load_zelto1_image(path);
    if (!image) co_return std::unexpected(std::move(image.error()));
    // The context's own connection holds the port's lock, which keeps a second open out on
    // this platform: the update's connection takes its place.
    if (auto st = co_await ctx.close(); !st) co_return st;
    auto link = serial::open_serial_connection(ctx.port_name(), ctx.baudrate());
    if (!link) co_return std::unexpected(std::move(link.error()));
    // Named halves, not a structured binding: g++ 12 keeps the binding's object out of the
    // coroutine frame, and it is used again after the pause.
    serial::SerialReader reader = std::move(link->first);
    serial::SerialWriter writer = std::move(link->second);

    proto::MsgParser parser(std::to_string(slave));
    rt::CancellationToken watcher_stop;
    spawn_update_task(watch_ota_messages(parser.subscribe(), watcher_stop), "watch_ota_messages");
    rt::CancellationToken reader_stop;
    serial::spawn_listen_serial_stream(reader, serial::ParserRecord{std::move(parser), slave}, reader_stop);

    halvex_proto::UAppToMtr request;
    request.hand_info_req = halvex_proto::GenericReq{true};
    serial::serial_write_spawn(writer, proto::halvex::encode_app_to_mtr(std::move(request), slave));

    asio::steady_timer pause(co_await asio::this_coro::executor, kHandInfoWait);
    co_await pause.async_wait(asio::use_awaitable);
    reader_stop.cancel();
    watcher_stop.cancel();

    const SerialLink own{std::move(reader), std::move(writer)};
    co_return co_await start_dfu_zelto1(nullptr, &own,
                                        connection_key(ctx), ctx.port_name(), slave, std::move(*image), wait_secs,
                                        std::move(callbacks));
}

}  // namespace

Result<LoadedImage> load_zelto1_image(const std::string& path) {
    if (path.empty()) return fail("file path is empty");
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return fail("file not exists");
    auto image = load_dfu_file(path);
    if (!image) QV_ERROR(kOtaTarget, "Error loading ota file: {}", image.error().full());
    return image;
}

Status claim_dfu_session(DfuSession& session, DfuCallbacks callbacks, std::uint8_t slave) {
    if (!dfu_available(session.state)) {
        QV_WARN(kOtaTarget, "[{}] start_dfu, while dfu is not available, state: {}", slave, session.state);
        return fail("dfu is not available");
    }
    return begin_dfu_update(session, std::move(callbacks));
}

AbortUnlessReleased::~AbortUnlessReleased() {
    if (!session_) return;
    auto session = session_->lock();
    set_dfu_state(*session, DfuState::Aborted);
}

asio::awaitable<Status> start_dfu(modbus::DeviceContext& ctx, std::uint8_t slave, std::string path,
                                  std::uint64_t wait_secs, DfuCallbacks callbacks) {
    if (ctx.protobuf_link())
        co_return co_await protobuf_road(ctx, slave, std::move(path), wait_secs, std::move(callbacks));
    auto h = ctx.checked_hardware_type(slave);
    if (!h) co_return std::unexpected(std::move(h.error()));
    QV_DEBUG(kOtaTarget, "start_dfu, hw_type: {}", *h);
    const auto code = to_value(*h);
    if (code >= 3 && code <= 19) {
        QV_DEBUG(kOtaTarget, "start_dfu_zelto2");
        co_return co_await start_dfu_zelto2(ctx, slave, std::move(path), std::move(callbacks));
    }
    QV_DEBUG(kOtaTarget, "start_dfu_zelto1");
    auto image = load_zelto1_image(path);
    if (!image) co_return std::unexpected(std::move(image.error()));
    co_return co_await start_dfu_zelto1(&ctx, nullptr, connection_key(ctx), ctx.port_name(), slave,
                                        std::move(*image), wait_secs, std::move(callbacks));
}

asio::awaitable<void> reset_dfu_state(ConnectionKey key, std::uint8_t slave) {
    auto device = co_await get_or_create_device(std::move(key), slave);
    auto entry = co_await device->lock();
    auto session = entry->dfu->lock();
    QV_WARN(kOtaTarget, "Resetting DFU state from {} to Idle", session->state);
    session->state = DfuState::Idle;
    session->inflight_offset = kNoInflightOffset;
    // The tasks of a stalled update stop, and with them go its connection and its writes.
    if (session->state_machine_token) session->state_machine_token->cancel();
    if (session->reader_token) session->reader_token->cancel();
    session->state_machine_token.reset();
    session->reader_token.reset();
}

}  // namespace qv::halvex
