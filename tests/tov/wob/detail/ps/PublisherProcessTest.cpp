// The publishers as the middleware core reaches them: entry points found by name in the
// loaded binding library, samples of every entity type read in another process by a raw
// SUB (ps_sub_peer) and checked byte for byte.
#include <dlfcn.h>

#include <cstdlib>
#include <sstream>

#include "support/ChildProcess.h"
#include "support/PublisherFixture.h"

namespace pstest {
namespace {

using PsQosList = std::vector<std::shared_ptr<qor::tov::ps::qos::QoS>>;
// The cast in publisherFactory is unchecked, so T and the type name must belong together: a
// mismatch would compile and then call the entry point through the wrong function type.
template <class T>
using Factory = qor::tov::ps::Publisher<T>* (*)(const std::string&, const PsQosList&, const qor::tov::Tov::Properties&,
                                                const std::shared_ptr<WobTov>&);

struct Library {
    // RTLD_NOW makes an unresolved symbol fail the load here instead of in the middle of a test.
    // RTLD_LOCAL keeps the library's symbols out of the global scope, so they are looked up
    // through this handle. A failed load leaves the handle null, which SetUp asserts on.
    Library() : handle(dlopen(BINDING_LIBRARY, RTLD_NOW | RTLD_LOCAL)) {}
    ~Library() {
        if (handle) dlclose(handle);
    }
    template <class T>
    Factory<T> publisherFactory(const std::string& typeName) const {
        // An unknown name gives null, so callers assert before they call. "ConfigurationValue" is
        // looked up as generated_wob_Publisher_qor_config_service_control_ConfigurationValue.
        return reinterpret_cast<Factory<T>>(
            dlsym(handle, ("generated_wob_Publisher_qor_config_service_control_" + typeName).c_str()));
    }
    void* handle;
};

// Turns one printed frame back into bytes: "0aff" becomes the two bytes 0x0a and 0xff. An empty
// frame is written as "-", because nothing at all between two spaces would vanish when the line is
// split into words.
std::string unhex(const std::string& text) {
    if (text == "-") return {};
    std::string bytes;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        bytes.push_back(static_cast<char>(std::strtoul(text.substr(i, 2).c_str(), nullptr, 16)));
    return bytes;
}

class PublisherProcessTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(library.handle, nullptr) << dlerror();
        auto factory = library.publisherFactory<Value>("ConfigurationValue");
        ASSERT_NE(factory, nullptr);
        anchor.reset(factory(uri("/anchor"), {}, {}, tov));
        // Slow joiner: the peer's SUB is connected once it prints a sample.
        auto value = anchor->createDataEntity();
        samples::fill<Value>(*value, 0);
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        std::string line;
        while (std::chrono::steady_clock::now() < deadline) {
            anchor->publish(*value, 1s);
            if (peer.readLine(line, 50ms)) return;
        }
        FAIL() << "the peer never received the anchor's samples";
    }

    std::string uri(const std::string& path) const { return "wob://127.0.0.1:" + std::to_string(port) + path; }

    // The next message of `topic` that the peer printed, as frames.
    std::vector<std::string> nextOf(const std::string& topic) {
        std::string line;
        // The 10 s apply to each line, not to the whole search. On a time-out the result is empty,
        // which the caller's check for three frames reports.
        while (peer.readLine(line, 10s)) {
            std::istringstream words(line);
            std::string word;
            words >> word;
            if (word != "MSG") continue;
            std::vector<std::string> frames;
            while (words >> word) frames.push_back(unhex(word));
            // Messages of other topics are consumed and lost, so topics must be asked for in the
            // order in which they were published.
            if (!frames.empty() && frames[0] == topic) return frames;
        }
        return {};
    }

    // Publishes a filled entity of T twice, through the entry point of T, and checks what
    // the other process received.
    template <class T>
    void publishAndCheck(const std::string& typeName, std::uint32_t typeHash, int seed) {
        SCOPED_TRACE(typeName);
        auto factory = library.publisherFactory<T>(typeName);
        // A fatal assertion leaves just this helper: the remaining entity types are still checked.
        ASSERT_NE(factory, nullptr);
        const std::string path = "/types/" + typeName;
        // The entry point returns a raw pointer that the caller owns. It is a new publisher for
        // each type, which is why the sequence numbers below start at 0.
        std::unique_ptr<qor::tov::ps::Publisher<T>> publisher(factory(uri(path), {}, {}, tov));
        auto entity = publisher->createDataEntity();
        samples::fill<T>(*entity, seed);
        publisher->publish(1000.0 + seed, *entity, 1s);
        publisher->publish(*entity, 1s);
        for (std::uint32_t seq : {0u, 1u}) {
            auto frames = nextOf(topicFrameOf(path));
            ASSERT_EQ(frames.size(), 3u);
            qor::tov::wob::rr::WobHeader header;
            ASSERT_TRUE(header.ParseFromString(frames[1]));
            EXPECT_EQ(header.topicidhash(), qor::tov::util::topicNameHash(path));
            EXPECT_EQ(header.sampleseq(), seq);
            EXPECT_EQ(header.typehash(), typeHash);
            EXPECT_FALSE(header.has_tracecontext());
            // Sample 0 was given its time stamp, for example 1003.0 for seed 3. Sample 1 was
            // published without one, so there is no exact value to compare.
            if (seq == 0) {
                EXPECT_EQ(header.sourcetimestamp(), 1000.0 + seed);
            }
            typename samples::BindingOf<T>::type decoded;
            ASSERT_TRUE(decoded.fromByteArray(frames[2]));
            EXPECT_TRUE(samples::sameFields<T>(decoded, *entity));
        }
    }

    // Declared first so that it is destroyed last: the anchor's code lives in this library, and
    // unloading it while the anchor exists would leave its destructor without code to run.
    Library library;
    // Must precede the peer, whose initializer builds its endpoint from this port.
    const int port = testsupport::serverPort();
    std::shared_ptr<WobTov> tov = std::make_shared<WobTov>();
    qor::tov::test::ChildProcess peer{PS_SUB_PEER, {"tcp://127.0.0.1:" + std::to_string(port)}};
    std::unique_ptr<qor::tov::ps::Publisher<Value>> anchor;
};

TEST_F(PublisherProcessTest, EveryEntityTypeCrossesToAnotherProcessByteForByte) {
    int seed = 0;
// The entity list expands this once per type. The pre-increment gives each type its own seed,
// starting at 1, and leaves the number of types in seed for the check below.
#define CHECK_TYPE(Name, Hash) publishAndCheck<cc::Name>(#Name, Hash, ++seed);
    TOV_CC_ENTITIES(CHECK_TYPE)
#undef CHECK_TYPE
    EXPECT_EQ(seed, 13);
}

TEST_F(PublisherProcessTest, EntryPointPassesFailuresOn) {
    auto factory = library.publisherFactory<Value>("ConfigurationValue");
    ASSERT_NE(factory, nullptr);
    // The address lacks a port. The exception has to cross the boundary of the loaded library and
    // still be caught here as the same type with its text intact.
    expectThrowsExactly<qor::tov::TovException>([&] { factory("wob://127.0.0.1/nowhere", {}, {}, tov); },
                                                "Uri wob://127.0.0.1/nowhere is not Wob PubSub profile");
}

}  // namespace
}  // namespace pstest
