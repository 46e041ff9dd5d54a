#pragma once
// The byte layout through which the fuzz targets of the wire paths see ZeroMQ
// messages: a sequence of frames, each a 16-bit little-endian word followed by its
// bytes. The word's low 15 bits are the frame's length (a length past the end takes
// what is left) and its top bit ends the message; the input's end ends the last one.
// The seed generator writes seeds in the same layout.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>
#include <zmq.hpp>

#include "support/FuzzSupport.h"

namespace fuzzsupport {

using Message = std::vector<std::string>;

constexpr std::uint16_t kEndOfMessage = 0x8000;
constexpr std::size_t kMaxFrameLength = 0x7fff;

// At most `maxMessages` messages of at most `maxFrames` frames each; the rest of a
// longer message is skipped, so that one input stays one bounded exchange.
inline std::vector<Message> splitMessages(const std::uint8_t* data, std::size_t size, std::size_t maxMessages,
                                          std::size_t maxFrames) {
    std::vector<Message> messages;
    Message current;
    std::size_t at = 0;
    while (at + 2 <= size && messages.size() < maxMessages) {
        const std::uint16_t word = static_cast<std::uint16_t>(data[at] | (data[at + 1] << 8));
        at += 2;
        std::size_t length = word & kMaxFrameLength;
        if (length > size - at) length = size - at;
        if (current.size() < maxFrames) current.emplace_back(reinterpret_cast<const char*>(data + at), length);
        at += length;
        if (word & kEndOfMessage) {
            messages.push_back(std::move(current));
            current.clear();
        }
    }
    if (!current.empty() && messages.size() < maxMessages) messages.push_back(std::move(current));
    return messages;
}

// The inverse, for seeds: every frame must be at most kMaxFrameLength bytes.
inline std::string joinMessages(const std::vector<Message>& messages) {
    std::string out;
    for (const Message& message : messages) {
        for (std::size_t i = 0; i < message.size(); ++i) {
            std::uint16_t word = static_cast<std::uint16_t>(message[i].size());
            if (i + 1 == message.size()) word |= kEndOfMessage;
            out.push_back(static_cast<char>(word & 0xff));
            out.push_back(static_cast<char>(word >> 8));
            out += message[i];
        }
    }
    return out;
}

// Sends one message frame by frame, each send taken up again when interrupted.
inline void sendMessage(zmq::socket_t& socket, const Message& frames) {
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const auto flags = i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none;
        require(uninterrupted([&] { return socket.send(zmq::buffer(frames[i]), flags); }).has_value(),
                "a harness socket refused a frame");
    }
}

}  // namespace fuzzsupport
