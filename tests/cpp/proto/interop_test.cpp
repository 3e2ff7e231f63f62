// Our codec against python3-protobuf, compiled at test time from tests/proto/halvex_test.proto:
// the peer's random messages must decode and re-encode to the peer's own bytes, and the peer
// must read what our encoder writes as the values we meant.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "generated/halvex_proto/codec.hpp"
#include "proto/hex.hpp"

namespace qv::halvex_proto {
namespace {

// Owns a temporary directory holding the generated Python module and the input file. An empty dir
// means that setup failed, so a test checks it before calling run.
struct Peer {
    std::string dir;
    std::string script = std::string(QV_SOURCE_DIR) + "/tests/proto/interop_peer.py";

    Peer() {
        // mkdtemp writes the final name into its argument, so this must be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/qv_proto_interop_XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return;
        dir = tmpl;
        const std::string cmd = "protoc --proto_path=" + std::string(QV_SOURCE_DIR) +
                                "/tests/proto --python_out=" + dir + " halvex_test.proto";
        if (std::system(cmd.c_str()) != 0) dir.clear();
    }
    ~Peer() {
        if (!dir.empty()) (void)std::system(("rm -rf " + dir).c_str());
    }

    // Runs the peer with `args`, feeding `input` on its standard input; its output lines.
    std::vector<std::string> run(const std::string& args, const std::string& input = "") const {
        const std::string in_path = dir + "/stdin.txt";
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the shell opens it.
        std::ofstream(in_path) << input;
        const std::string cmd =
            std::string(QV_PYTHON) + " " + script + " " + dir + " " + args + " < " + in_path;
        std::vector<std::string> lines;
        FILE* p = popen(cmd.c_str(), "r");
        if (p == nullptr) return lines;
        std::string line;
        // The variable is an int because EOF must stay distinct from the byte FF. A line is stored
        // when its newline arrives.
        for (int c; (c = std::fgetc(p)) != EOF;) {
            if (c == '\n') {
                lines.push_back(line);
                line.clear();
            } else {
                line.push_back(static_cast<char>(c));
            }
        }
        // pclose waits for the peer and returns its status, so a script that fails is reported
        // together with its command. EXPECT is used because ASSERT cannot return from a function
        // with a result.
        EXPECT_EQ(pclose(p), 0) << cmd;
        return lines;
    }
};

using RoundTrip = std::function<std::expected<Bytes, DecodeError>(const Bytes&)>;

// Hides the message type behind one signature, so that a table can pick the codec by the name read
// from a line. A decode error is passed on unchanged.
template <typename M>
RoundTrip round_trip() {
    return [](const Bytes& in) -> std::expected<Bytes, DecodeError> {
        auto msg = decode_message<M>(in);
        if (!msg) return std::unexpected(msg.error());
        return encode_message(*msg);
    };
}

// Fields on a line are separated by spaces, so an empty message needs a visible mark: "-" in both
// directions.
Bytes from_field(const std::string& h) { return h == "-" ? Bytes{} : qv::testing::hex(h); }
// Lower case without separators, since the result is compared as text with the peer's own field.
std::string to_field(const Bytes& b) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (auto v : b) {
        out.push_back(kDigits[v >> 4]);
        out.push_back(kDigits[v & 15]);
    }
    return out.empty() ? "-" : out;
}

TEST(InteropTest, PeerMessagesDecodeAndReencodeToThePeersBytes) {
    Peer peer;
    ASSERT_FALSE(peer.dir.empty()) << "protoc failed";
    const std::map<std::string, RoundTrip> types = {
        {"UAppToMtr", round_trip<UAppToMtr>()},         {"UAppToMainStd", round_trip<UAppToMainStd>()},
        {"UMtrToApp", round_trip<UMtrToApp>()},         {"UMainToAppStd", round_trip<UMainToAppStd>()},
        {"UMainToMtr", round_trip<UMainToMtr>()},       {"UMtrToMain", round_trip<UMtrToMain>()},
    };
    const auto lines = peer.run("generate 20261216 150");
    // 150 messages for each of the six types in the table. The count is checked first because an
    // early exit of the peer would otherwise leave fewer messages tested.
    ASSERT_EQ(lines.size(), 6u * 150u);
    int merged_inputs = 0;
    for (const auto& line : lines) {
        std::istringstream in(line);
        // Each line carries the type name, the bytes to decode and the bytes expected after
        // encoding again.
        std::string type, input, canonical;
        in >> type >> input >> canonical;
        // The input may differ from the canonical form, for example when one field occurs in
        // several pieces that the decoder must merge.
        if (input != canonical) ++merged_inputs;
        auto out = types.at(type)(from_field(input));
        ASSERT_TRUE(out.has_value()) << type << " " << input << ": " << out.error().description;
        ASSERT_EQ(to_field(*out), canonical) << type << " " << input;
    }
    EXPECT_GT(merged_inputs, 100);  // concatenations that exercise the merge rules
}

// Each message is queued with the text the peer should print for it, and a single run of the peer
// then reads them all. Both lists grow together in add, so their order matches.
TEST(InteropTest, PeerReadsWhatWeEncode) {
    Peer peer;
    ASSERT_FALSE(peer.dir.empty()) << "protoc failed";
    std::vector<std::pair<std::string, Bytes>> ours;
    std::vector<std::string> expected;
    auto add = [&](const char* type, Bytes bytes, const char* text) {
        ours.emplace_back(type, std::move(bytes));
        expected.emplace_back(text);
    };

    UAppToMtr hand_info;
    hand_info.hand_info_req = GenericReq{true};
    add("UAppToMtr", encode_message(hand_info), "hand_info_req { req: true }");

    UAppToMtr factory;
    auto& req = factory.factory_req.emplace();
    req.set_force_control_paras.emplace().force_level = to_number(ForceControlLevel::Normal);
    // The first element is all defaults and must still show up in the peer's text as an empty
    // entry.
    req.set_pid_param_perm = {SetPidCmd{}, SetPidCmd{to_number(PidType::Position), 0, std::nullopt}};
    req.get_build_info = true;
    req.set_debug_level = 3;
    req.set_hand_defs_vars.emplace().motor_gears.emplace().no_load_m_a_min = -1;
    // The text follows field numbers, not the order of assignment: set_hand_defs_vars is set last
    // above but printed first.
    add("UAppToMtr", encode_message(factory),
        "factory_req { set_hand_defs_vars { motor_gears { no_load_m_a_min: -1 } } "
        "set_pid_param_perm { } set_pid_param_perm { type: PID_POSITION } "
        "set_force_control_paras { force_level: FORCE_LEVEL_NORMAL } get_build_info: true set_debug_level: 3 }");

    UAppToMtr pid;
    auto& cmd = pid.set_pid_param_temp.emplace();
    cmd.type = to_number(PidType::Position);
    auto& gains = cmd.pid_param.emplace();
    gains.kp = std::numeric_limits<float>::quiet_NaN();
    gains.ki = 1.5f;
    // Negative zero is not written, so kd is missing from the expected text, while NaN is written
    // and read back as nan.
    gains.kd = -0.0f;
    add("UAppToMtr", encode_message(pid), "set_pid_param_temp { type: PID_POSITION pid_param { kp: nan ki: 1.5 } }");

    UMainToMtr mtr;
    auto& mc = mtr.mtr_cmd.emplace();
    mc.ctrl_mode = -2;
    // The positions travel as a byte string, so 65 and 66 are printed as "AB".
    mc.expect_status.emplace().positions = {'A', 'B'};
    mtr.rs485_cfg = Rs485Config{10, 115200};
    // A request holding false has an empty body but remains present, which the peer shows as empty
    // braces.
    mtr.still_current_limit_req = GenericReq{false};
    add("UMainToMtr", encode_message(mtr),
        "mtr_cmd { ctrl_mode: -2 expect_status { positions: \"AB\" } } "
        "rs485_cfg { id: 10 baudrate: 115200 } still_current_limit_req { }");

    UMainToAppStd app;
    app.message_id = 5;
    app.hand_config = HandConfig{2, 0};
    add("UMainToAppStd", encode_message(app), "message_id: 5 hand_config { gesture_to_locked: 2 }");

    UMtrToApp ota;
    auto& resp = ota.ota_resp.emplace();
    resp.cmd_code = to_number(OtaCmd::OtacmdSendFwData);
    // The zero offset appears in the expected text because a oneof member has presence, unlike the
    // plain zero in HandConfig{2, 0} above.
    resp.cmd_extra_info.emplace().extra = ExtraInfo::NextOffsetExpected{0};
    auto& fr = ota.factory_resp.emplace();
    // 2 to the power of 40 does not fit in 32 bits, so a truncated timestamp would show.
    fr.build_info.emplace().timestamp = 1ull << 40;
    fr.change_debug_level = to_number(FactoryOpResult::FactoryOpOk);
    add("UMtrToApp", encode_message(ota),
        "ota_resp { cmd_code: OTACMD_SEND_FW_DATA cmd_extra_info { next_offset_expected: 0 } } "
        "factory_resp { build_info { timestamp: 1099511627776 } change_debug_level: FACTORY_OP_OK }");

    std::string input;
    for (const auto& [type, bytes] : ours) input += type + " " + to_field(bytes) + "\n";
    // Comparing whole vectors also catches a missing or an extra line.
    EXPECT_EQ(peer.run("text", input), expected);
}

}  // namespace
}  // namespace qv::halvex_proto
