// The firmware-update procedures and their entry.
//
// `start_dfu` chooses by link and hardware type: a Protobuf link, and hands below type 3 or
// of type 20 and up, take the generation-1 OTA procedure (OTA messages of the Protobuf
// schema over a serial connection); types 3 to 19 take the generation-2 DFU procedure (the
// bootloader's command protocol over RS-485, CAN or CAN FD).
//
// Each procedure claims the hand's session (refused while another update of the hand runs)
// and from then on ends every failure in Aborted. An update on a serial link goes on in
// background tasks after the call returns, each reply answered at once and every request
// bounded by the reply deadline of ReplyWatch; on CAN the call runs the whole exchange. On
// every link, a hand that keeps asking for parts of the image it already has ends its update
// (OffsetProgress); a reply that a resend of the update's own, or a reply that came twice,
// explains is no such request and sends nothing (ReplyLedger).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "halvex/device.hpp"
#include "halvex/device_ota.hpp"
#include "halvex/device_ota_image.hpp"
#include "modbus/device_ctx.hpp"
#include "serial/serialport.hpp"
#include "utils/error.hpp"

namespace qv::halvex {

// The two halves of a serial connection an update runs on.
struct SerialLink {
    serial::SerialReader reader;
    serial::SerialWriter writer;
    // The update's reader token when the caller needs to know when the update ends (a lent
    // port); a new one otherwise.
    std::optional<rt::CancellationToken> reader_token;
    // The mark of a connection the update opened itself (see open_update_connection).
    std::optional<std::uint64_t> own_link;
};

// Checks the path ("file path is empty", "file not exists") and loads the generation-1 image
// (Error "Error loading ota file: {}" when that fails). Nothing is sent before it succeeds.
[[nodiscard]] Result<LoadedImage> load_zelto1_image(const std::string& path);

// Generation 1, with the image loaded: over the locked context's Modbus link (`ctx`), or
// over the connection `link` on `port_name` that the caller holds (the Protobuf context's lent
// port, whose loan ends with `link->reader_token`). A closed Modbus context is refused before
// the session is claimed. (`link` is read before the first suspension; it need not outlive
// the call.)
[[nodiscard]] asio::awaitable<Status> start_dfu_zelto1(modbus::DeviceContext* ctx, const SerialLink* link,
                                                       ConnectionKey key, std::string port_name, std::uint8_t slave,
                                                       LoadedImage image, std::uint64_t wait_secs,
                                                       DfuCallbacks callbacks);

// Generation 2 over the locked context's RS-485, CAN or CAN FD link.
[[nodiscard]] asio::awaitable<Status> start_dfu_zelto2(modbus::DeviceContext& ctx, std::uint8_t slave,
                                                       std::string path, DfuCallbacks callbacks);

// The entry: runs with the context locked by the caller.
[[nodiscard]] asio::awaitable<Status> start_dfu(modbus::DeviceContext& ctx, std::uint8_t slave, std::string path,
                                                std::uint64_t wait_secs, DfuCallbacks callbacks);

// Returns the hand's session to Idle and stops what is left of its update (its tasks end and
// close their connection; a Protobuf context gets its port back); the callbacks stay
// installed, and an end not yet reported to them is reported first. Never fails.
asio::awaitable<void> reset_dfu_state(ConnectionKey key, std::uint8_t slave);

// Whether the context still has its connection: a closed one refuses an update before anything
// is claimed or sent ("Modbus RTU context is not initialized", or the Protobuf link's text).
[[nodiscard]] Status link_usable(const modbus::DeviceContext& ctx);

// Opens the update's own connection on the port; the update's final state is reported once
// this connection has closed, so that whoever is told Completed may open the port at once, or
// at the latest kDfuEndReportLimit after the end (the reply watch sees to that).
[[nodiscard]] Result<SerialLink> open_update_connection(const SharedDfuSession& session, std::string_view port_name,
                                                        std::uint32_t baudrate);

// Moves a claimed session to Aborted when dropped unless released: every way out of a
// procedure after its claim, errors and cancellation included, ends the update.
class AbortUnlessReleased {
public:
    explicit AbortUnlessReleased(SharedDfuSession session) : session_(std::move(session)) {}
    AbortUnlessReleased(const AbortUnlessReleased&) = delete;
    AbortUnlessReleased& operator=(const AbortUnlessReleased&) = delete;
    ~AbortUnlessReleased();
    void release() { session_.reset(); }

private:
    SharedDfuSession session_;
};

}  // namespace qv::halvex
