// The other process of the publish/subscribe end-to-end tests: publishers, subscribers
// and most-recent-value subscribers of any entity type made through the binding
// library's entry points, or a raw PUB. Commands on standard input, one per line;
// answers and received samples on standard output:
//   pub <Type> <uri>                  -> "ok <uri>"
//   publish <uri> <seed> <count>      -> "published <uri>"; entities filled from the seeds,
//                                        each seed also the sample's source time
//   sub <Type> <uri> [key=value...]   -> "ok <uri>"; then "sample <uri> <seed> <hex>" per sample
//   mrv <Type> <uri>                  -> "ok <uri>"
//   read <uri>                        -> "values <uri> <hex>..." (the most recent values)
//   rawpub <tcp endpoint>             -> "ok <endpoint>": binds a raw PUB
//   frames <hex|-|big:N>...           -> "sent": one message on the raw PUB (big:N: N bytes)
// A command that fails answers "error <what>". The peer ends when its input closes.
//   pubsub_peer <binding library>
#include <log4cplus/initializer.h>
#include <log4cplus/logger.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <zmq.hpp>

#include "PubSubLibrary.h"
#include "icdTypes/ConfigurationControl/binding/EntitySamples.h"

namespace {

using namespace pubsubtest;
namespace cc = qor::config::service::control;

// Keeps an output line whole when a subscription callback and the command loop print at the same
// time.
std::mutex outputMutex;

// Writes straight to descriptor 1 rather than through std::cout, so a line reaches the reader
// without waiting for a buffer to be flushed.
void say(const std::string& line) {
    std::lock_guard<std::mutex> lock(outputMutex);
    const std::string out = line + "\n";
    // write() may take only part of the bytes, so the loop resumes at the offset reached: of a
    // 10-byte line whose first write takes 4, the next starts at offset 4 with 6 left. If a write
    // fails or takes nothing, the rest of the line is dropped.
    for (std::size_t done = 0; done < out.size();) {
        const ssize_t n = ::write(1, out.data() + done, out.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

template <class T>
std::string encoding(const T& entity) {
    std::string bytes;
    // The cast to a reference throws std::bad_cast when the entity is not of the binding class, so
    // a foreign object ends as an exception and not as wrong bytes.
    dynamic_cast<const typename samples::BindingOf<T>::type&>(entity).toByteArray(bytes);
    return bytes;
}

// One object made through an entry point.
class Endpoint {
public:
    virtual ~Endpoint() = default;
    // The defaults throw, so a command sent to the wrong kind of endpoint reaches the handler in
    // main and is answered with an error line.
    virtual void publish(int, int) { throw std::runtime_error("not a publisher"); }
    virtual std::string values() { throw std::runtime_error("not a most-recent-value subscriber"); }
};

template <class T>
class PublisherEndpoint : public Endpoint {
public:
    PublisherEndpoint(const BindingLibrary& library, const std::string& typeName, const std::string& uri,
                      const Transport& transport)
        : publisher(library.publisher<T>(typeName)(uri, {}, {}, transport)) {}
    void publish(int seed, int count) override {
        // The seeds run from seed to seed + count - 1: seed 5 with count 3 publishes 5, 6 and 7. A
        // count of zero or less publishes nothing.
        for (int i = seed; i < seed + count; ++i) {
            auto entity = publisher->createDataEntity();
            samples::fill<T>(*entity, i);
            publisher->publish(static_cast<double>(i), *entity, std::chrono::seconds(5));
        }
    }

private:
    std::unique_ptr<qor::tov::ps::Publisher<T>> publisher;
};

template <class T>
class SubscriberEndpoint : public Endpoint {
public:
    SubscriberEndpoint(const BindingLibrary& library, const std::string& typeName, const std::string& uri,
                       const qor::tov::Tov::Properties& properties, const Transport& transport)
        : subscriber(library.subscriber<T>(typeName)(uri, {}, properties, transport)) {
        // The callback copies uri because it runs after the constructor's reference arguments may
        // be gone.
        subscription = subscriber->subscribeAsync(
            {}, [uri](qor::tov::ps::Subscriber<T>&, const qor::tov::ps::DataEvent<T>& event) {
                if (!event.hasValidData()) return;
                // The publisher sent the seed as the source time, so cutting the timestamp to a
                // whole number gives it back: 7.0 prints as 7.
                say("sample " + uri + " " + std::to_string(static_cast<long>(event.getSourceTimestamp())) + " " +
                    hex(encoding(*event.getData())));
            });
    }

private:
    // Members are destroyed in reverse order, so the subscription ends before the subscriber it
    // was made from. Swapping the two would turn that round.
    std::unique_ptr<qor::tov::ps::Subscriber<T>> subscriber;
    std::unique_ptr<qor::tov::ps::Subscription> subscription;
};

template <class T>
class MrvEndpoint : public Endpoint {
public:
    MrvEndpoint(const BindingLibrary& library, const std::string& typeName, const std::string& uri,
                const Transport& transport)
        : subscriber(library.mrvSubscriber<T>(typeName)(uri, {}, {}, transport)) {}
    std::string values() override {
        // Every value brings its own leading space, so the caller can append the text directly to
        // the uri. With no values the text is empty and the answer is just "values <uri>".
        std::string text;
        for (const auto& value : subscriber->readMostRecent(std::chrono::milliseconds(0)))
            text += " " + hex(encoding(*value));
        return text;
    }

private:
    std::unique_ptr<qor::tov::ps::MrvSubscriber<T>> subscriber;
};

using Maker = std::function<std::unique_ptr<Endpoint>(const std::string& kind, const std::string& uri,
                                                      const qor::tov::Tov::Properties&)>;

// Maps an entity type name to a function that makes any of the three endpoint kinds for it. The
// functions hold the library by reference, so it must outlive the map, while each keeps its own
// copy of the transport.
std::map<std::string, Maker> makers(const BindingLibrary& library, const Transport& transport) {
    std::map<std::string, Maker> out;
// A kind other than "pub" or "sub" falls through to the most-recent-value subscriber; main lets no
// kind but "mrv" get that far. The properties are handed on for "sub" alone.
#define PEER_MAKER(Name, Hash)                                                                                     \
    out[#Name] = [&library, transport](const std::string& kind, const std::string& uri,                            \
                                       const qor::tov::Tov::Properties& properties) -> std::unique_ptr<Endpoint> { \
        if (kind == "pub") return std::make_unique<PublisherEndpoint<cc::Name>>(library, #Name, uri, transport);   \
        if (kind == "sub")                                                                                         \
            return std::make_unique<SubscriberEndpoint<cc::Name>>(library, #Name, uri, properties, transport);     \
        return std::make_unique<MrvEndpoint<cc::Name>>(library, #Name, uri, transport);                            \
    };
    TOV_CC_ENTITIES(PEER_MAKER)
#undef PEER_MAKER
    return out;
}

void sendFrames(zmq::socket_t& pub, std::istringstream& words) {
    // All words are turned into frames before the first send, so a word that cannot be converted
    // throws while nothing has gone out, and no half-sent message is left on the socket.
    std::vector<std::string> frames;
    std::string word;
    while (words >> word) {
        if (word.rfind("big:", 0) == 0)
            frames.push_back(std::string(std::stoul(word.substr(4)), 'x'));
        else
            frames.push_back(unhex(word));
    }
    // Every frame but the last carries sndmore, which joins them into one multipart message: of
    // three frames, 0 and 1 are flagged and 2 closes the message.
    for (std::size_t i = 0; i < frames.size(); ++i)
        pub.send(zmq::buffer(frames[i]), i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    log4cplus::Initializer initializer;
    log4cplus::Logger::getRoot().setLogLevel(log4cplus::OFF_LOG_LEVEL);
    // Declared before the makers and endpoints, which use it, and so destroyed after them.
    BindingLibrary library(argv[1]);
    auto transport = std::make_shared<qor::tov::wob::detail::WobTov>();
    auto make = makers(library, transport);
    std::map<std::string, std::unique_ptr<Endpoint>> endpoints;
    zmq::context_t context;
    std::unique_ptr<zmq::socket_t> raw;

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        // A std::exception thrown by a command becomes its error line, and the loop goes on with
        // the next command.
        try {
            if (command == "pub" || command == "sub" || command == "mrv") {
                std::string type, uri, setting;
                words >> type >> uri;
                qor::tov::Tov::Properties properties;
                while (words >> setting) {
                    // "a=b=c" splits at the first sign into "a" and "b=c". Without a sign, eq is
                    // npos and eq + 1 wraps to 0, so the whole word becomes both key and value.
                    const auto eq = setting.find('=');
                    properties[setting.substr(0, eq)] = setting.substr(eq + 1);
                }
                auto maker = make.find(type);
                if (maker == make.end()) throw std::runtime_error("no entity type " + type);
                // A second command for the same uri replaces the endpoint; the new one is built
                // before the old one is destroyed.
                endpoints[uri] = maker->second(command, uri, properties);
                say("ok " + uri);
            } else if (command == "publish") {
                std::string uri;
                // A missing number keeps its default, because extraction at the end of the line
                // leaves the variable alone: "publish u 5" sends one entity with seed 5.
                int seed = 0, count = 1;
                words >> uri >> seed >> count;
                // at() throws for a uri that has no endpoint, which turns into an error answer.
                endpoints.at(uri)->publish(seed, count);
                say("published " + uri);
            } else if (command == "read") {
                std::string uri;
                words >> uri;
                say("values " + uri + endpoints.at(uri)->values());
            } else if (command == "rawpub") {
                std::string endpoint;
                words >> endpoint;
                raw = std::make_unique<zmq::socket_t>(context, zmq::socket_type::pub);
                // With no linger, closing the socket discards unsent messages, so ending the
                // context does not wait for a slow or absent receiver.
                raw->set(zmq::sockopt::linger, 0);
                raw->bind(endpoint);
                say("ok " + endpoint);
            } else if (command == "frames") {
                sendFrames(*raw, words);
                say("sent");
            } else {
                say("error unknown command " + command);
            }
        } catch (const std::exception& e) {
            say(std::string("error ") + e.what());
        }
    }
    // Endpoints go first, while the library whose code they run, the transport and the logging are
    // all still there.
    endpoints.clear();
    raw.reset();
    return 0;
}
