/*
 * Encodes and decodes the 8-byte topic-id frame, reads single frames from ZeroMQ sockets, and
 * offers small helpers for URI checks, log names and boolean properties. A reader of a multi-frame
 * message calls requireMoreFrames before each further receiveFrame, and discardFrames at the end,
 * so that the next read starts on a new message. No state is kept between calls; the position
 * within a message lives in the socket.
 */
#include "qor/tov/wob/detail/Frames.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "qor/tov/util/TovUtil.h"
#include "qor/tov/wob/UriHelper.h"
#include "qor/tov/wob/detail/WobTov.h"

namespace qor::tov::wob::detail {

namespace {
// Shifting makes the result independent of the host's byte order: 0x01020304 is appended as 01 02
// 03 04.
void putBe32(std::string& out, uint32_t v) {
    out.push_back(static_cast<char>((v >> 24) & 0xff));
    out.push_back(static_cast<char>((v >> 16) & 0xff));
    out.push_back(static_cast<char>((v >> 8) & 0xff));
    out.push_back(static_cast<char>(v & 0xff));
}
uint32_t getBe32(const std::string& in, std::size_t at) {
    // Without the unsigned char step a byte such as 0x80 could be sign-extended to 0xffffff80 and
    // overwrite the higher bytes. The range isn't checked here; requireFrame0 has to run first.
    auto b = [&](std::size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(in[at + i])); };
    return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}
void requireFrame0(const std::string& frame) {
    // Longer frames pass, and their extra bytes are ignored.
    if (frame.size() < 8)
        throw std::invalid_argument("topic-id frame too short: " + std::to_string(frame.size()) + " bytes, need 8");
}
}  // namespace

// Never returns false: a bad URI throws, with the role added to the parser's message. For example,
// isPublisher without isPubSub reads "(client)".
bool checkWobUri(const std::string& uri, bool isPublisher, bool isPubSub) {
    try {
        (void)UriHelper::parse(uri);
    } catch (const std::invalid_argument& e) {
        std::string role = isPubSub ? (isPublisher ? "publisher" : "subscriber") : (isPublisher ? "client" : "server");
        throw std::invalid_argument(std::string(e.what()) + " (" + role + ")");
    }
    return true;
}

// Layout: topic hash (4 bytes, big endian), WOB_VERSION (4 bytes, big endian).
std::string createFrame0(uint32_t topicHash) {
    std::string frame;
    frame.reserve(8);
    putBe32(frame, topicHash);
    putBe32(frame, WobTov::WOB_VERSION);
    return frame;
}

uint32_t getFrame0TopicId(const std::string& frame) {
    requireFrame0(frame);
    return getBe32(frame, 0);
}

uint32_t getFrame0Version(const std::string& frame) {
    requireFrame0(frame);
    return getBe32(frame, 4);
}

zmq::message_t receiveFrame(zmq::socket_t& socket) {
    zmq::message_t msg;
    // Waits as long as the socket's receive timeout allows; an empty result means that it ran out.
    auto r = socket.recv(msg, zmq::recv_flags::none);
    if (!r) throw std::runtime_error("readFrame: no frame available");
    return msg;
}

std::string readFrame(zmq::socket_t& socket) { return receiveFrame(socket).to_string(); }

void requireMoreFrames(zmq::socket_t& socket) {
    if (!getSocketHasRcvMore(socket)) throw std::runtime_error("Malformed message: missing frames");
}

void discardFrames(zmq::socket_t& socket) {
    try {
        if (!socket) return;
        // Tells whether the frame last read has successors. After a complete message it is 0, so
        // the following message is left untouched.
        while (socket.get(zmq::sockopt::rcvmore) != 0) {
            zmq::message_t msg;
            // Frames of a message arrive together, so the rest is there already.
            if (!socket.recv(msg, zmq::recv_flags::dontwait)) break;
        }
    } catch (const zmq::error_t&) {
        // A closed socket has nothing left to discard.
    }
}

bool getSocketHasRcvMore(zmq::socket_t& socket) { return socket.get(zmq::sockopt::rcvmore) != 0; }

std::string getSocketIdentity(zmq::socket_t& socket) { return socket.get(zmq::sockopt::routing_id); }

std::string getSubscriberId(const std::string& uri, const std::string& topicFrame) {
    // The topic frame is binary, so it is written in hex to be readable in logs.
    return uri + "#" + util::hexStr(topicFrame);
}

std::string getSubscriberId(const std::string& topicFrame) { return util::hexStr(topicFrame); }

bool getTovBoolProperty(const Tov::Properties& properties, const std::string& key, bool def) {
    auto it = properties.find(key);
    if (it == properties.end()) return def;
    std::string v = it->second;
    std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (v == "true" || v == "1" || v == "yes" || v == "on") return true;
    if (v == "false" || v == "0" || v == "no" || v == "off") return false;
    // Unrecognised text counts as unset; blanks aren't trimmed, so " true" also gives the default.
    return def;
}

}  // namespace qor::tov::wob::detail
