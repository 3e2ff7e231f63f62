/*
 * Checks RTU framing against fixed byte strings, then drives a real client over a serial port
 * whose far end is a simulated pair of slaves. The client tests load registers or a fault into the
 * simulator by text command, run one request to its end on the calling thread, and compare the
 * result with what was loaded. Where it matters that a request did or did not reach the line, they
 * also read the simulator's request log. Client and simulator live for one test, so steps within a
 * test build on each other: the chosen slave, a late reply or a closed port carries over to the
 * next request.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "links/async_helpers.hpp"
#include "links/sim_process.hpp"
#include "modbus/rtu.hpp"
#include "modbus/rtu_client.hpp"

namespace qv::modbus {
namespace {

using namespace std::chrono_literals;
using qv::testing::SimProcess;

// The separator depends on whether anything has been written yet, so there is no space at either
// end: {0x01, 0x83} gives "01 83", and an empty vector gives an empty string.
std::string hex(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    for (auto b : bytes) out += fmt::format("{}{:02X}", out.empty() ? "" : " ", b);
    return out;
}

// Expected frames as pymodbus's RTU framer builds them.
TEST(RtuEncodeTest, FramesMatchAnIndependentEncoder) {
    // In the multiple-register write below, the count field is 0, yet the frame says 00 02
    // registers and 04 bytes: both come from the length of this array.
    const std::uint16_t two[] = {1, 0xABCD};
    struct Case {
        RegisterRequest request;
        std::uint8_t slave;
        const char* frame;
    } cases[] = {
        {{FunctionCode::ReadHoldingRegisters, 0, 10}, 1, "01 03 00 00 00 0A C5 CD"},
        {{FunctionCode::ReadInputRegisters, 3010, 10}, 1, "01 04 0B C2 00 0A D3 D5"},
        {{FunctionCode::WriteSingleRegister, 5, 0x1234}, 2, "02 06 00 05 12 34 94 8F"},
        {{FunctionCode::WriteMultipleRegisters, 0x0100, 0, two}, 1, "01 10 01 00 00 02 04 00 01 AB CD 11 5A"},
        {{FunctionCode::ReadHoldingRegisters, 0xFFFF, 0}, 247, "F7 03 FF FF 00 00 51 78"},
    };
    for (const auto& c : cases) EXPECT_EQ(hex(encode_rtu_request(c.request, c.slave)), c.frame);

    // A function the encoder does not handle must throw. Returning any frame reaches the
    // ADD_FAILURE, so a silent success cannot pass.
    try {
        (void)encode_rtu_request({static_cast<FunctionCode>(0x01), 0, 1}, 1);
        ADD_FAILURE() << "coil read encoded";
    } catch (const Panic& p) {
        EXPECT_STREQ(p.what(), "Unsupported Modbus Request type");
    }
}

TEST(RtuEncodeTest, ExceptionNamesAndDescriptions) {
    // A code without a name keeps its number, in decimal, in the name only; the description is
    // plain "Custom". 7 lies between named codes and 12 just past 0x0B, so both a gap and the end
    // are covered.
    struct Case {
        std::uint8_t code;
        const char* name;
        const char* description;
    } cases[] = {
        {0x01, "IllegalFunction", "Illegal function"},
        {0x02, "IllegalDataAddress", "Illegal data address"},
        {0x06, "ServerDeviceBusy", "Server device busy"},
        {0x0B, "GatewayTargetDevice", "Gateway target device failed to respond"},
        {0x07, "Custom(7)", "Custom"},
        {12, "Custom(12)", "Custom"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(exception_name(c.code), c.name);
        EXPECT_EQ(exception_description(c.code), c.description);
    }
}

class RtuClientTest : public ::testing::Test {
protected:
    // The bound the register layer gives each request.
    static constexpr std::chrono::milliseconds kLimit{100};

    RtuClientTest() : sim_({1, 2}) {
        // A constructor cannot use ASSERT macros, which return from the function, so a port that
        // fails to open is reported by throwing.
        auto stream = serial::open_serial_port(sim_.port(), 115200);
        if (!stream) throw std::runtime_error(stream.error().message());
        client_ = std::make_unique<RtuClient>(std::move(*stream));
    }

    // One request's outcome; nullopt when its time ran out.
    template <typename T>
    std::optional<ModbusResult<T>> timed(asio::awaitable<ModbusResult<T>> op) {
        // The two layers keep "no answer in time" apart from "answered with an error": the
        // optional is empty only for Timeout, and every other failure is a full optional holding
        // an error. Hence the tests check `r && *r` before reading `**r`.
        auto r = rt::block_on(std::move(op));
        if (!r && r.error().kind == ModbusError::Kind::Timeout) return std::nullopt;
        return r;
    }

    // Declared before the client, so destroyed after it: the client lets go of the port while the
    // simulator still exists.
    SimProcess sim_;
    std::unique_ptr<RtuClient> client_;
};

TEST_F(RtuClientTest, ReadsAndWritesRegisters) {
    // Slave, first address, then the values: registers 100 to 102 of slave 1. The read below
    // selects no slave, so it also shows that a new client starts with slave 1.
    sim_.command("holding 1 100 11 22 65535");
    sim_.command("input 2 3000 7 8");
    auto h = rt::block_on(client_->read_holding_registers(100, 3, kLimit));
    ASSERT_TRUE(h) << h.error().diagnostic();
    EXPECT_EQ(*h, (std::vector<std::uint16_t>{11, 22, 65535}));

    client_->set_slave(2);
    auto in = rt::block_on(client_->read_input_registers(3000, 2, kLimit));
    ASSERT_TRUE(in);
    EXPECT_EQ(*in, (std::vector<std::uint16_t>{7, 8}));

    ASSERT_TRUE(rt::block_on(client_->write_single_register(5, 0xBEEF, kLimit)));
    const std::vector<std::uint16_t> values{1, 2, 3};
    ASSERT_TRUE(rt::block_on(client_->write_multiple_registers(10, values, kLimit)));
    EXPECT_EQ(sim_.command("get 2 5 1"), "values 48879");
    EXPECT_EQ(sim_.command("get 2 10 3"), "values 1 2 3");
    // Log entries read slave:function:address, then the count for a read, the value for a single
    // write (48879 is 0xBEEF), or the count and values for a multiple write.
    EXPECT_EQ(sim_.requests(), (std::vector<std::string>{"1:3:100:3", "2:4:3000:2", "2:6:5:48879", "2:16:10:3:1,2,3"}));
}

TEST_F(RtuClientTest, BadRepliesGiveTheirOutcome) {
    // All cases share one client and line, so each also shows that the fault before it left the
    // line usable; the hangup therefore comes last. In the garbage case the first byte, 0xDE, is
    // taken as the slave address, 222.
    struct Case {
        const char* fault;
        ModbusError::Kind kind;
        std::uint8_t code;
        const char* message_prefix;
    } cases[] = {
        {"exception 1 code=2", ModbusError::Kind::Exception, 2, ""},
        {"exception 1 code=12", ModbusError::Kind::Exception, 12, ""},
        {"bad_crc", ModbusError::Kind::Protocol, 0, "invalid CRC: received 0x"},
        {"wrong_slave", ModbusError::Kind::Protocol, 0, "reply from slave 2, expected slave 1"},
        {"garbage 1 data=dead0000000000000000", ModbusError::Kind::Protocol, 0, "reply from slave 222, expected slave 1"},
        {"fewer_values", ModbusError::Kind::Protocol, 0, "expected 3 registers, received 2"},
        {"hangup", ModbusError::Kind::Transport, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        sim_.command(std::string("fault ") + c.fault);
        // Ten times the usual bound, so that a slow machine does not turn a bad reply into a
        // time-out.
        auto r = timed(client_->read_holding_registers(0, 3, 1000ms));
        ASSERT_TRUE(r) << "timed out";
        ASSERT_FALSE(*r);
        EXPECT_EQ(r->error().kind, c.kind);
        EXPECT_EQ(r->error().exception_code, c.code);
        // rfind from position 0 is a prefix test; an empty prefix accepts any message.
        EXPECT_EQ(r->error().message.rfind(c.message_prefix, 0), 0u) << r->error().message;
    }
}

TEST_F(RtuClientTest, IncompleteOrMissingRepliesTimeOut) {
    for (const char* fault : {"silence", "short", "short 1 drop=4"}) {
        SCOPED_TRACE(fault);
        sim_.command(std::string("fault ") + fault);
        auto t0 = std::chrono::steady_clock::now();
        auto r = timed(client_->read_holding_registers(0, 3, kLimit));
        EXPECT_FALSE(r);
        // The request must use up its whole bound: a partial reply may not end it early.
        EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);
    }
    // The client is still usable after abandoned requests.
    sim_.command("holding 1 0 4 5 6");
    auto r = timed(client_->read_holding_registers(0, 3, kLimit));
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(**r, (std::vector<std::uint16_t>{4, 5, 6}));
}

TEST_F(RtuClientTest, LateReplyNeverAnswersTheNextRequest) {
    // Both reads ask slave 1 for three holding registers, so their replies have the same shape and
    // only the values, 1s or 9s, show which one was taken.
    sim_.command("holding 1 0 1 1 1");
    sim_.command("holding 1 50 9 9 9");
    // Late by far more than the bound: a client thread that a busy machine wakes late must
    // still find its deadline passed before the reply.
    sim_.command("fault late 1 delay=1.0");
    EXPECT_FALSE(timed(client_->read_holding_registers(0, 3, kLimit)));
    // Once the late reply is out (and the pty has passed it on) it waits in our input queue.
    ASSERT_TRUE(qv::testing::eventually([&] { return sim_.command("replies") != "replies"; }, 10s));
    std::this_thread::sleep_for(20ms);
    auto r = timed(client_->read_holding_registers(50, 3, kLimit));
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(**r, (std::vector<std::uint16_t>{9, 9, 9}));

    // Padding after a reply's CRC is ignored and does not reach the next request either.
    sim_.command("fault extra 1 data=01030600");
    r = timed(client_->read_holding_registers(0, 3, kLimit));
    ASSERT_TRUE(r && *r);
    std::this_thread::sleep_for(20ms);
    r = timed(client_->read_holding_registers(50, 3, kLimit));
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(**r, (std::vector<std::uint16_t>{9, 9, 9}));
}

TEST_F(RtuClientTest, BroadcastWritesAreDoneOnceSent) {
    // Nothing answers slave 0: a write to it waits for no reply, and the line is free for the
    // next request at once.
    client_->set_slave(0);
    auto single = timed(client_->write_single_register(5, 7, kLimit));
    ASSERT_TRUE(single) << "timed out";
    EXPECT_TRUE(*single) << single->error().diagnostic();
    const std::vector<std::uint16_t> values{1, 2};
    auto multiple = timed(client_->write_multiple_registers(10, values, kLimit));
    ASSERT_TRUE(multiple) << "timed out";
    EXPECT_TRUE(*multiple) << multiple->error().diagnostic();
    // Reading register 5 from slave 2 and registers 10 and 11 from slave 1 shows that the
    // broadcasts reached both slaves.
    client_->set_slave(2);
    auto r = timed(client_->read_holding_registers(5, 1, kLimit));
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(**r, (std::vector<std::uint16_t>{7}));
    EXPECT_EQ(sim_.command("get 1 10 2"), "values 1 2");
    EXPECT_EQ(sim_.requests(), (std::vector<std::string>{"0:6:5:7", "0:16:10:2:1,2", "2:3:5:1"}));
}

TEST_F(RtuClientTest, DisconnectClosesThePortAndLaterRequestsFail) {
    ASSERT_TRUE(rt::block_on(client_->disconnect()));
    EXPECT_FALSE(client_->connected());
    // Disconnecting twice is allowed and succeeds both times.
    ASSERT_TRUE(rt::block_on(client_->disconnect()));
    auto r = rt::block_on(client_->read_holding_registers(0, 1, kLimit));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ModbusError::Kind::Transport);
    EXPECT_EQ(r.error().diagnostic(), "transport error: disconnected");
    auto w = rt::block_on(client_->write_single_register(0, 1, kLimit));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message, "disconnected");
    // The port is free again.
    EXPECT_TRUE(serial::open_serial_port(sim_.port(), 115200));
    // The refused read and write must not have put anything on the line.
    EXPECT_TRUE(sim_.requests().empty());
}

TEST_F(RtuClientTest, ATakeOverBelongsToTheRequestAfterItHoweverThatEnds) {
    client_->accept_late_reply_next();
    ASSERT_TRUE(client_->takes_over_next());
    sim_.command("holding 1 0 3");
    ASSERT_TRUE(rt::block_on(client_->read_holding_registers(0, 1, kLimit)));
    EXPECT_FALSE(client_->takes_over_next());

    // A request that ends before it goes out takes it along all the same.
    ASSERT_TRUE(rt::block_on(client_->disconnect()));
    client_->accept_late_reply_next();
    auto r = rt::block_on(client_->read_holding_registers(0, 1, kLimit));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "disconnected");
    EXPECT_FALSE(client_->takes_over_next());
}

TEST_F(RtuClientTest, ADroppedClientFreesItsPortWhateverItsWorkerHolds) {
    // The port's worker is this test's own io_context, pumped here only while the first
    // request runs. The second request (a shorter deadline, run elsewhere) leaves work on it
    // that shares the line; the client is then dropped while that work still waits.
    client_.reset();
    // Declared before the stream and client, so it outlives both.
    asio::io_context io;
    auto stream = serial::open_serial_port(sim_.port(), 115200, io.get_executor());
    ASSERT_TRUE(stream) << stream.error().message();
    auto client = std::make_unique<RtuClient>(std::move(*stream));
    sim_.command("holding 1 0 5");
    // The loop runs one handler at a time and looks at the future in between, so pumping stops as
    // soon as the request is done.
    auto first = asio::co_spawn(io, client->read_holding_registers(0, 1, 2s), asio::use_future);
    while (first.wait_for(0s) != std::future_status::ready) io.run_one_for(10ms);
    auto r = first.get();
    ASSERT_TRUE(r) << r.error().diagnostic();
    // A broadcast needs no reply, so this write can finish although nobody is pumping the port's
    // io_context.
    client->set_slave(0);
    ASSERT_TRUE(rt::block_on(client->write_single_register(5, 7, kLimit)));
    client.reset();
    // Opening must succeed before io runs again: freeing the port may not depend on the waiting
    // work.
    auto again = serial::open_serial_port(sim_.port(), 115200);
    EXPECT_TRUE(again) << again.error().message();
    // The leftover work runs now, with the client already destroyed, and must cope with that.
    io.poll();
}

}  // namespace
}  // namespace qv::modbus
