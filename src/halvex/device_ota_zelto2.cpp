// The generation-2 DFU procedure: the hand's bootloader is driven with its command protocol,
// each reply answered by the next command. On CAN and CAN FD the exchange runs inside the
// call; on RS-485 the call reopens the port and a reply task carries the exchange on.
#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include "callback/can_io.hpp"
#include "halvex/api/system_config.hpp"
#include "halvex/device_ota_arrival.hpp"
#include "halvex/device_ota_scan.hpp"
#include "halvex/device_ota_update.hpp"
#include "halvex/device_ota_watch.hpp"
#include "halvex/dfu_flag.hpp"
#include "modbus/canfd_ctx.hpp"
#include "proto/halvex/dfu_cmd_builder.hpp"
#include "proto/halvex/dfu_cmd_parser.hpp"
#include "proto/redaction.hpp"
#include "serial/stream_reader.hpp"
#include "utils/crc.hpp"
#include "utils/logging.hpp"
#include "utils/text.hpp"

namespace qv::halvex {

namespace {

namespace dfu = proto::halvex;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kSmallestImage = 61;
constexpr std::uint32_t kCanChunk = 4;
constexpr std::uint32_t kChunk = 60;
constexpr Baudrate kFallbackBaudrate = Baudrate::Baud460800;
constexpr std::uint8_t kSerialProtocol = static_cast<std::uint8_t>(HalvexProtocolType::Modbus);
constexpr std::size_t kReceiveBufferCapacity = 8192;

// One update's image and link, and what the replies do to its session.
struct Gen2Update {
    Bytes image;
    std::uint32_t size = 0;
    std::uint8_t slave = 0;
    std::uint8_t protocol = kSerialProtocol;  // HalvexProtocolType code the commands are built for
    SharedDfuSession session;
    // The command whose reply is awaited: a reply to any other is not an answer. None once the
    // update has ended.
    std::optional<DfuCommandType> awaiting;
    // Image bytes handed over in TransferData since the last StartUpgrade: always the first
    // `sent_end`, since a request for an offset past them ends the update.
    std::uint32_t sent_end = 0;
    // Whether the offsets the bootloader asks for move the transfer on.
    OffsetProgress progress;

    bool serial() const { return !dfu::dfu_bare_body(protocol); }
    std::uint32_t chunk() const { return protocol == to_value(HalvexProtocolType::Can) ? kCanChunk : kChunk; }
};

// What answers one reply.
struct Answer {
    std::optional<Bytes> command;     // sent next
    DfuCommandType command_type = DfuCommandType::RequestDeviceInfo;
    std::uint32_t chunk_offset = 0;   // TransferData: the image bytes it carries
    std::uint32_t chunk_length = 0;
    std::optional<float> progress;    // a chunk: Transfer and this progress once it is sent
    bool finished = false;            // the update ended (Completed or Aborted)
    bool ignored = false;             // not an answer to the command sent: nothing changes
    bool passed_over = false;         // ignored, as no request of the hand's: the answer is still due
    Status outcome;                   // how it ended, for the CAN road
};

// What the command of `a` asks the hand for, when it asks for an offset.
std::optional<ReplyLedger::Copy> asked_by(const Answer& a) {
    if (a.command_type != DfuCommandType::TransferData) return std::nullopt;
    return ReplyLedger::Copy{ReplyLedger::Kind::Chunk, a.chunk_offset, a.chunk_offset + a.chunk_length};
}

// The command a reply answers: replies open with the byte of their command.
DfuCommandType replied_command(const dfu::DfuResponse& reply) {
    static_assert(std::is_same_v<std::variant_alternative_t<0, dfu::DfuResponse>, dfu::DfuDeviceInfo> &&
                  std::is_same_v<std::variant_alternative_t<4, dfu::DfuResponse>, dfu::DfuExitUpgradeReply>);
    return static_cast<DfuCommandType>(to_value(DfuCommandType::RequestDeviceInfo) + reply.index());
}

// Records the command of `a` as sent: its reply is the one awaited now.
void sending(Gen2Update& u, const Answer& a, ReplyLedger& ledger) {
    u.awaiting = a.command_type;
    // The bootloader takes the image anew after StartUpgrade.
    if (a.command_type == DfuCommandType::StartUpgrade) {
        u.sent_end = 0;
        u.progress.restart();
        ledger.clear();
    }
    if (a.command_type == DfuCommandType::TransferData)
        u.sent_end = std::max(u.sent_end, a.chunk_offset + a.chunk_length);
}

std::string device_id(std::uint8_t slave) { return fmt::format("0x{:02x}", slave); }

Result<Bytes> build(const Gen2Update& u, DfuCommandType type, Bytes payload, std::uint8_t slave) {
    return dfu::build_dfu_command(dfu::DfuCommand(type, std::move(payload), u.protocol), slave);
}

Answer finished(Gen2Update& u, Status outcome) {
    u.awaiting.reset();
    Answer a;
    a.finished = true;
    a.outcome = std::move(outcome);
    return a;
}

// The answer to a request for `offset`. TransferDone goes out only once the whole image has
// been sent: a bootloader that asks for more than that (the end of the image early, or past a
// gap) has not taken it, and the update ends. So does one that keeps asking without moving on.
Result<Answer> transfer_from(Gen2Update& u, DfuSession& s, std::uint32_t offset, std::uint8_t reply_slave) {
    if (offset > u.sent_end && u.sent_end < u.size) {
        QV_ERROR(kOtaTarget, "[{}] The device asked for offset {} when only {} of {} bytes were sent: the update is aborted",
                 u.slave, offset, u.sent_end, u.size);
        set_dfu_state(s, DfuState::Aborted);
        return finished(u, fail("The device asked for offset {} when only {} of {} bytes were sent", offset, u.sent_end,
                                u.size));
    }
    if (auto moving = u.progress.ask(offset, u.slave); !moving) {
        set_dfu_state(s, DfuState::Aborted);
        return finished(u, std::move(moving));
    }
    Answer a;
    if (offset >= u.size) {
        QV_INFO(kOtaTarget, "Send Transfer Done");
        const std::uint32_t crc = crc32_words_bitwise(u.image);
        Bytes payload{static_cast<std::uint8_t>(crc >> 24), static_cast<std::uint8_t>(crc >> 16),
                      static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc)};
        auto cmd = build(u, DfuCommandType::TransferDone, std::move(payload), u.serial() ? reply_slave : u.slave);
        if (!cmd) return std::unexpected(std::move(cmd.error()));
        a.command = std::move(*cmd);
        a.command_type = DfuCommandType::TransferDone;
        return a;
    }
    const std::uint32_t n = std::min(u.size - offset, u.chunk());
    auto cmd = dfu::build_dfu_transfer_data(u.slave, offset, std::span(u.image).subspan(offset, n), u.protocol);
    if (!cmd) return std::unexpected(std::move(cmd.error()));
    a.command = std::move(*cmd);
    a.command_type = DfuCommandType::TransferData;
    a.chunk_offset = offset;
    a.chunk_length = n;
    // The first chunk is not reported.
    if (offset != 0) a.progress = static_cast<float>(offset + n) / static_cast<float>(u.size);
    return a;
}

// The reply table, both roads. A reply counts only as the answer to the command sent; of the
// replies that end an update, an ExitUpgrade ends it whenever it comes, and a TransferDone that
// answers another command ends it too, as Aborted: the image was not taken. Any other reply to
// another command is ignored, and so is a request for an offset that `ledger` finds no request
// of the hand's (`arrival`: when it came). Nothing answers a reply after the end. Session
// lock held.
Result<Answer> answer(Gen2Update& u, DfuSession& s, const dfu::DfuResponse& reply, ReplyLedger& ledger,
                      ArrivalStamp arrival) {
    const DfuCommandType replied = replied_command(reply);
    if (!u.awaiting) {
        QV_DEBUG(kOtaTarget, "[{}] Ignoring a {} reply: the update has ended", u.slave, replied);
        Answer a;
        a.ignored = true;
        return a;
    }
    if (const auto* data = std::get_if<dfu::DfuTransferDataReply>(&reply);
        data && !ledger.acted_on(ReplyLedger::Kind::Chunk, data->next_offset, arrival, u.slave)) {
        Answer a;
        a.ignored = a.passed_over = true;
        return a;
    }
    if (replied != DfuCommandType::ExitUpgrade && replied != u.awaiting) {
        if (replied == DfuCommandType::TransferDone) {
            QV_ERROR(kOtaTarget, "[{}] Unexpected TransferDone reply to {}: the update is aborted", u.slave,
                     *u.awaiting);
            const DfuCommandType sent = *u.awaiting;
            set_dfu_state(s, DfuState::Aborted);
            return finished(u, fail("Unexpected TransferDone reply to {}", sent));
        }
        QV_WARN(kOtaTarget, "[{}] Ignoring a {} reply: the last command sent was {}", u.slave, replied, *u.awaiting);
        Answer a;
        a.ignored = true;
        return a;
    }
    return std::visit(
        [&](const auto& r) -> Result<Answer> {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, dfu::DfuDeviceInfo>) {
                QV_INFO(kOtaTarget, "Device ID: {}, Firmware Version: {}, Hardware Version: {}", device_id(r.slave_id),
                        r.firmware_version, r.hardware_version);
                set_dfu_state(s, DfuState::Starting);
                auto cmd = dfu::build_dfu_start_upgrade(u.slave, u.size, u.protocol);
                if (!cmd) return std::unexpected(std::move(cmd.error()));
                Answer a;
                a.command = std::move(*cmd);
                a.command_type = DfuCommandType::StartUpgrade;
                return a;
            } else if constexpr (std::is_same_v<R, dfu::DfuStartUpgradeReply>) {
                QV_INFO(kOtaTarget, "Device ID: {}, Start Upgrade: {}", device_id(r.slave_id), r.status);
                if (r.status == 0) {
                    QV_INFO(kOtaTarget, "Start Upgrade: success");
                    set_dfu_state(s, DfuState::Started);
                    auto a = transfer_from(u, s, 0, r.slave_id);
                    if (a) a->progress.reset();
                    return a;
                }
                if (u.serial()) {
                    if (r.status == 1)
                        QV_INFO(kOtaTarget, "Start Upgrade: pwd error");
                    else
                        QV_INFO(kOtaTarget, "Start Upgrade: failed, status: {}", r.status);
                }
                auto cmd = dfu::build_dfu_exit_upgrade(u.slave, u.protocol);
                if (!cmd) return std::unexpected(std::move(cmd.error()));
                Answer a;
                a.command = std::move(*cmd);
                a.command_type = DfuCommandType::ExitUpgrade;
                return a;
            } else if constexpr (std::is_same_v<R, dfu::DfuTransferDataReply>) {
                if (!u.serial() && r.next_offset < u.size)
                    QV_TRACE(kOtaTarget, "Device ID: {}, Transfer Data: {}/{}", device_id(r.slave_id), r.next_offset,
                             u.size);
                return transfer_from(u, s, r.next_offset, r.slave_id);
            } else if constexpr (std::is_same_v<R, dfu::DfuTransferDoneReply>) {
                QV_INFO(kOtaTarget, "Device ID: {}, Transfer Done, status: {}", device_id(r.slave_id), r.status);
                if (r.status != 0) {
                    // The bootloader did not take the image: not an update that completed.
                    QV_ERROR(kOtaTarget, "[{}] Transfer Done with status {}: the device did not accept the image",
                             u.slave, r.status);
                    set_dfu_state(s, DfuState::Aborted);
                    return finished(u, fail("Transfer Done with status {}: the device did not accept the image",
                                            r.status));
                }
                set_dfu_state(s, DfuState::Completed);
                return finished(u, {});
            } else {
                const auto name = fmt_variant_name(static_cast<DfuExitReason>(r.reason));
                if (u.serial())
                    QV_ERROR(kOtaTarget, "Device ID: {}, Exit Upgrade with reason: {} ({})", device_id(r.slave_id),
                             r.reason, name);
                else
                    QV_INFO(kOtaTarget, "Device ID: {}, Exit Upgrade: {}", device_id(r.slave_id), r.reason);
                set_dfu_state(s, DfuState::Aborted);
                return finished(u, fail("Device exited the upgrade, reason: {} ({})", r.reason, name));
            }
        },
        reply);
}

// After a chunk has gone out (serial) or been answered (CAN). Session lock held.
void chunk_sent(DfuSession& s, const Answer& a) {
    if (!a.progress) return;
    set_dfu_state(s, DfuState::Transfer);
    report_dfu_progress(s.progress_callback, *a.progress);
}

// ---- CAN and CAN FD: the whole exchange inside the call ----

bool no_reply(const Error& e) { return e.message() == "No response from slave"; }

// Frames ignored for one cause while the reply to one command is awaited, before that reply
// counts as missing.
constexpr int kMaxIgnoredFrames = 8;

// The exchange from the first command (RequestDeviceInfo, already recorded as sent) to the
// end, one step at a time. A command that gets no reply, or a reply to another command, goes
// out again up to the attempts allowed. The line is read a frame at a time after each command,
// so a frame read may have come before it: a reply that came twice, or an answer to a copy
// sent again. Neither sends anything; the line is read on for the command's reply.
class CanExchange {
public:
    CanExchange(modbus::DeviceContext& ctx, Gen2Update& u, Bytes command)
        : ctx_(ctx), u_(u), timing_(dfu_timing()), command_(std::move(command)) {}

    asio::awaitable<Status> run() {
        Step step = Step::Send;
        while (step != Step::Done) {
            switch (step) {
                case Step::Send:
                    step = co_await send(false);
                    break;
                case Step::SendAgain:
                    step = co_await send(true);
                    break;
                case Step::ReadOn:
                    step = co_await read_on();
                    break;
                case Step::Arrived:
                    step = arrived();
                    break;
                case Step::Repeated:
                    step = co_await repeated();
                    break;
                case Step::Judge:
                    step = judge();
                    break;
                case Step::Silence:
                    step = silence();
                    break;
                case Step::Done:
                    break;
            }
        }
        co_return std::move(outcome_);
    }

private:
    enum class Step : std::uint8_t {
        Send,       // the command goes out, and its reply is read
        SendAgain,  // the same command goes out again, and a reply is read
        ReadOn,     // the command's reply is still due: the line is read on, nothing sent
        Arrived,    // a read ended: a frame, silence or a failure
        Repeated,   // the frame is just like the one judged before it: is it that one twice?
        Judge,      // the frame is a reply: parsed and answered
        Silence,    // no reply came: the command goes out again, or the exchange fails
        Done,
    };

    Step end(Status outcome) {
        outcome_ = std::move(outcome);
        // A copy whose answer is not known to have come may still be answered after the end, and
        // a line that brought a reply twice may bring the last one twice: the next request must
        // not take either for its own.
        if (copies_ > answered_ || twice_) modbus::can_dfu_owed(ctx_, u_.slave, command_);
        return Step::Done;
    }

    // What a reading step brought: the frame, and whether it may have come before the command.
    void took(Result<modbus::CanDfuReply> got) {
        if (!got) {
            read_ = std::unexpected(std::move(got.error()));
            return;
        }
        sent_ = got->sent;
        in_doubt_ = got->in_doubt;
        read_ = std::move(got->data);
    }

    // Adapter I/O blocks: it runs on the blocking pool, never on an async worker.
    asio::awaitable<Result<modbus::CanDfuReply>> read_line(bool awaited) {
        co_return co_await callback::run_can_io(
            [&] { return modbus::can_dfu_read(ctx_, u_.slave, command_, sent_, awaited); });
    }

    asio::awaitable<Step> send(bool again) {
        if (asks_) {
            if (again)
                ledger_.resent(*asks_, clock_.now());
            else
                ledger_.sent(*asks_, clock_.now());
        }
        doubled_ = passed_over_ = 0;
        took(co_await callback::run_can_io([&] { return modbus::can_dfu_exchange(ctx_, u_.slave, command_); }));
        // A command that went out, answered or not, owes an answer.
        if (read_ || no_reply(read_.error())) ++copies_;
        co_return Step::Arrived;
    }

    asio::awaitable<Step> read_on() {
        took(co_await read_line(true));
        co_return Step::Arrived;
    }

    Step arrived() {
        if (!read_) return no_reply(read_.error()) ? Step::Silence : end(std::unexpected(std::move(read_.error())));
        arrival_ = clock_.arrive();
        // The road passes over frames it knows came in before the command: a frame just like the
        // one judged before it is then the hand asking again, at once.
        return in_doubt_ && *read_ == last_ && doubled_ < kMaxIgnoredFrames ? Step::Repeated : Step::Judge;
    }

    // A frame just like the one judged before it, from a receiver that cannot tell when it
    // came, is that one twice when another frame is right behind it; with nothing behind it,
    // the hand sent it again. Finding nothing behind takes one wait of the receiver.
    asio::awaitable<Step> repeated() {
        auto behind = co_await read_line(false);
        if (!behind && no_reply(behind.error())) co_return Step::Judge;
        if (behind) {
            ++doubled_;
            twice_ = true;
            QV_DEBUG(kOtaTarget, "[{}] Ignoring a reply that came twice: {}", u_.slave, hex_list(*read_));
        }
        took(std::move(behind));
        co_return Step::Arrived;
    }

    Step judge() {
        auto parsed = dfu::parse_dfu_response(u_.slave, *read_);
        if (!parsed) return end(std::unexpected(std::move(parsed.error())));
        last_ = std::move(*read_);
        // Only a reply of the command's kind, surely not one that came before the command,
        // tells that a copy of it was answered: neither a frame that may be an earlier one twice
        // nor one passed over does.
        const DfuCommandType replied = replied_command(*parsed);
        const bool own = !in_doubt_ && (replied == u_.awaiting || replied == DfuCommandType::ExitUpgrade);
        auto next = [&] {
            auto s = u_.session->lock();
            auto n = answer(u_, *s, *parsed, ledger_, arrival_);
            if (n && !n->finished && !n->ignored) {
                sending(u_, *n, ledger_);
                chunk_sent(*s, *n);
            }
            return n;
        }();
        if (!next) return end(std::unexpected(std::move(next.error())));
        if (own && !next->ignored) ++answered_;
        if (next->finished) return end(std::move(next->outcome));
        if (next->passed_over && ++passed_over_ <= kMaxIgnoredFrames) return Step::ReadOn;
        if (next->ignored) {
            if (attempt_ >= timing_.attempts)
                return end(fail("No reply to {} after {} attempts", *u_.awaiting, timing_.attempts));
            return again();
        }
        command_ = std::move(*next->command);
        asks_ = asked_by(*next);
        attempt_ = 1;
        return Step::Send;
    }

    Step silence() {
        if (attempt_ >= timing_.attempts) return end(std::unexpected(std::move(read_.error())));
        return again();
    }

    Step again() {
        ++attempt_;
        QV_WARN(kOtaTarget, "[{}] No reply, sending the last command again ({}/{})", u_.slave, attempt_,
                timing_.attempts);
        return Step::SendAgain;
    }

    modbus::DeviceContext& ctx_;
    Gen2Update& u_;
    const DfuTiming timing_;
    Bytes command_;                            // awaiting its reply
    std::optional<ReplyLedger::Copy> asks_;    // what it asks the hand for
    ReplyLedger ledger_;
    ArrivalCounter clock_;                     // frames read
    int attempt_ = 1;                          // sends of the command
    int doubled_ = 0;                          // frames ignored as the one before them twice
    int passed_over_ = 0;                      // replies that answer no request of the hand's
    int copies_ = 0;                           // commands sent, copies included
    int answered_ = 0;                         // copies whose answer came (see judge)
    bool twice_ = false;                       // a reply came twice
    Result<Bytes> read_ = Bytes{};             // what the last read brought
    callback::CanFrame::Clock::time_point sent_{};  // when the command went out
    bool in_doubt_ = false;                    // the frame may have come before it
    ArrivalStamp arrival_;                     // of the frame read last
    Bytes last_;                               // the frame judged last
    Status outcome_;
};

// ---- RS-485: the reply task ----

struct SerialReplies {
    Gen2Update update;
    rt::CancellationToken live;  // the update's reader token
    std::shared_ptr<ReplyWatch> watch;
    // Reads begun: the arrival clock. Every frame of a read came before whatever that read sends.
    std::shared_ptr<ArrivalCounter> reads;
    std::mutex m;
    Bytes buffer;

    void on_bytes(std::span<const std::uint8_t> bytes) {
        const ArrivalStamp arrival = reads->arrive();
        QV_DEBUG(kOtaTarget, "[{}] Received {} bytes from device: {}", update.slave, bytes.size(), hex_list(bytes));
        std::lock_guard lk(m);
        buffer.insert(buffer.end(), bytes.begin(), bytes.end());
        scan_dfu_reply_frames(buffer, update.slave, [&](dfu::DfuResponse reply) {
            // One reply at a time under the session lock: the reply deadline cannot end the
            // update between the check and the answer.
            auto s = update.session->lock();
            if (!dfu_update_running(live)) {
                QV_DEBUG(kOtaTarget, "[{}] Ignoring a {} reply: the update has ended", update.slave,
                         replied_command(reply));
                return;
            }
            auto next = answer(update, *s, reply, watch->ledger(), arrival);
            if (!next) {
                QV_ERROR(kOtaTarget, "[{}] DFU reply not answered: {}", update.slave, next.error().full());
                return;
            }
            if (!next->command) return;
            sending(update, *next, watch->ledger());
            watch->send(*next->command, asked_by(*next));
            chunk_sent(*s, *next);
        });
    }
};

// ---- checks and image ----

Result<Bytes> read_gen2_image(const std::string& path) {
    if (path.empty()) {
        QV_DEBUG(kOtaTarget, "start_dfu_zelto2, file path is empty");
        return fail("file path is empty");
    }
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) {
        QV_DEBUG(kOtaTarget, "start_dfu_zelto2, file not exists: {}", path);
        return fail("file not exists");
    }
    ImageFile file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file.is_open()) {
        const std::string err = std::system_category().message(errno);
        QV_ERROR(kOtaTarget, "Error opening ota file: {}", err);
        return fail(err);
    }
    auto size = file.size();
    if (!size) return std::unexpected(std::move(size.error()));
    QV_INFO(kOtaTarget, "load_dfu_file, file_path: {}, file_size: {}", path, *size);
    if (*size < kSmallestImage) {
        QV_ERROR(kOtaTarget, "Error reading ota file, file_size: {}", *size);
        return fail("File size is too small");
    }
    // Sizes and offsets travel in 24 bits: a larger image would arrive cut.
    if (*size >= kDfuMaxImageSize)
        return fail("Image size {} is too large: images are sent with 24-bit sizes (at most {} bytes)", *size,
                    kDfuMaxImageSize - 1);
    // Read whole before the hand is touched, so that a read failure leaves it running.
    Bytes image(*size);
    auto got = file.read_at(0, image);
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got != image.size()) return fail("The image file changed while it was read");
    return image;
}

asio::awaitable<Status> run_claimed(modbus::DeviceContext& ctx, Gen2Update& u, AbortUnlessReleased& guard) {
    const auto protocol = ctx.protocol_type();
    QV_INFO(kOtaTarget, "[{}] enter OTA mode, protocol type: {}", u.slave, protocol);
    const bool can = protocol == HalvexProtocolType::Can || protocol == HalvexProtocolType::CanFd;
    std::optional<DfuInProgress> in_progress;
    Baudrate rate = kFallbackBaudrate;
    if (can) {
        in_progress.emplace();
    } else if (protocol == HalvexProtocolType::Modbus) {
        auto code = co_await api::get_serial_port_baudrate(ctx, u.slave);
        if (code) {
            rate = *code;
            QV_INFO(kOtaTarget, "[{}] Device baudrate: {}", u.slave, rate);
        } else {
            QV_WARN(kOtaTarget, "[{}] Failed to get device baudrate: {}, using default 460800", u.slave,
                    code.error().full());
        }
    }
    if (auto st = co_await api::enter_ota(ctx, u.slave); !st) co_return st;
    u.protocol = static_cast<std::uint8_t>(to_value(protocol));
    auto info = build(u, DfuCommandType::RequestDeviceInfo, {}, u.slave);
    if (!info) co_return std::unexpected(std::move(info.error()));

    u.awaiting = DfuCommandType::RequestDeviceInfo;
    if (can) {
        CanExchange exchange(ctx, u, std::move(*info));
        auto st = co_await exchange.run();
        // Completed or Aborted by the replies; any error is aborted by the guard.
        if (st) guard.release();
        co_return st;
    }

    u.protocol = kSerialProtocol;
    info = build(u, DfuCommandType::RequestDeviceInfo, {}, u.slave);
    if (!info) co_return std::unexpected(std::move(info.error()));
    QV_DEBUG(kOtaTarget, "close modbus serial port");
    if (auto st = co_await ctx.close(); !st) co_return st;
    QV_INFO(kOtaTarget, "[{}] re-opening serial port: {} with baudrate: {}", u.slave, ctx.port_name(), rate);
    auto link = open_update_connection(u.session, ctx.port_name(), bit_rate(rate));
    if (!link) co_return std::unexpected(std::move(link.error()));
    serial::SerialReader reader = std::move(link->reader);
    serial::SerialWriter writer = std::move(link->writer);

    rt::CancellationToken token;
    u.session->lock()->reader_token = token;
    auto reads = std::make_shared<ArrivalCounter>();
    auto watch = std::make_shared<ReplyWatch>(u.session, writer, dfu_timing(), u.slave, token, link->own_link,
                                              [reads] { return reads->now(); });
    auto task = std::make_shared<SerialReplies>();
    task->update = std::move(u);
    task->live = token;
    task->watch = watch;
    task->reads = std::move(reads);
    task->buffer.reserve(kReceiveBufferCapacity);
    const std::uint8_t slave = task->update.slave;
    asio::io_context& reader_worker = serial::spawn_listen_serial_stream(
        reader, [task](std::span<const std::uint8_t> bytes) { task->on_bytes(bytes); }, token);
    watch->start(rt::worker_other_than(reader_worker));
    QV_DEBUG(kOtaTarget, "[{}] Sending DFU get_info_req command, {} bytes: {}", slave, info->size(),
             proto::loggable_frame(*info));
    {
        auto s = task->update.session->lock();
        if (dfu_update_running(token)) watch->send(*info);
    }
    guard.release();
    co_return Status{};
}

}  // namespace

asio::awaitable<Status> start_dfu_zelto2(modbus::DeviceContext& ctx, std::uint8_t slave, std::string path,
                                         DfuCallbacks callbacks) {
    const auto protocol = ctx.protocol_type();
    if (!(ctx.is_modbus() || ctx.canfd() || protocol == HalvexProtocolType::Can)) {
        QV_DEBUG(kOtaTarget, "start_dfu_zelto2, but is not Modbus or CAN device");
        co_return fail("invalid protocol type");
    }
    auto image = read_gen2_image(path);
    if (!image) co_return std::unexpected(std::move(image.error()));
    // Classic CAN addresses 4 bits of slave id; a larger one would reach another hand.
    if (protocol == HalvexProtocolType::Can && !ctx.canfd() && slave > 15) co_return fail("Invalid slave ID");
    QV_INFO(kOtaTarget, "[{}] start_dfu", slave);

    auto device = co_await get_or_create_device(connection_key(ctx), slave);
    auto entry = co_await device->lock();
    Gen2Update u;
    u.size = static_cast<std::uint32_t>(image->size());
    u.image = std::move(*image);
    u.slave = slave;
    u.session = entry->dfu;
    {
        auto s = u.session->lock();
        if (auto st = begin_dfu_update(*s, std::move(callbacks), slave, link_usable(ctx)); !st) co_return st;
    }
    AbortUnlessReleased guard(u.session);
    co_return co_await run_claimed(ctx, u, guard);
}

}  // namespace qv::halvex
