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

// Cancels the token when dropped, unless released.
class CancelUnlessReleased {
public:
    explicit CancelUnlessReleased(rt::CancellationToken token) : token_(std::move(token)) {}
    CancelUnlessReleased(const CancelUnlessReleased&) = delete;
    CancelUnlessReleased& operator=(const CancelUnlessReleased&) = delete;
    ~CancelUnlessReleased() {
        if (token_) token_->cancel();
    }
    void release() { token_.reset(); }

private:
    std::optional<rt::CancellationToken> token_;
};

// The hand's session, unless an update runs on it: then the refusal, before anything is sent.
asio::awaitable<Result<SharedDfuSession>> available_session(ConnectionKey key, std::uint8_t slave) {
    auto device = co_await get_or_create_device(std::move(key), slave);
    auto entry = co_await device->lock();
    if (auto st = refuse_if_busy(*entry->dfu->lock(), slave); !st) co_return std::unexpected(std::move(st.error()));
    co_return entry->dfu;
}

// What closing the context does to an update on the port it lent: the update ends, Aborted,
// unless it has ended already or is no longer the session's.
std::function<void()> abort_on_close(const SharedDfuSession& session, rt::CancellationToken update,
                                     std::uint8_t slave) {
    std::weak_ptr<Mutexed<DfuSession>> weak = session;
    return [weak, update = std::move(update), slave] {
        auto shared = weak.lock();
        if (!shared) return;
        auto s = shared->lock();
        if (!dfu_update_running(update) || dfu_available(s->state)) return;
        QV_WARN(kOtaTarget, "[{}] The context was closed during the update: the update is aborted", slave);
        set_dfu_state(*s, DfuState::Aborted);
    };
}

// The Protobuf road: the context lends its port to the update as a connection of the update's
// own, for a short hand-information exchange and then the generation-1 procedure. The update's
// reader token marks the loan: once the update ends (Completed, Aborted, a reset or a newer
// update) the context takes the port back, at the rate it had, as soon as that connection has
// closed. Closing the context ends the update.
asio::awaitable<Status> protobuf_road(modbus::DeviceContext& ctx, std::uint8_t slave, std::string path,
                                      std::uint64_t wait_secs, DfuCallbacks callbacks) {
    QV_DEBUG(kOtaTarget, "start_dfu, but is protobuf device, use protobuf dfu");
    // The image is checked before anything goes to the hand.
    auto image = load_zelto1_image(path);
    if (!image) co_return std::unexpected(std::move(image.error()));
    auto session = co_await available_session(connection_key(ctx), slave);
    if (!session) co_return std::unexpected(std::move(session.error()));
    rt::CancellationToken update_token;
    // Whatever ends this call before the update's tasks own the token gives the port back.
    CancelUnlessReleased give_back(update_token);
    // Named, not a temporary of the awaited call: g++ 12 cannot keep those in the frame.
    std::function<void()> stop = abort_on_close(*session, update_token, slave);
    auto link = co_await ctx.protobuf_link_mut()->lend(update_token, std::move(stop), kDfuEndReportLimit);
    if (!link) co_return std::unexpected(std::move(link.error()));
    // Named halves, not a structured binding: g++ 12 keeps the binding's object out of the
    // coroutine frame, and it is used again after the pause.
    serial::SerialReader reader = std::move(link->first);
    serial::SerialWriter writer = std::move(link->second);

    proto::MsgParser parser(std::to_string(slave));
    rt::CancellationToken hand_info_stop;
    {
        // However the pause ends (cancelled too), the reader and the watcher stop with it.
        CancelUnlessReleased stop_hand_info(hand_info_stop);
        spawn_update_task(watch_ota_messages(parser.subscribe(), hand_info_stop), "watch_ota_messages");
        serial::spawn_listen_serial_stream(reader, serial::ParserRecord{std::move(parser), slave}, hand_info_stop);

        halvex_proto::UAppToMtr request;
        request.hand_info_req = halvex_proto::GenericReq{true};
        serial::serial_write_spawn(writer, proto::halvex::encode_app_to_mtr(std::move(request), slave));

        asio::steady_timer pause(co_await asio::this_coro::executor, kHandInfoWait);
        co_await pause.async_wait(asio::use_awaitable);
    }
    // The hand-information reader holds the reader until it has ended: wait for that, or its
    // last read could take the update's first replies.
    { auto ended = co_await reader->lock(); }

    const SerialLink own{std::move(reader), std::move(writer), update_token, std::nullopt};
    auto st = co_await start_dfu_zelto1(nullptr, &own, connection_key(ctx), ctx.port_name(), slave, std::move(*image),
                                        wait_secs, std::move(callbacks));
    if (st) give_back.release();
    co_return st;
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

Status link_usable(const modbus::DeviceContext& ctx) {
    if (ctx.is_modbus() && !ctx.modbus_client()) return fail(modbus::kModbusNotInitialized);
    if (ctx.protobuf_link() && ctx.protobuf_link()->closed()) return fail(serial::kProtobufLinkClosed);
    return {};
}

Result<SerialLink> open_update_connection(const SharedDfuSession& session, std::string_view port_name,
                                          std::uint32_t baudrate) {
    const std::uint64_t link = dfu_link_opened(*session->lock());
    auto opened = serial::open_serial_connection(port_name, baudrate, dfu_link_close_hook(session, link));
    if (!opened) {
        // Nothing was opened: a final state waits for nothing.
        dfu_link_closed(*session->lock(), link);
        return std::unexpected(std::move(opened.error()));
    }
    return SerialLink{std::move(opened->first), std::move(opened->second), std::nullopt, link};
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
    dfu_settle_end(*session);
    session->state = DfuState::Idle;
    session->inflight_offset = kNoInflightOffset;
    // The tasks of a stalled update stop, and with them go its connection and its writes.
    if (session->state_machine_token) session->state_machine_token->cancel();
    if (session->reader_token) session->reader_token->cancel();
    session->state_machine_token.reset();
    session->reader_token.reset();
}

}  // namespace qv::halvex
