// The Modbus RTU client reading a reply: the real client on a pseudo-terminal, whose far side
// answers the request with the fuzzer's bytes. Input: function, slave, count, a mode byte,
// then the reply. In the "well-formed" mode the reply gets the right slave, function and CRC,
// and must then be accepted with exactly its values.
#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <optional>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "fuzz_input.hpp"
#include "modbus/rtu_client.hpp"
#include "utils/crc.hpp"

namespace {

using namespace qv::modbus;
using Bytes = std::vector<std::uint8_t>;

constexpr FunctionCode kFunctions[] = {FunctionCode::ReadHoldingRegisters, FunctionCode::ReadInputRegisters,
                                       FunctionCode::WriteSingleRegister, FunctionCode::WriteMultipleRegisters};
// Whatever the reply announces, the client never needs more than this.
constexpr std::size_t kReplyRoom = 5 + 255;

// A raw pseudo-terminal pair, both ends non-blocking.
struct PtyPair {
    int master = -1;
    int slave = -1;
    PtyPair() {
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        QV_FUZZ_CHECK(master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0);
        slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        QV_FUZZ_CHECK(slave >= 0);
        termios t{};
        ::tcgetattr(slave, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(slave, TCSANOW, &t);
    }
};

void put_crc(Bytes& frame) {
    const std::uint16_t crc = qv::crc16_modbus(frame);
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
}

// The far side: reads the whole request, then sends the reply, zero-filled so that whatever
// length the reply's header announces arrives.
asio::awaitable<void> answer(asio::posix::stream_descriptor& master, std::size_t request_len, Bytes reply,
                             Bytes& request) {
    request.resize(request_len);
    co_await asio::async_read(master, asio::buffer(request), asio::use_awaitable);
    reply.resize(std::max(reply.size(), kReplyRoom), 0);
    co_await asio::async_write(master, asio::buffer(reply), asio::use_awaitable);
}

// The client's side: one request, then the port closed.
asio::awaitable<void> ask(RtuClient& client, RegisterRequest req,
                          std::optional<ModbusResult<std::vector<std::uint16_t>>>& read_result,
                          std::optional<ModbusResult<void>>& write_result) {
    const auto limit = std::chrono::seconds(10);
    switch (req.function) {
        case FunctionCode::ReadHoldingRegisters:
        case FunctionCode::ReadInputRegisters:
            // Two statements: g++ 12 destroys the unmade arm of a conditional of awaitables.
            if (req.function == FunctionCode::ReadHoldingRegisters)
                read_result = co_await client.read_holding_registers(req.address, req.count_or_value, limit);
            else
                read_result = co_await client.read_input_registers(req.address, req.count_or_value, limit);
            break;
        case FunctionCode::WriteSingleRegister:
            write_result = co_await client.write_single_register(req.address, req.count_or_value, limit);
            break;
        case FunctionCode::WriteMultipleRegisters:
            write_result = co_await client.write_multiple_registers(req.address, req.values, limit);
            break;
    }
    (void)co_await client.disconnect();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qv::fuzz::FuzzInput in(data, size);
    const FunctionCode function = kFunctions[in.byte() % 4];
    const std::uint8_t slave = in.byte();
    const std::uint16_t count = static_cast<std::uint16_t>(in.byte() % 126);  // registers of a read or a write
    const bool well_formed = in.flag();
    const auto fc = static_cast<std::uint8_t>(function);
    const bool read = function == FunctionCode::ReadHoldingRegisters || function == FunctionCode::ReadInputRegisters;

    std::vector<std::uint16_t> values(function == FunctionCode::WriteMultipleRegisters ? std::max<std::uint16_t>(count, 1) : 0);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::uint16_t>(0x0101 * i);
    const std::uint16_t address = 0x1234;
    const std::uint16_t single_value = 0xBEEF;

    Bytes reply;
    const auto body = in.rest();
    if (!well_formed) {
        reply.assign(body.begin(), body.end());
    } else if (!body.empty() && (body[0] & 0x80)) {
        // An exception reply.
        reply = {slave, static_cast<std::uint8_t>(fc | 0x80), body.size() > 1 ? body[1] : std::uint8_t{0}};
        put_crc(reply);
    } else if (read) {
        reply = {slave, fc, static_cast<std::uint8_t>(2 * count)};
        for (std::size_t i = 0; i < 2u * count; ++i) reply.push_back(i + 1 < body.size() ? body[i + 1] : 0);
        put_crc(reply);
    } else {
        // The echo of address and value (single) or address and quantity (multiple).
        const std::uint16_t echoed = function == FunctionCode::WriteSingleRegister
                                         ? single_value
                                         : static_cast<std::uint16_t>(values.size());
        reply = {slave, fc, address >> 8, address & 0xFF, static_cast<std::uint8_t>(echoed >> 8),
                 static_cast<std::uint8_t>(echoed & 0xFF)};
        put_crc(reply);
    }

    asio::io_context io;
    PtyPair pty;
    asio::posix::stream_descriptor master(io, pty.master);
    RtuClient client(qv::serial::SerialStream(asio::posix::stream_descriptor(io, pty.slave)), slave);

    RegisterRequest req{function, address, read ? count : single_value, values};
    if (function == FunctionCode::WriteMultipleRegisters) req.count_or_value = 0;
    const std::size_t request_len = encode_rtu_request(req, slave).size();
    Bytes request;
    asio::co_spawn(io, answer(master, request_len, reply, request), asio::detached);

    std::optional<ModbusResult<std::vector<std::uint16_t>>> read_result;
    std::optional<ModbusResult<void>> write_result;
    asio::co_spawn(io, ask(client, req, read_result, write_result), asio::detached);
    io.run();

    // The request on the wire is the encoder's frame.
    QV_FUZZ_CHECK(request == encode_rtu_request(req, slave));

    const bool ok = read ? (read_result && read_result->has_value()) : (write_result && write_result->has_value());
    const ModbusError* err = read ? (read_result && !read_result->has_value() ? &read_result->error() : nullptr)
                                  : (write_result && !write_result->has_value() ? &write_result->error() : nullptr);
    QV_FUZZ_CHECK(ok || err != nullptr);
    QV_FUZZ_CHECK(!err || err->kind != ModbusError::Kind::Timeout);
    if (err) (void)err->diagnostic();

    // Nothing answers a write to the broadcast address: it is done once sent, and whatever
    // comes back is no reply of it.
    if (slave == BROADCAST_SLAVE && !read) {
        QV_FUZZ_CHECK(ok);
        return 0;
    }

    // Whatever it was given, the client accepts only a reply of the right slave and function
    // whose CRC holds.
    if (ok) {
        QV_FUZZ_CHECK(reply.size() >= 5 && reply[0] == slave && reply[1] == fc);
        const std::size_t len = read ? 5u + reply[2] : 8u;
        QV_FUZZ_CHECK(reply.size() >= len);
        QV_FUZZ_CHECK(qv::crc16_modbus(std::span(reply).first(len - 2)) == (reply[len - 2] | reply[len - 1] << 8));
        if (read) {
            const auto& regs = **read_result;
            QV_FUZZ_CHECK(regs.size() == count && reply[2] == 2 * count);
            for (std::size_t i = 0; i < regs.size(); ++i)
                QV_FUZZ_CHECK(regs[i] == (reply[3 + 2 * i] << 8 | reply[4 + 2 * i]));
        }
    }
    if (err && err->kind == ModbusError::Kind::Exception) {
        QV_FUZZ_CHECK(reply.size() >= 5 && reply[0] == slave && reply[1] == (fc | 0x80));
        QV_FUZZ_CHECK(err->exception_code == reply[2]);
    }
    if (well_formed) {
        if (reply[1] & 0x80) {
            QV_FUZZ_CHECK(err && err->kind == ModbusError::Kind::Exception);
        } else {
            QV_FUZZ_CHECK(ok);
        }
    }
    return 0;
}
