/*
 * Carries register reads and writes of a device context over a registered callback, the CAN FD bus
 * or the Modbus client. The public functions settle function code, register count and retry, and
 * end in read_registers or write_registers, which choose the road. On the client road run_attempts
 * repeats the request, logs failures and turns them into error texts. The first two roads go
 * through the context's RegisterTransport; the process-wide default is kept here behind a mutex.
 * Request data is passed as spans that are not copied, so the caller's registers must live until
 * the awaited call is done.
 */
#include "modbus/registers.hpp"

#include <mutex>
#include <system_error>
#include <utility>

#include <asio/error.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "callback/callback_rs.hpp"
#include "callback/can_io.hpp"
#include "modbus/canfd_ctx.hpp"
#include "proto/redaction.hpp"
#include "utils/crc.hpp"
#include "utils/logging.hpp"
#include "utils/runtime.hpp"

namespace qv::modbus {

namespace {

constexpr const char* kTarget = "qv_halvex_sdk::modbus::device_ctx";

// Names a request in every log line and error of this layer; formatted only when used.
struct RequestDesc {
    FunctionCode function;
    std::uint8_t slave;
    std::uint16_t address;
    // The register count for reads and the value for a single write; a multiple write is printed
    // from values instead.
    std::uint16_t count_or_value;
    // A view, so the caller's registers must still exist when the last log line or error text is
    // formatted.
    std::span<const std::uint16_t> values;
};

// The Python Modbus callbacks of the registry and the CAN FD carriage. The exchanges run on
// the calling task's thread (a Python callback runs inside the operation that called it),
// except those through an adapter, which run on the blocking pool.
class LinkTransport final : public RegisterTransport {
public:
    // An empty optional means no callback is registered and the request goes on to the client. A
    // filled one is final, even when it holds an error.
    std::optional<Result<std::vector<std::uint16_t>>> read_callback(RegisterKind kind, std::uint8_t slave,
                                                                    std::uint16_t address,
                                                                    std::uint16_t count) override {
        if (kind == RegisterKind::Holding) {
            if (!callback::has_modbus_read_holding_callback()) return std::nullopt;
            return callback::call_modbus_read_holding_callback(slave, address, count);
        }
        // The two kinds are looked up separately: with only a holding callback registered, input
        // reads still go to the client.
        if (!callback::has_modbus_read_input_callback()) return std::nullopt;
        return callback::call_modbus_read_input_callback(slave, address, count);
    }
    // Single and multiple writes share one callback. It is not told the function code; a single
    // write arrives as a span of one value.
    std::optional<Status> write_callback(std::uint8_t slave, std::uint16_t address,
                                         std::span<const std::uint16_t> values) override {
        if (!callback::has_modbus_write_callback()) return std::nullopt;
        return callback::call_modbus_write_callback(slave, address, values);
    }
    asio::awaitable<Result<std::vector<std::uint16_t>>> canfd_read(std::uint8_t master_id, std::uint8_t slave,
                                                                   RegisterKind kind, std::uint16_t address,
                                                                   std::uint16_t count) override {
        const FunctionCode function =
            kind == RegisterKind::Holding ? FunctionCode::ReadHoldingRegisters : FunctionCode::ReadInputRegisters;
        // The modbus:: qualifier is needed, since inside this class the plain name finds the
        // member function and not the free one. The arguments are captured by value because the
        // lambda may run on another thread.
        co_return co_await callback::run_can_io(
            [=] { return modbus::canfd_read(master_id, slave, function, address, count); });
    }
    asio::awaitable<Status> canfd_write(std::uint8_t master_id, std::uint8_t slave, FunctionCode function,
                                        std::uint16_t address, std::span<const std::uint16_t> values) override {
        // Copying the span copies no registers: the caller's data is read while the exchange runs
        // and must stay in place until this await returns.
        co_return co_await callback::run_can_io([=] {
            // Needs at least one value; write_single_register supplies exactly one.
            if (function == FunctionCode::WriteSingleRegister)
                return canfd_write_single(master_id, slave, address, values[0]);
            return canfd_write_multiple(master_id, slave, address, values);
        });
    }
};

// Guards only the pointer behind g_transport, not the calls made on the transport itself.
std::mutex g_transport_mu;
// Allocated with new and not deleted, so it stays usable while other static objects are destroyed
// at exit.
std::shared_ptr<RegisterTransport>* g_transport =
    new std::shared_ptr<RegisterTransport>(std::make_shared<LinkTransport>());

}  // namespace

}  // namespace qv::modbus

// Specialized outside qv::modbus as the language demands, and placed before run_attempts, which is
// the first to format a RequestDesc.
template <>
struct fmt::formatter<qv::modbus::RequestDesc> {
    // Consumes no format options, so a RequestDesc is written with a plain {}.
    constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
    auto format(const qv::modbus::RequestDesc& d, fmt::format_context& ctx) const {
        using qv::modbus::FunctionCode;
        switch (d.function) {
            case FunctionCode::ReadHoldingRegisters:
                return fmt::format_to(ctx.out(), "slave[{}] read_holding_registers(address: {}, count: {})", d.slave,
                                      d.address, d.count_or_value);
            case FunctionCode::ReadInputRegisters:
                return fmt::format_to(ctx.out(), "slave[{}] read_input_registers(address: {}, count: {})", d.slave,
                                      d.address, d.count_or_value);
            case FunctionCode::WriteSingleRegister:
                // Log lines and error texts both come through this formatter, so hiding the value
                // here keeps it out of both. The address stays visible.
                if (qv::proto::is_secret_register_range(d.address, 1))
                    return fmt::format_to(ctx.out(), "slave[{}] write_single_register(address: {}, value: {})",
                                          d.slave, d.address, qv::proto::REDACTED);
                return fmt::format_to(ctx.out(), "slave[{}] write_single_register(address: {}, value: {})", d.slave,
                                      d.address, d.count_or_value);
            case FunctionCode::WriteMultipleRegisters:
                // The whole list is replaced, not single registers, so even the number of values
                // is not shown.
                if (qv::proto::is_secret_register_range(d.address, d.values.size()))
                    return fmt::format_to(ctx.out(), "slave[{}] write_multiple_registers(address: {}, data: {})",
                                          d.slave, d.address, qv::proto::REDACTED);
                // Values 1 and 2 print as data: [1, 2].
                return fmt::format_to(ctx.out(), "slave[{}] write_multiple_registers(address: {}, data: [{}])",
                                      d.slave, d.address, fmt::join(d.values, ", "));
        }
        return ctx.out();
    }
};

namespace qv::modbus {

namespace {

// The attempts on the RTU client. `call` starts one request. Writes of multiple registers
// have their own rules: an exception ends the operation with the exception's description.
template <typename T, typename Call>
asio::awaitable<Result<T>> run_attempts(RequestDesc d, ModbusClient& client, unsigned attempts, Call call,
                                        bool late_answers = false) {
    // Decides the error text after an exception, whether such an exception may be retried, and the
    // log level of a single timeout.
    const bool multiple = d.function == FunctionCode::WriteMultipleRegisters;
    // attempts counts the first try too, so 1 means no retry. There is no pause between tries.
    for (unsigned i = 0; i < attempts; ++i) {
        // A retry asks the same question again: the reply of the attempt it follows answers it
        // as well, so it goes out at once.
        if (i > 0 || late_answers) client.accept_late_reply_next();
        // Each pass starts a fresh request, because an awaitable can be awaited only once.
        auto r = co_await call();
        // An operation cancelled mid-request ends here, without reporting the aborted request.
        auto cancellation = co_await asio::this_coro::cancellation_state;
        // Tested before the result is looked at; otherwise an aborted request would be logged as a
        // failure and sent again. A result that arrived together with the cancellation is dropped
        // as well.
        if (cancellation.cancelled() != asio::cancellation_type::none) {
            throw std::system_error(asio::error::operation_aborted);
        }
        // Writes use T = void and have no value to hand over; if constexpr removes the branch that
        // would not compile for them.
        if (r) {
            if constexpr (std::is_void_v<T>)
                co_return Result<T>{};
            else
                co_return std::move(*r);
        }
        const ModbusError& e = r.error();
        const bool timed_out = e.kind == ModbusError::Kind::Timeout;
        // A single attempt has its own texts, without retry counts. Every path in this block
        // returns, so the retry handling below runs only with more than one attempt.
        if (attempts == 1) {
            if (timed_out) {
                // A missed multiple write is a warning, while other single tries that time out are
                // logged at debug level. The returned text is the same for both.
                if (multiple) {
                    QV_WARN(kTarget, "{} timeout", d);
                    co_return fail("{} failed", d);
                }
                QV_DEBUG(kTarget, "{} timeout", d);
                co_return fail("{} failed", d);
            }
            if (e.kind == ModbusError::Kind::Exception) {
                QV_WARN(kTarget, "{} failed with exception: {}", d, exception_name(e.exception_code));
                // Returns the bare description of the exception without naming the request, unlike
                // the other failures here.
                if (multiple) co_return fail(std::string(exception_description(e.exception_code)));
                co_return fail("{} failed", d);
            }
            QV_WARN(kTarget, "{} failed: {}", d, e.diagnostic());
            co_return fail("{} failed", d);
        }
        // Timeouts use up attempts, so a silent slave can hold the caller for about attempts times
        // REGISTER_TIMEOUT.
        if (timed_out) {
            QV_WARN(kTarget, "{} timeout, retry {}/{}", d, i, attempts);
            continue;
        }
        if (e.kind == ModbusError::Kind::Exception) {
            QV_WARN(kTarget, "{} failed with exception: {}, retry {}/{}", d, exception_name(e.exception_code), i,
                    attempts);
            // Ends the loop with attempts still left. Reads and single writes that get an
            // exception go round again.
            if (multiple) co_return fail(std::string(exception_description(e.exception_code)));
            continue;
        }
        QV_WARN(kTarget, "{} failed: {}, retry {}/{}", d, e.diagnostic(), i, attempts);
    }
    // Names only the request and the number of tries; the cause of each failure is in the log
    // lines above.
    co_return fail("{} failed after {} attempts", d, attempts);
}

asio::awaitable<Result<std::vector<std::uint16_t>>> read_registers(DeviceContext& ctx, FunctionCode function,
                                                                   std::uint8_t slave, std::uint16_t address,
                                                                   std::uint16_t count, unsigned attempts,
                                                                   bool late_answers = false) {
    // Only ReadHoldingRegisters maps to Holding; any other code is treated as an input read, here
    // and in the client branch at the end.
    const RegisterKind kind =
        function == FunctionCode::ReadHoldingRegisters ? RegisterKind::Holding : RegisterKind::Input;
    RegisterTransport* transport = ctx.register_transport().get();
    // On a CAN FD context the read callback is not asked, and attempts and late_answers have no
    // effect: the transport is called once and its result returned.
    if (ctx.canfd()) {
        if (!transport) co_return fail("CAN FD transport is not available");
        co_return co_await transport->canfd_read(ctx.master_id(), slave, kind, address, count);
    }
    const RequestDesc d{function, slave, address, count, {}};
    QV_TRACE(kTarget, "{}", d);
    if (transport) {
        // The callback's answer is returned as it is, without a retry or a fall back to the
        // client.
        if (auto r = transport->read_callback(kind, slave, address, count)) co_return std::move(*r);
    }
    ModbusClient* client = ctx.modbus_client();
    if (!client) co_return fail(kModbusNotInitialized);
    // The client calls carry no slave id, so it is selected once here and holds for all attempts.
    ctx.select_slave(slave);
    // The lambda holds copies of the client pointer, address and count, so run_attempts can call
    // it again for each retry.
    if (function == FunctionCode::ReadHoldingRegisters)
        co_return co_await run_attempts<std::vector<std::uint16_t>>(
            d, *client, attempts, [=] { return client->read_holding_registers(address, count, REGISTER_TIMEOUT); },
            late_answers);
    co_return co_await run_attempts<std::vector<std::uint16_t>>(
        d, *client, attempts, [=] { return client->read_input_registers(address, count, REGISTER_TIMEOUT); },
        late_answers);
}

asio::awaitable<Status> write_registers(DeviceContext& ctx, FunctionCode function, std::uint8_t slave,
                                        std::uint16_t address, std::span<const std::uint16_t> values,
                                        unsigned attempts) {
    // The empty check keeps values[0] from reading past an empty multiple write while the
    // description is built.
    const RequestDesc d{function, slave, address, values.empty() ? std::uint16_t{0} : values[0], values};
    QV_TRACE(kTarget, "{}", d);
    RegisterTransport* transport = ctx.register_transport().get();
    if (transport) {
        // Writes ask the callback before looking at the bus type, so a registered one also takes
        // the writes of a CAN FD context. Reads do it the other way round.
        if (auto r = transport->write_callback(slave, address, values)) co_return std::move(*r);
    }
    if (ctx.canfd()) {
        if (!transport) co_return fail("CAN FD transport is not available");
        co_return co_await transport->canfd_write(ctx.master_id(), slave, function, address, values);
    }
    ModbusClient* client = ctx.modbus_client();
    if (!client) co_return fail(kModbusNotInitialized);
    ctx.select_slave(slave);
    // A broadcast is done once it is out (the client waits for no reply): there is no
    // confirmation whose absence a second attempt could make up for.
    if (slave == BROADCAST_SLAVE) attempts = 1;
    // With attempts cut to 1, a failed broadcast takes the single-attempt branch of run_attempts
    // and its shorter error text.
    if (function == FunctionCode::WriteSingleRegister) {
        const std::uint16_t value = values[0];
        co_return co_await run_attempts<void>(d, *client, attempts,
                                              [=] { return client->write_single_register(address, value, REGISTER_TIMEOUT); });
    }
    // The lambda copies the span, not the registers, so each retry sends what the caller's memory
    // holds at that moment.
    co_return co_await run_attempts<void>(d, *client, attempts,
                                          [=] { return client->write_multiple_registers(address, values, REGISTER_TIMEOUT); });
}

// Without retry the result is 1, which selects the single-attempt branch of run_attempts.
unsigned attempts_for(bool retry) { return retry ? RETRY_ATTEMPTS : 1; }

}  // namespace

void install_register_transport(std::shared_ptr<RegisterTransport> transport) {
    // The previous transport may be destroyed while the lock is held, so its destructor must not
    // call this function or installed_register_transport: std::mutex cannot be locked twice by one
    // thread.
    std::lock_guard lk(g_transport_mu);
    *g_transport = std::move(transport);
}

std::shared_ptr<RegisterTransport> installed_register_transport() {
    std::lock_guard lk(g_transport_mu);
    // The copy is made under the lock and shares ownership, so the caller can go on using it after
    // another transport has been installed.
    return *g_transport;
}

// Has no retry flag: holding reads always get RETRY_ATTEMPTS tries.
asio::awaitable<Result<std::vector<std::uint16_t>>> read_holding_registers(DeviceContext& ctx, std::uint8_t slave,
                                                                           std::uint16_t address,
                                                                           std::uint16_t count) {
    return read_registers(ctx, FunctionCode::ReadHoldingRegisters, slave, address, count, RETRY_ATTEMPTS);
}

asio::awaitable<Result<std::vector<std::uint16_t>>> read_input_registers(DeviceContext& ctx, std::uint8_t slave,
                                                                         std::uint16_t address, std::uint16_t count,
                                                                         bool retry) {
    return read_registers(ctx, FunctionCode::ReadInputRegisters, slave, address, count, attempts_for(retry));
}

// Has to be a coroutine, unlike most wrappers here: returning the inner awaitable directly would
// end the life of value before the span on it is read.
asio::awaitable<Status> write_single_register(DeviceContext& ctx, std::uint8_t slave, std::uint16_t address,
                                              std::uint16_t value, bool retry) {
    // `value` lives in this coroutine's frame for the whole call.
    co_return co_await write_registers(ctx, FunctionCode::WriteSingleRegister, slave, address,
                                       std::span<const std::uint16_t>(&value, 1), attempts_for(retry));
}

// Passes the caller's span on unchanged, so the array behind it must live until the returned
// awaitable has finished, not just until this call returns.
asio::awaitable<Status> write_multiple_registers(DeviceContext& ctx, std::uint8_t slave, std::uint16_t address,
                                                 std::span<const std::uint16_t> values, bool retry) {
    return write_registers(ctx, FunctionCode::WriteMultipleRegisters, slave, address, values, attempts_for(retry));
}

asio::awaitable<Status> write_register_bool_with_retry(DeviceContext& ctx, std::uint8_t slave,
                                                       std::uint16_t address, bool value) {
    return write_single_register(ctx, slave, address, value ? 1 : 0, true);
}

// A failure is final after one try, which suits callers that must not send the command twice.
asio::awaitable<Status> write_register_bool_once(DeviceContext& ctx, std::uint8_t slave, std::uint16_t address,
                                                 bool value) {
    return write_single_register(ctx, slave, address, value ? 1 : 0, false);
}

asio::awaitable<Status> write_single_register_with_retry(DeviceContext& ctx, std::uint8_t slave,
                                                         std::uint16_t address, std::uint16_t value) {
    return write_single_register(ctx, slave, address, value, true);
}

asio::awaitable<Status> write_single_register_once(DeviceContext& ctx, std::uint8_t slave, std::uint16_t address,
                                                   std::uint16_t value) {
    return write_single_register(ctx, slave, address, value, false);
}

asio::awaitable<Status> write_multiple_registers_with_retry(DeviceContext& ctx, std::uint8_t slave,
                                                            std::uint16_t address,
                                                            std::span<const std::uint16_t> values) {
    return write_multiple_registers(ctx, slave, address, values, true);
}

asio::awaitable<Status> write_multiple_registers_once(DeviceContext& ctx, std::uint8_t slave,
                                                      std::uint16_t address,
                                                      std::span<const std::uint16_t> values) {
    return write_multiple_registers(ctx, slave, address, values, false);
}

asio::awaitable<Result<std::uint16_t>> read_holding_register(DeviceContext& ctx, std::uint8_t slave,
                                                             std::uint16_t address) {
    auto r = co_await read_holding_registers(ctx, slave, address, 1);
    if (!r) co_return fail("Failed, {}", r.error().message());
    // front() on an empty vector is undefined, so a successful but empty answer becomes an error.
    // Further values would be ignored.
    if (r->empty())
        co_return fail("No values returned when reading register at address {} from slave {}", address, slave);
    co_return r->front();
}

asio::awaitable<Result<bool>> read_holding_register_bool(DeviceContext& ctx, std::uint8_t slave,
                                                         std::uint16_t address) {
    auto r = co_await read_holding_register(ctx, slave, address);
    if (!r) co_return std::unexpected(std::move(r.error()));
    // Any non-zero register is true: 0 gives false, 1 and 2 both give true.
    co_return *r != 0;
}

// Mirrors read_holding_register for input registers, but its empty-answer error prints the address
// in hex: 10 appears as 0x0a, not 10.
asio::awaitable<Result<std::uint16_t>> read_input_register(DeviceContext& ctx, std::uint8_t slave,
                                                           std::uint16_t address) {
    auto r = co_await read_input_registers_with_retry(ctx, slave, address, 1);
    if (!r) co_return fail("Failed, {}", r.error().message());
    if (r->empty())
        co_return fail("No values returned when reading register at address 0x{:02x} from slave {}", address,
                       slave);
    co_return r->front();
}

asio::awaitable<Result<std::vector<std::uint16_t>>> read_input_registers_with_retry(DeviceContext& ctx,
                                                                                    std::uint8_t slave,
                                                                                    std::uint16_t address,
                                                                                    std::uint16_t count) {
    return read_input_registers(ctx, slave, address, count, true);
}

asio::awaitable<Result<std::vector<std::uint16_t>>> read_input_registers_once(DeviceContext& ctx,
                                                                              std::uint8_t slave,
                                                                              std::uint16_t address,
                                                                              std::uint16_t count) {
    return read_input_registers(ctx, slave, address, count, false);
}

// A single attempt with late_answers set, so run_attempts lets a late reply count already on the
// first try. It fits only when the request before it asked the same question, since that request's
// reply may be taken as the answer.
asio::awaitable<Result<std::vector<std::uint16_t>>> read_input_registers_once_answered_by_last(
    DeviceContext& ctx, std::uint8_t slave, std::uint16_t address, std::uint16_t count) {
    return read_registers(ctx, FunctionCode::ReadInputRegisters, slave, address, count, 1, true);
}

asio::awaitable<Result<std::string>> read_input_registers_string(DeviceContext& ctx, std::uint8_t slave,
                                                                 std::uint16_t address, std::uint16_t count) {
    auto r = co_await read_input_registers_with_retry(ctx, slave, address, count);
    // Passes the error on unchanged, without the "Failed, " prefix that the single-register reads
    // add.
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return registers_to_string(*r);
}

Status require_values(std::span<const std::uint16_t> values, std::size_t expected) {
    // Checks a lower bound only: with three expected, two values fail while three or five pass.
    // After success, indexes 0 to expected - 1 can be read.
    if (values.size() < expected) return fail("expected {} values, received {}", expected, values.size());
    return {};
}

}  // namespace qv::modbus
