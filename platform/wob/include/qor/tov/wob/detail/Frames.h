#pragma once
// Frame helpers shared by every wob message reader and writer.
#include <cstdint>
#include <string>
#include <zmq.hpp>

#include "qor/tov/Tov.h"
#include "qor/tov/export.h"

namespace qor::tov::wob::detail {

// Validates a wob URI; throws std::invalid_argument when it is not one.
TOV_API bool checkWobUri(const std::string& uri, bool isPublisher, bool isPubSub);

// The topic-id frame: topic hash and WOB_VERSION, at least 8 bytes.
TOV_API std::string createFrame0(uint32_t topicHash);
TOV_API uint32_t getFrame0TopicId(const std::string& frame);
TOV_API uint32_t getFrame0Version(const std::string& frame);

// The next frame of the current message (blocking).
TOV_API std::string readFrame(zmq::socket_t& socket);
// The same frame as a message, for a reader that decodes it where it lies (no copy).
TOV_API zmq::message_t receiveFrame(zmq::socket_t& socket);
// Throws when the message has no further frame.
TOV_API void requireMoreFrames(zmq::socket_t& socket);
// Drops whatever frames of the current message are left.
TOV_API void discardFrames(zmq::socket_t& socket);
TOV_API bool getSocketHasRcvMore(zmq::socket_t& socket);
TOV_API std::string getSocketIdentity(zmq::socket_t& socket);
// A printable identifier of a subscription, for log lines: uri + "#" + hex of the frame.
TOV_API std::string getSubscriberId(const std::string& uri, const std::string& topicFrame);
// The same without the URI: the hex text of the topic-id frame.
TOV_API std::string getSubscriberId(const std::string& topicFrame);
// Absent key: def; "true", "1", "yes", "on" (any case): true; "false", "0", "no", "off": false;
// anything else: def.
TOV_API bool getTovBoolProperty(const Tov::Properties& properties, const std::string& key, bool def);

}  // namespace qor::tov::wob::detail
