// Publish/subscribe benchmarks: samples of ConfigurationValue from a publisher process to
// this process over TCP loopback, the binding beside bare cppzmq sockets carrying the
// same three frames (topic-id frame, WobHeader, entity encoding) in the same run.
//   P0_BarePubSub  bare PUB -> bare SUB: the floor
//   P0_BareRelay   bare DEALER -> ROUTER -> PUB -> bare SUB: the stand-in's road (a
//                  relay thread in the publisher process) without the binding
//   P1_Queued      binding publisher -> queued subscriber; this process's application
//                  thread takes the samples (readDataEvents)
//   P2_Mrv         binding publisher -> most-recent-value subscriber; the application
//                  thread reads readMostRecent until it holds the window's last sample
//   P3_BareFanOut/N    bare PUB -> N bare SUBs of one context (N = 4, 16)
//   P3_QueuedFanOut/N  binding publisher -> N queued subscribers of one transport, whose
//                  one core thread reads, decodes and queues for all of them
// With N subscribers one thread of this process takes each window from each of them in
// turn; a figure is per published sample (each sample is N deliveries).
// One iteration is a window of kWindow samples: this process asks the publisher process
// (over a pipe) for the next window, then takes the samples of the window asked for in
// the iteration before, so at most two windows are on the road at once. That is 10% of
// the high-water marks (1000 messages on every hop): ZeroMQ may refuse messages up to 90%
// below them, and PUB drops what it refuses. Each sample carries its sequence number in
// the entity (the metadata instance version); gaps are counted as lost (P2 sees only
// whether it ever holds a window's last sample or a later one: lost_windows).
//
// Counters per sample: pub_cpu_us and sub_cpu_us (CPU time of the publisher process and
// of this process, every thread included), pub_csw and sub_csw (their context switches,
// ended threads included). PS_BENCH_ALLOCS=1 adds pub_allocs and sub_allocs, allocations
// per sample, and pub_xfrees and sub_xfrees, frees of memory that another thread of the
// same process allocated (slower: take times from runs without it).
//
// Pinning: by default nothing is pinned. PS_BENCH_PUBLISHER_CPUS=4-7 puts the publisher
// process on those CPUs; this process keeps the mask it was started with (taskset).
#include <benchmark/benchmark.h>
#include <log4cplus/configurator.h>
#include <log4cplus/initializer.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <iomanip>
#include <iostream>
#include <map>
#include <set>
#include <thread>
#include <vector>
#include <zmq.hpp>
#include <zmq_addon.hpp>

#include "ConfigurationControl.pb.h"
#include "bench/support/AllocCount.h"
#include "bench/support/FigureReporter.h"
#include "bench/support/ProcessStats.h"
#include "icdTypes/ConfigurationControl/wob/ConfigurationControlWobImpl.h"
#include "qor/tov/util/TovUtil.h"
#include "qor/tov/wob/detail/Frames.h"
#include "qor/tov/wob/detail/WobTov.h"
#include "tests/support/ServerPort.h"
#include "wob.pb.h"

// The factories as the library exports them.
extern "C" ::qor::tov::ps::Publisher<::qor::config::service::control::ConfigurationValue>*
generated_wob_Publisher_qor_config_service_control_ConfigurationValue(
    const std::string&, const std::vector<std::shared_ptr<::qor::tov::ps::qos::QoS>>&,
    const ::qor::tov::Tov::Properties&, const std::shared_ptr<::qor::tov::wob::detail::WobTov>&);
extern "C" ::qor::tov::ps::Subscriber<::qor::config::service::control::ConfigurationValue>*
generated_wob_Subscriber_qor_config_service_control_ConfigurationValue(
    const std::string&, const std::vector<std::shared_ptr<::qor::tov::ps::qos::QoS>>&,
    const ::qor::tov::Tov::Properties&, const std::shared_ptr<::qor::tov::wob::detail::WobTov>&);
extern "C" ::qor::tov::ps::MrvSubscriber<::qor::config::service::control::ConfigurationValue>*
generated_wob_MrvSubscriber_qor_config_service_control_ConfigurationValue(
    const std::string&, const std::vector<std::shared_ptr<::qor::tov::ps::qos::QoS>>&,
    const ::qor::tov::Tov::Properties&, const std::shared_ptr<::qor::tov::wob::detail::WobTov>&);

const char* const benchsupport::kAllocCountVariable = "PS_BENCH_ALLOCS";

namespace {

namespace control = ::qor::config::service::control;
namespace wire = ::generated::wob::qor::config::service::control;
namespace tovwob = ::qor::tov::wob::detail;
using Value = control::ConfigurationValue;
using PsQosList = std::vector<std::shared_ptr<::qor::tov::ps::qos::QoS>>;
using Transport = std::shared_ptr<tovwob::WobTov>;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kWindow = 50;  // two in flight: 10% of the high-water marks
const std::string kTopicName = "/bench/values";

int g_bindingPort = 0, g_barePort = 0, g_relayPort = 0;
pid_t g_publisherPid = 0;
benchsupport::ForkedUsage* g_publisherUsage = nullptr;
int g_commands = -1, g_acks = -1;  // pipes to and from the publisher process
std::uint32_t g_seq = 0;           // the next sequence number, across benchmarks

std::string tcp(int port) { return "tcp://127.0.0.1:" + std::to_string(port); }
std::string wobUri(int port) { return "wob://127.0.0.1:" + std::to_string(port) + kTopicName; }
std::string topicFrame() { return tovwob::createFrame0(::qor::tov::util::topicNameHash(kTopicName)); }

// A port free when the run begins, none twice.
int freePort() {
    static std::set<int> taken;
    int port;
    do port = testsupport::serverPort();
    while (!taken.insert(port).second);
    return port;
}

// A PUB socket that only sends hears of its peers' progress only when it handles its
// commands, which a send does at most once per 3,000,000 clock ticks (about 1.2 ms here),
// and a peer tells it only every half high-water mark (500 messages) read. At a few
// hundred thousand samples per second its view of a queue holding at most two windows
// then reaches the high-water mark: PUB drops every sample until it next looks, often a
// whole window. Looking at ZMQ_EVENTS handles the commands at once; done once per window,
// the socket's view is never more than 500 + two windows behind. The transport core does
// the same for its PUB sockets (every 32 samples with the default high-water mark), so the
// binding road and the bare relay compare alike.
void catchUpWithPeers(zmq::socket_t& pub) { (void)pub.get(zmq::sockopt::events); }

// A filled entity as the wire message and as the binding.
void fill(Value& value) {
    value.setMetadataInstance("sensor-7");
    value.setMetadataInstanceVersion(0);
    value.setMetadataInstanceType("Sensor");
    value.setAttributeName("threshold");
    value.setAttributeType(::qor::common::INTEGER);
    value.setAttributeValue("42");
    value.setAttributeFile("");
    value.setComment("benchmark sample");
}

// ---- the publisher process -----------------------------------------------------------------

enum Road : char { BINDING = 'b', BARE = 'p', RELAY = 'r', QUIT = 'q' };
struct Command {
    char road;
    std::uint32_t first;
    std::uint32_t count;
};

// The three frames of the stand-in's sample, made per sample as the publisher makes them.
class BareFrames {
public:
    BareFrames() {
        control::wob::ConfigurationValueImpl value;
        fill(value);
        std::string bytes;
        value.toByteArray(bytes);
        entity.ParseFromString(bytes);
    }
    void send(zmq::socket_t& socket, std::uint32_t seq) {
        entity.set_metadatainstanceversion(static_cast<std::int32_t>(seq));
        zmq::message_t body(entity.ByteSizeLong());
        entity.SerializeToArray(body.data(), static_cast<int>(body.size()));
        ::qor::tov::wob::rr::WobHeader header;
        header.set_sourcetimestamp(
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
        header.set_topicidhash(topicHash);
        header.set_sampleseq(seq);
        header.set_typehash(Value::typeHash);
        const std::string headerBytes = header.SerializeAsString();
        socket.send(zmq::buffer(topic), zmq::send_flags::sndmore);
        socket.send(zmq::buffer(headerBytes), zmq::send_flags::sndmore);
        socket.send(body, zmq::send_flags::none);
    }

private:
    wire::ConfigurationValue entity;
    const std::string topic = topicFrame();
    const std::uint32_t topicHash = ::qor::tov::util::topicNameHash(kTopicName);
};

[[noreturn]] void runPublisher(int commands, int acks) {
    if (const char* cpus = std::getenv("PS_BENCH_PUBLISHER_CPUS")) {
        cpu_set_t set;
        if (benchsupport::parseCpus(cpus, set)) sched_setaffinity(0, sizeof set, &set);
    }
    log4cplus::Initializer initializer;
    // As in this process: no log line is formatted on the measured paths.
    log4cplus::Logger::getRoot().setLogLevel(log4cplus::FATAL_LOG_LEVEL);
    {
        auto transport = std::make_shared<tovwob::WobTov>();
        std::unique_ptr<::qor::tov::ps::Publisher<Value>> publisher(
            generated_wob_Publisher_qor_config_service_control_ConfigurationValue(wobUri(g_bindingPort), {}, {},
                                                                                  transport));
        auto value = publisher->createDataEntity();
        fill(*value);
        zmq::context_t context;
        zmq::socket_t pub(context, zmq::socket_type::pub);
        pub.bind(tcp(g_barePort));
        // The relay: what the stand-in's core thread does with a publisher's sample.
        zmq::socket_t relayPub(context, zmq::socket_type::pub), router(context, zmq::socket_type::router);
        relayPub.bind(tcp(g_relayPort));
        router.bind("inproc://relay");
        zmq::socket_t dealer(context, zmq::socket_type::dealer);
        dealer.connect("inproc://relay");
        std::thread relay([&] {
            for (std::uint32_t forwarded = 0;; ++forwarded) {
                std::vector<zmq::message_t> frames;
                if (!zmq::recv_multipart(router, std::back_inserter(frames))) continue;
                if (frames.size() != 4) return;  // the stop message
                if (forwarded % kWindow == 0) catchUpWithPeers(relayPub);
                zmq::send_multipart(relayPub, std::vector<zmq::message_t>{std::make_move_iterator(frames.begin() + 1),
                                                                          std::make_move_iterator(frames.end())});
            }
        });
        BareFrames bare;
        Command command{};
        try {
            while (::read(commands, &command, sizeof command) == static_cast<ssize_t>(sizeof command)) {
                if (command.road == QUIT) break;
                if (command.road == BARE) catchUpWithPeers(pub);
                for (std::uint32_t seq = command.first; seq < command.first + command.count; ++seq) {
                    switch (command.road) {
                        case BINDING:
                            value->setMetadataInstanceVersion(static_cast<std::int32_t>(seq));
                            publisher->publish(*value, std::chrono::seconds(10));
                            break;
                        case BARE:
                            bare.send(pub, seq);
                            break;
                        default:
                            bare.send(dealer, seq);
                    }
                }
                const char done = 1;
                if (::write(acks, &done, 1) != 1) break;
            }
        } catch (const std::exception& e) {
            std::cerr << "publisher process: " << e.what() << std::endl;
            ::_exit(1);
        }
        dealer.send(zmq::str_buffer("stop"));
        relay.join();
        publisher->close();
    }
    ::_exit(0);
}

[[noreturn]] void publisherFailed() {
    int status = 0;
    ::waitpid(g_publisherPid, &status, 0);
    std::cout << std::flush;
    std::cerr << "the publisher process ended (status " << status << ")" << std::endl;
    std::exit(1);
}

// Asks the publisher process for `count` samples on `road`, numbered from g_seq on.
std::uint32_t requestWindow(Road road, std::uint32_t count) {
    const Command command{road, g_seq, count};
    g_seq += count;
    if (::write(g_commands, &command, sizeof command) != static_cast<ssize_t>(sizeof command)) publisherFailed();
    return command.first;
}
void awaitPublished() {
    char done;
    if (::read(g_acks, &done, 1) != 1) publisherFailed();
}

// ---- measuring ------------------------------------------------------------------------------

struct Meter {
    double sub0 = benchsupport::cpuSeconds(0), pub0 = benchsupport::cpuSeconds(g_publisherPid);
    double subSw0 = benchsupport::contextSwitches(), pubSw0 = g_publisherUsage->contextSwitches();
    benchsupport::AllocMeter subAllocs{0}, pubAllocs{g_publisherPid};
    void report(benchmark::State& state, double samples) const {
        if (samples <= 0) return;
        state.counters["sub_cpu_us"] = (benchsupport::cpuSeconds(0) - sub0) * 1e6 / samples;
        state.counters["pub_cpu_us"] = (benchsupport::cpuSeconds(g_publisherPid) - pub0) * 1e6 / samples;
        state.counters["sub_csw"] = (benchsupport::contextSwitches() - subSw0) / samples;
        state.counters["pub_csw"] = (g_publisherUsage->contextSwitches() - pubSw0) / samples;
        subAllocs.report(state.counters, "sub_", samples);
        pubAllocs.report(state.counters, "pub_", samples);
    }
};

// Counts the samples of one window as they come: gaps are lost, earlier numbers ignored.
struct Window {
    std::uint32_t next, end;
    std::uint64_t lost = 0;
    bool stalled = false;  // not one sample of the window came
    const std::uint32_t count;
    Window(std::uint32_t first, std::uint32_t count_) : next(first), end(first + count_), count(count_) {}
    bool done() const { return next >= end; }
    void take(std::uint32_t seq) {
        if (seq < next || seq >= end) return;
        lost += seq - next;
        next = seq + 1;
    }
    void giveUp() {
        stalled = next == end - count;
        lost += end - next;
        next = end;
    }
    // The same window as one more subscriber sees it, counted afresh.
    Window another() const { return Window(end - count, count); }
    // Adds what another subscriber saw of this window; stalled when one of them got none.
    void add(const Window& other) {
        lost += other.lost;
        stalled = stalled || other.stalled;
        next = end;
    }
};

// How long a window waits for its next sample before the rest counts as lost: long enough
// that a pause of a loaded machine is not taken for a loss or a stalled road.
constexpr auto kPatience = std::chrono::milliseconds(2000);

// How long a subscriber that has not joined yet waits for each sample of the join: several
// of them, each not subscribed yet, would otherwise take kPatience each per sample.
constexpr auto kJoinPatience = std::chrono::milliseconds(50);

// Slow joiner: single samples until `arrived` says one came; the run fails after 30 s.
template <class Arrived>
void joinOrFail(benchmark::State& state, Arrived arrived) {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!arrived()) {
        if (Clock::now() < deadline) continue;
        state.SkipWithError("no sample arrived within 30 s");
        return;
    }
}

// The iterations of one benchmark: `receive(window)` takes the samples of a window until
// it is done (or gives it up). The window still on the road at the end is taken outside
// the figures.
template <class Receive>
void runWindows(benchmark::State& state, Road road, Receive receive, const char* lostName = "lost") {
    std::uint64_t lost = 0;
    std::uint32_t pending = requestWindow(road, kWindow);
    Meter meter;
    for (auto _ : state) {
        const std::uint32_t next = requestWindow(road, kWindow);
        Window window(pending, kWindow);
        receive(window);
        awaitPublished();
        lost += window.lost;
        pending = next;
        // A road that delivers nothing any more would take kPatience per window from now on.
        if (window.stalled) {
            state.SkipWithError("a whole window was lost: the road stalled");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kWindow));
    meter.report(state, static_cast<double>(state.iterations() * kWindow));
    state.counters[lostName] = static_cast<double>(lost);
    Window last(pending, kWindow);
    receive(last);
    awaitPublished();
}

// One or more subscribers of one road, each taking every sample: joined once each has
// received one, then every window taken from each of them in turn by this thread.
// `Subscriber` has join() (true once a sample came) and take(Window&).
template <class Subscriber>
void subscribersWindows(benchmark::State& state, Road road, std::vector<std::unique_ptr<Subscriber>>& subscribers) {
    std::vector<bool> joined(subscribers.size(), false);
    joinOrFail(state, [&] {
        requestWindow(road, 1);
        awaitPublished();
        bool all = true;
        for (std::size_t i = 0; i < subscribers.size(); ++i) {
            if (!joined[i]) joined[i] = subscribers[i]->join();
            all = all && joined[i];
        }
        return all;
    });
    runWindows(state, road, [&](Window& window) {
        for (auto& subscriber : subscribers) {
            Window own = window.another();
            subscriber->take(own);
            window.add(own);
        }
    });
}

std::uint32_t seqOf(const Value& value) { return static_cast<std::uint32_t>(value.getMetadataInstanceVersion()); }

// ---- P0: bare subscribers -------------------------------------------------------------------

class BareSub {
public:
    BareSub(zmq::context_t& context, int port) : sub(context, zmq::socket_type::sub) {
        sub.set(zmq::sockopt::subscribe, topicFrame());
        sub.connect(tcp(port));
    }
    bool join() {
        std::uint32_t seq;
        return receive(seq, kJoinPatience);
    }
    void take(Window& window) {
        std::uint32_t seq = 0;
        while (!window.done()) {
            if (receive(seq, kPatience))
                window.take(seq);
            else
                window.giveUp();
        }
    }

private:
    // The sequence number of the next sample; false after `patience` without one.
    bool receive(std::uint32_t& seq, std::chrono::milliseconds patience) {
        zmq::pollitem_t item{sub.handle(), 0, ZMQ_POLLIN, 0};
        if (!(sub.get(zmq::sockopt::events) & ZMQ_POLLIN) && zmq::poll(&item, 1, patience) <= 0) return false;
        std::array<zmq::message_t, 3> frames;
        for (auto& frame : frames)
            if (!sub.recv(frame, zmq::recv_flags::none)) return false;
        ::qor::tov::wob::rr::WobHeader header;
        header.ParseFromArray(frames[1].data(), static_cast<int>(frames[1].size()));
        entity.ParseFromArray(frames[2].data(), static_cast<int>(frames[2].size()));
        seq = static_cast<std::uint32_t>(entity.metadatainstanceversion());
        return true;
    }

    zmq::socket_t sub;
    wire::ConfigurationValue entity;
};

// `count` bare subscribers of one context (one I/O thread, as one transport has).
void bareWindows(benchmark::State& state, Road road, int port, std::size_t count) {
    zmq::context_t context{1};
    std::vector<std::unique_ptr<BareSub>> subscribers;
    for (std::size_t i = 0; i < count; ++i) subscribers.push_back(std::make_unique<BareSub>(context, port));
    subscribersWindows(state, road, subscribers);
}
void P0_BarePubSub(benchmark::State& state) { bareWindows(state, BARE, g_barePort, 1); }
void P0_BareRelay(benchmark::State& state) { bareWindows(state, RELAY, g_relayPort, 1); }
void P3_BareFanOut(benchmark::State& state) {
    bareWindows(state, BARE, g_barePort, static_cast<std::size_t>(state.range(0)));
}

// ---- P1, P2: the binding --------------------------------------------------------------------

class QueuedSub {
public:
    explicit QueuedSub(const std::shared_ptr<tovwob::WobTov>& transport)
        : subscriber(generated_wob_Subscriber_qor_config_service_control_ConfigurationValue(wobUri(g_bindingPort), {},
                                                                                            {}, transport)) {
        events.reserve(kWindow);
    }
    ~QueuedSub() { subscriber->close(); }
    bool join() {
        events.clear();
        return subscriber->readDataEvents(all, events, 1, kJoinPatience) != 0;
    }
    void take(Window& window) {
        while (!window.done()) {
            events.clear();
            if (subscriber->readDataEvents(all, events, window.end - window.next, kPatience) == 0) window.giveUp();
            for (const auto& event : events) window.take(seqOf(*event->getData()));
        }
    }

private:
    std::unique_ptr<::qor::tov::ps::Subscriber<Value>> subscriber;
    std::vector<std::shared_ptr<::qor::tov::ps::DataEvent<Value>>> events;
    const ::qor::tov::ps::DataEventFilter<Value> all;
};

// `count` queued subscribers of one transport, whose one core thread carries them all.
void queuedWindows(benchmark::State& state, std::size_t count) {
    auto transport = std::make_shared<tovwob::WobTov>();
    std::vector<std::unique_ptr<QueuedSub>> subscribers;
    for (std::size_t i = 0; i < count; ++i) subscribers.push_back(std::make_unique<QueuedSub>(transport));
    subscribersWindows(state, BINDING, subscribers);
}
void P1_Queued(benchmark::State& state) { queuedWindows(state, 1); }
void P3_QueuedFanOut(benchmark::State& state) { queuedWindows(state, static_cast<std::size_t>(state.range(0))); }

void P2_Mrv(benchmark::State& state) {
    auto transport = std::make_shared<tovwob::WobTov>();
    std::unique_ptr<::qor::tov::ps::MrvSubscriber<Value>> subscriber(
        generated_wob_MrvSubscriber_qor_config_service_control_ConfigurationValue(wobUri(g_bindingPort), {}, {},
                                                                                  transport));
    // Whether the store comes to hold sample `seq` or a later one within kPatience.
    auto holds = [&](std::uint32_t seq) {
        const auto deadline = Clock::now() + kPatience;
        for (;;) {
            auto values = subscriber->readMostRecent(std::chrono::milliseconds(0));
            if (!values.empty() && seqOf(*values[0]) >= seq) return true;
            if (Clock::now() > deadline) return false;
            std::this_thread::yield();
        }
    };
    joinOrFail(state, [&] {
        const std::uint32_t first = requestWindow(BINDING, 1);
        awaitPublished();
        return holds(first);
    });
    runWindows(
        state, BINDING,
        [&](Window& window) {
            if (!holds(window.end - 1)) {
                window.lost = 1;
                window.stalled = true;
            }
            window.next = window.end;
        },
        "lost_windows");
    subscriber->close();
}

BENCHMARK(P0_BarePubSub)->UseRealTime();
BENCHMARK(P0_BareRelay)->UseRealTime();
BENCHMARK(P1_Queued)->UseRealTime();
BENCHMARK(P2_Mrv)->UseRealTime();
BENCHMARK(P3_BareFanOut)->Arg(4)->Arg(16)->UseRealTime();
BENCHMARK(P3_QueuedFanOut)->Arg(4)->Arg(16)->UseRealTime();

// ---- the table of ratios ------------------------------------------------------------------

using RatioReporter = benchsupport::FigureReporter;

// Each road with the bare road of the same fan-out that its rate ratio is taken against.
const std::vector<std::pair<const char*, const char*>> kRows{
    {"P0_BarePubSub", "P0_BarePubSub"},       {"P0_BareRelay", "P0_BarePubSub"},
    {"P1_Queued", "P0_BarePubSub"},           {"P2_Mrv", "P0_BarePubSub"},
    {"P3_BareFanOut/4", "P3_BareFanOut/4"},   {"P3_QueuedFanOut/4", "P3_BareFanOut/4"},
    {"P3_BareFanOut/16", "P3_BareFanOut/16"}, {"P3_QueuedFanOut/16", "P3_BareFanOut/16"},
};

void printTable(std::map<std::string, RatioReporter::Figure>& t) {
    std::cout << "\nsamples of ConfigurationValue, windows of " << kWindow
              << " (rate ratio = road / bare road of the same fan-out, same run; per published sample)\n"
              << "road               us/sample   k samples/s   ratio     lost  pub_cpu  sub_cpu  pub_csw  sub_csw"
              << (benchsupport::allocCountEnabled() ? " pub_allocs sub_allocs pub_xfrees sub_xfrees" : "") << "\n";
    for (const auto& [name, base] : kRows) {
        if (!t.count(name)) continue;
        auto& f = t[name];
        const double us = f.seconds * 1e6 / kWindow;
        const double lost = f.counters.count("lost") ? f.counters["lost"] : f.counters["lost_windows"];
        std::cout << std::left << std::setw(18) << name << std::right << std::fixed << std::setprecision(2)
                  << std::setw(10) << us << std::setw(14) << std::setprecision(1) << 1e3 / us;
        if (t.count(base))
            std::cout << std::setw(8) << std::setprecision(2) << t[base].seconds / f.seconds;
        else
            std::cout << std::setw(8) << "";
        std::cout << std::setw(9) << std::setprecision(0) << lost << (f.counters.count("lost") ? " " : "w")
                  << std::setprecision(2) << std::setw(8) << f.counters["pub_cpu_us"] << std::setw(9)
                  << f.counters["sub_cpu_us"] << std::setw(9) << f.counters["pub_csw"] << std::setw(9)
                  << f.counters["sub_csw"];
        if (benchsupport::allocCountEnabled())
            for (const char* counter : {"pub_allocs", "sub_allocs", "pub_xfrees", "sub_xfrees"})
                std::cout << std::setw(11) << std::setprecision(1) << f.counter(counter);
        std::cout << "\n";
    }
    std::cout << "(lost: samples missing from the windows, all subscribers together; w: windows whose last "
                 "sample never came)\n";
}

}  // namespace

int main(int argc, char** argv) {
    g_bindingPort = freePort();
    g_barePort = freePort();
    g_relayPort = freePort();
    int commands[2], acks[2];
    if (::pipe(commands) != 0 || ::pipe(acks) != 0) return 1;
    benchsupport::ForkedUsage publisherUsage;
    benchsupport::allocCountInit();
    g_publisherPid = ::fork();
    if (g_publisherPid == 0) {
        benchsupport::allocCountUseSlot(1, ::getpid());
        ::close(commands[1]);
        ::close(acks[0]);
        publisherUsage.answer();
        runPublisher(commands[0], acks[1]);
    }
    ::close(commands[0]);
    ::close(acks[1]);
    ::signal(SIGPIPE, SIG_IGN);  // a publisher process that ended is reported, not a silent exit
    g_commands = commands[1];
    g_acks = acks[0];
    publisherUsage.parentSide();
    g_publisherUsage = &publisherUsage;

    log4cplus::Initializer initializer;
    log4cplus::BasicConfigurator::doConfigure();
    log4cplus::Logger::getRoot().setLogLevel(log4cplus::FATAL_LOG_LEVEL);
    benchmark::Initialize(&argc, argv);
    const double loadBefore = benchsupport::loadAverage();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double loadAfter = benchsupport::loadAverage();
    const std::string subscriberCpus = benchsupport::cpusOf(0), publisherCpus = benchsupport::cpusOf(g_publisherPid);
    const Command quit{QUIT, 0, 0};
    if (::write(g_commands, &quit, sizeof quit) != static_cast<ssize_t>(sizeof quit)) ::kill(g_publisherPid, SIGKILL);
    ::waitpid(g_publisherPid, nullptr, 0);

    auto& t = reporter.figures;
    std::cout << "subscriber process CPUs: " << subscriberCpus << "; publisher process CPUs: " << publisherCpus
              << "; load average " << std::setprecision(1) << loadBefore << " before, " << loadAfter << " after\n";
    printTable(t);
    for (const auto& [name, base] : kRows)
        if (std::string(name) != base && t.count(base) && t.count(name))
            std::cout << name << ": rate / " << base << " rate = " << std::setprecision(2)
                      << t[base].seconds / t[name].seconds << "\n";
    std::cout << "(aim, unpinned: P1_Queued and P2_Mrv >= 0.7, 0 lost)\n";
    return 0;
}
