// Request/reply benchmarks: the configuration-control binding against a bare
// DEALER/ROUTER exchange of the same request and reply bytes, client and server in
// separate processes over TCP loopback, with intermediate layers in the same run so
// that the ratios show what each layer costs.
//   B1: synchronous round trip of getMetadataClass (a class with four attributes)
//   B2: asynchronous throughput with 64 calls in flight
//
// Layers, from the floor up (client <-> server):
//   Bare            bare DEALER            <-> bare ROUTER answering fixed bytes
//   BareToWobServer bare DEALER            <-> WobServer + echo entity (fixed bytes)
//   BareToBinding   bare DEALER            <-> WobServer + binding dispatcher + service
//   TovEchoSpin     WobTov raw client      <-> echo; reply read on the core thread, a
//                   spin flag completes it (B1 only: no wake of the calling thread)
//   TovEcho         WobTov raw client      <-> echo; the core thread completes a std::promise
//   TovBinding      WobTov raw client      <-> binding server
//   Async           binding async client   <-> binding server (future + continuation on
//                   the client's executor thread)
//   Sync            binding sync client    <-> binding server (B1 only)
//   Handoff         two threads of this process passing a token through a
//                   condition variable: the machine's price of one thread wake-up
//   Grpc            gRPC unary call of the same request and reply messages (B1: the
//                   synchronous stub, one call in flight; B2: the asynchronous stub
//                   with a completion queue, 64 in flight) against gRPC's synchronous
//                   server; built when CMake finds gRPC
//
// Each run also reports, per call, the CPU time the client process and the server
// process spent (cli_cpu_us, srv_cpu_us) and their context switches (cli_csw, srv_csw:
// sleeps and wake-ups of any of their threads), all threads included, ended ones too.
// Every server listens on a port that was free when the run began.
//
// RR_BENCH_ALLOCS=1 also counts allocations (malloc and kin) per call in the client
// process and the server process (cli_allocs, srv_allocs), and the frees of memory that
// another thread of the same process allocated (cli_xfrees, srv_xfrees). It slows the
// run a little: take times from runs without it.
//
// RR_BENCH_SPIN_US sets the spin budget (WobTovSettings::spinBudgetUs) of the
// transports and servers of this run; unset, the default applies.
//
// Pinning: by default nothing is pinned. RR_BENCH_SERVER_CPUS=4-7 puts the server
// processes on those CPUs (the client keeps the mask it was started with, e.g. from
// taskset); `taskset -c 0 rr_bench` puts everything on one core.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <log4cplus/configurator.h>
#include <log4cplus/initializer.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iomanip>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>
#include <zmq.hpp>
#include <zmq_addon.hpp>

#include "bench/support/AllocCount.h"
#include "bench/support/FigureReporter.h"
#include "bench/support/ProcessStats.h"
#include "icdTypes/ConfigurationControl/wob/ConfigurationControlWobImpl.h"
#include "qor/tov/rr/qos/QoS.h"
#include "qor/tov/util/TovUtil.h"
#include "qor/tov/wob/UriHelper.h"
#include "qor/tov/wob/detail/Frames.h"
#include "qor/tov/wob/detail/WobTov.h"
#include "qor/tov/wob/detail/WobTovSettings.h"
#include "qor/tov/wob/detail/rr/WobRrEntity.h"
#include "qor/tov/wob/detail/rr/WobServer.h"
#include "tests/support/ServerPort.h"

#ifdef RR_BENCH_GRPC
#include <grpcpp/grpcpp.h>

#include "RrBenchGrpc.grpc.pb.h"
#endif

extern "C" ::qor::config::service::control::ConfigurationServiceControlSync*
generated_wob_Client_qor_config_service_control_ConfigurationServiceControlSync(
    const std::string&, const std::vector<std::shared_ptr<::qor::tov::rr::qos::QoS>>&,
    const ::qor::tov::Tov::Properties&, const std::shared_ptr<::qor::tov::wob::detail::WobTov>&);
extern "C" ::qor::config::service::control::ConfigurationServiceControlAsync*
generated_wob_Client_qor_config_service_control_ConfigurationServiceControlAsync(
    const std::string&, const std::vector<std::shared_ptr<::qor::tov::rr::qos::QoS>>&,
    const ::qor::tov::Tov::Properties&, const std::shared_ptr<::qor::tov::wob::detail::WobTov>&);

const char* const benchsupport::kAllocCountVariable = "RR_BENCH_ALLOCS";

namespace {

namespace control = ::qor::config::service::control;
namespace wire = ::generated::wob::qor::config::service::control;
namespace cc = control::cc;
namespace tovwob = ::qor::tov::wob::detail;
constexpr int kInFlight = 64;

// A server process of this run: its port (free when the run starts, so that two runs at
// once do not collide), its process and what it answers about its context switches.
struct Server {
    int port = 0;
    pid_t pid = 0;
    std::unique_ptr<benchsupport::ForkedUsage> usage;
};
Server g_binding, g_bare, g_echo, g_grpc;

std::string tcp(int port) { return "tcp://127.0.0.1:" + std::to_string(port); }

// The transports' and servers' settings of this run (RR_BENCH_SPIN_US).
tovwob::WobTovSettings benchSettings() {
    tovwob::WobTovSettings settings;
    if (const char* spin = std::getenv("RR_BENCH_SPIN_US")) settings.spinBudgetUs = std::atoi(spin);
    return settings;
}
std::shared_ptr<tovwob::WobTov> benchTransport() { return std::make_shared<tovwob::WobTov>(benchSettings()); }

std::shared_ptr<control::wob::MetadataClassImpl> fourAttributes() {
    auto c = std::make_shared<control::wob::MetadataClassImpl>();
    c->setName("Sensor");
    c->setParent("Device");
    c->setGenericType(static_cast<::qor::common::AttributeType>(1));
    auto* m = c->m_message.get();
    for (int i = 0; i < 4; ++i) {
        auto* a = m->add_attributes();
        a->set_attributename("attribute-" + std::to_string(i));
        a->set_attributetype(static_cast<::generated::wob::qor::common::AttributeType>(1 + i));
    }
    return c;
}

// Every operation refuses; the benchmark service answers the one it measures.
class UnusedService : public control::ConfigurationServiceControl {
public:
#define BENCH_OP0(n, name, w, R, Ex) \
    cc::Result<cc::R> name() override { throw std::logic_error("unused"); }
#define BENCH_OP1(n, name, w, R, Ex, K1, a1, w1) \
    cc::Result<cc::R> name(cc::Arg<cc::K1>) override { throw std::logic_error("unused"); }
#define BENCH_OP2(n, name, w, R, Ex, K1, a1, w1, K2, a2, w2) \
    cc::Result<cc::R> name(cc::Arg<cc::K1>, cc::Arg<cc::K2>) override { throw std::logic_error("unused"); }
    TOV_CC_OPERATIONS(BENCH_OP0, BENCH_OP1, BENCH_OP2)
#undef BENCH_OP0
#undef BENCH_OP1
#undef BENCH_OP2
};

class BenchService : public UnusedService {
public:
    std::shared_ptr<control::MetadataClass> getMetadataClass(const std::string&) override { return m_class; }

private:
    std::shared_ptr<control::MetadataClass> m_class = fourAttributes();
};

std::string requestBytes() {
    wire::ConfigurationServiceControl_Request r;
    r.mutable_header();
    r.mutable_data()->mutable_getmetadataclass()->set_metadataclassname("Sensor");
    return r.SerializePartialAsString();
}
std::string replyBytes() {
    wire::ConfigurationServiceControl_Reply r;
    r.mutable_header()->set_code(::qor::tov::wob::rr::COMPLETED);
    r.mutable_data()->mutable_getmetadataclass()->mutable_retval()->CopyFrom(*fourAttributes()->m_message);
    return r.SerializePartialAsString();
}
std::string frame0() {
    return tovwob::createFrame0(::qor::tov::util::topicNameHash(::qor::tov::wob::UriHelper::serviceTopicName("bench")));
}

// ---- CPU sets and CPU time ---------------------------------------------------------------------
using benchsupport::contextSwitches;
using benchsupport::cpuSeconds;
using benchsupport::cpusOf;
using benchsupport::parseCpus;

struct CpuMeter {
    const Server& server;
    double client0, server0, clientSw0, serverSw0;
    benchsupport::AllocMeter clientAllocs, serverAllocs;
    explicit CpuMeter(const Server& s)
        : server(s),
          client0(cpuSeconds(0)),
          server0(cpuSeconds(s.pid)),
          clientSw0(contextSwitches()),
          serverSw0(s.usage->contextSwitches()),
          clientAllocs(0),
          serverAllocs(s.pid) {}
    void report(benchmark::State& state, double calls) const {
        if (calls <= 0) return;
        const double client = cpuSeconds(0), clientSw = contextSwitches();
        state.counters["cli_cpu_us"] = (client - client0) * 1e6 / calls;
        state.counters["cli_csw"] = (clientSw - clientSw0) / calls;
        state.counters["srv_cpu_us"] = (cpuSeconds(server.pid) - server0) * 1e6 / calls;
        state.counters["srv_csw"] = (server.usage->contextSwitches() - serverSw0) / calls;
        clientAllocs.report(state.counters, "cli_", calls);
        serverAllocs.report(state.counters, "srv_", calls);
    }
};

// ---- servers ------------------------------------------------------------------------------------
[[noreturn]] void runBindingServer() {
    auto tov = std::make_shared<::qor::tov::Tov>("bench");
    tovwob::rr::WobServer server(tcp(g_binding.port), benchSettings());
    generated_wob_Server_registerService_qor_config_service_control_ConfigurationServiceControl(
        server, std::make_shared<BenchService>(), "bench", "", tov);
    for (;;) pause();
}

// The server transport alone: reads the request frame and answers the fixed reply bytes.
class EchoEntity : public tovwob::rr::WobRrEntity {
public:
    explicit EchoEntity(tovwob::rr::WobServer& server) : m_server(server) {}
    void processRequest(zmq::socket_t& socket, const std::string& a, const std::string& b, const std::string& c,
                        const ::qor::tov::wob::rr::WobHeader&) override {
        zmq::message_t request;
        if (!socket.recv(request, zmq::recv_flags::none)) return;
        m_server.sendReply(socket, a, b, c, m_reply);
    }

private:
    tovwob::rr::WobServer& m_server;
    const std::string m_reply = replyBytes();
};

[[noreturn]] void runEchoServer() {
    tovwob::rr::WobServer server(tcp(g_echo.port), benchSettings());
    server.registerService("bench", std::make_shared<EchoEntity>(server));
    for (;;) pause();
}

// The floor: a ROUTER that answers each request with the same reply bytes.
[[noreturn]] void runBareServer() {
    zmq::context_t context(1);
    zmq::socket_t router(context, zmq::socket_type::router);
    router.bind(tcp(g_bare.port));
    const std::string reply = replyBytes();
    for (;;) {
        std::vector<zmq::message_t> frames;
        if (!zmq::recv_multipart(router, std::back_inserter(frames)) || frames.size() != 4) continue;
        ::qor::tov::wob::rr::WobHeader request, answer;
        request.ParseFromArray(frames[2].data(), static_cast<int>(frames[2].size()));
        answer.set_sampleseq(request.sampleseq());
        const std::string header = answer.SerializeAsString();
        std::array<zmq::const_buffer, 4> out{zmq::buffer(frames[0].data(), frames[0].size()),
                                             zmq::buffer(frames[1].data(), frames[1].size()), zmq::buffer(header),
                                             zmq::buffer(reply)};
        zmq::send_multipart(router, out);
    }
}

#ifdef RR_BENCH_GRPC
// gRPC's synchronous server (its own thread pool) answering the same reply message.
class GrpcService final : public bench::rr::RrBench::Service {
public:
    GrpcService() { m_reply.ParseFromString(replyBytes()); }
    grpc::Status Call(grpc::ServerContext*, const wire::ConfigurationServiceControl_Request* request,
                      wire::ConfigurationServiceControl_Reply* reply) override {
        benchmark::DoNotOptimize(request);
        reply->CopyFrom(m_reply);
        return grpc::Status::OK;
    }

private:
    wire::ConfigurationServiceControl_Reply m_reply;
};

[[noreturn]] void runGrpcServer() {
    GrpcService service;
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:" + std::to_string(g_grpc.port), grpc::InsecureServerCredentials());
    builder.RegisterService(&service);
    std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    server->Wait();
    std::_Exit(1);
}
#endif

// Starts `run` in a process of its own on a free port.
void spawn(Server& server, void (*run)()) {
    static int spawned = 0;
    static std::set<int> ports;
    do server.port = testsupport::serverPort();
    while (!ports.insert(server.port).second);
    const int slot = ++spawned;
    server.usage = std::make_unique<benchsupport::ForkedUsage>();
    server.pid = fork();
    if (server.pid == 0) {
        benchsupport::allocCountUseSlot(slot, getpid());
        server.usage->answer();
        if (const char* cpus = std::getenv("RR_BENCH_SERVER_CPUS")) {
            cpu_set_t set;
            if (parseCpus(cpus, set)) sched_setaffinity(0, sizeof set, &set);
        }
        log4cplus::Initializer initializer;
        // As in the client: no log line is formatted on the measured paths.
        log4cplus::Logger::getRoot().setLogLevel(log4cplus::FATAL_LOG_LEVEL);
        run();
    }
    server.usage->parentSide();
}

// ---- (a) bare exchange ----------------------------------------------------------------------------
struct Bare {
    zmq::context_t context{1};
    zmq::socket_t dealer{context, zmq::socket_type::dealer};
    std::string topic = frame0(), request = requestBytes();
    uint32_t seq = 0;
    explicit Bare(int port) { dealer.connect(tcp(port)); }
    void send() {
        ::qor::tov::wob::rr::WobHeader h;
        h.set_sampleseq(++seq);
        h.set_typehash(TOV_CC_INTERFACE_TYPE_HASH);
        const std::string header = h.SerializeAsString();
        std::array<zmq::const_buffer, 3> frames{zmq::buffer(topic), zmq::buffer(header), zmq::buffer(request)};
        zmq::send_multipart(dealer, frames);
    }
    void receive() {
        std::vector<zmq::message_t> frames;
        (void)zmq::recv_multipart(dealer, std::back_inserter(frames));
        wire::ConfigurationServiceControl_Reply reply;
        reply.ParseFromArray(frames[2].data(), static_cast<int>(frames[2].size()));
        benchmark::DoNotOptimize(reply);
    }
};

void B1_BareTo(benchmark::State& state, const Server& server) {
    Bare bare(server.port);
    bare.send();
    bare.receive();
    CpuMeter cpu(server);
    for (auto _ : state) {
        bare.send();
        bare.receive();
    }
    cpu.report(state, static_cast<double>(state.iterations()));
}
void B2_BareTo(benchmark::State& state, const Server& server) {
    Bare bare(server.port);
    bare.send();
    bare.receive();
    CpuMeter cpu(server);
    for (auto _ : state) {
        for (int i = 0; i < kInFlight; ++i) bare.send();
        for (int i = 0; i < kInFlight; ++i) bare.receive();
    }
    state.SetItemsProcessed(state.iterations() * kInFlight);
    cpu.report(state, static_cast<double>(state.iterations() * kInFlight));
}
void B1_Bare(benchmark::State& s) { B1_BareTo(s, g_bare); }
void B1_BareToWobServer(benchmark::State& s) { B1_BareTo(s, g_echo); }
void B1_BareToBinding(benchmark::State& s) { B1_BareTo(s, g_binding); }
void B2_Bare(benchmark::State& s) { B2_BareTo(s, g_bare); }
void B2_BareToWobServer(benchmark::State& s) { B2_BareTo(s, g_echo); }
void B2_BareToBinding(benchmark::State& s) { B2_BareTo(s, g_binding); }

// ---- (b) the transport path alone: a raw client of the WobTov core ------------------------------
// Requests leave on a DEALER of createDealer(); the core forwards them on the client's
// TCP DEALER; replies are read inside `events` on the core thread and complete either a
// std::promise per call or a spin flag. No binding, no executor.
class RawClient : public tovwob::EventsHandler {
public:
    RawClient(const std::shared_ptr<tovwob::WobTov>& tov, int port)
        : m_dealer(tov->createDealer()), m_uri("wob://127.0.0.1:" + std::to_string(port) + "/bench") {
        m_identity = tovwob::getSocketIdentity(*m_dealer);
    }

    bool events(std::shared_ptr<zmq::socket_t>& socket, tovwob::WobTovEvent event) override {
        switch (event) {
            case tovwob::POLLER_READABLE:
                read(*socket);
                break;
            case tovwob::REGISTERED:
            case tovwob::UNREGISTERED:
            case tovwob::CONNECTED: {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (event == tovwob::REGISTERED) m_socket = socket;
                if (event == tovwob::UNREGISTERED) m_socket.reset();
                m_state = event;
                m_condition.notify_all();
                break;
            }
            default:
                break;
        }
        return true;
    }

    void start(tovwob::WobTov& tov, const std::shared_ptr<RawClient>& self) {
        tov.registerClient(m_identity, m_uri, self, {});
        waitFor(tovwob::CONNECTED);
    }
    void stop(tovwob::WobTov& tov, const std::shared_ptr<RawClient>& self) {
        std::shared_ptr<zmq::socket_t> socket;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            socket = m_socket;
        }
        tov.unregisterClient(m_identity, self, socket);
        waitFor(tovwob::UNREGISTERED);
    }

    // Spin mode: the calling thread polls the flag instead of sleeping on a promise.
    void setSpin(bool spin) { m_spin = spin; }
    void send(uint32_t seq) {
        if (!m_spin) {
            m_calls[seq % kInFlight] = std::promise<void>();
            m_futures[seq % kInFlight] = m_calls[seq % kInFlight].get_future();
        }
        ::qor::tov::wob::rr::WobHeader h;
        h.set_sampleseq(seq);
        h.set_typehash(TOV_CC_INTERFACE_TYPE_HASH);
        const std::string header = h.SerializeAsString();
        std::array<zmq::const_buffer, 3> frames{zmq::buffer(m_topic), zmq::buffer(header), zmq::buffer(m_request)};
        zmq::send_multipart(*m_dealer, frames, zmq::send_flags::dontwait);
    }
    void wait(uint32_t seq) {
        if (m_spin) {
            while (m_done.load(std::memory_order_acquire) != seq) std::this_thread::yield();
        } else {
            m_futures[seq % kInFlight].get();
        }
    }

private:
    void read(zmq::socket_t& socket) {
        std::array<zmq::message_t, 3> frames;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            if (!socket.recv(frames[i], zmq::recv_flags::none)) return;
            if (i + 1 < frames.size() && !frames[i].more()) return;
        }
        ::qor::tov::wob::rr::WobHeader header;
        if (!header.ParseFromArray(frames[1].data(), static_cast<int>(frames[1].size()))) return;
        wire::ConfigurationServiceControl_Reply reply;
        reply.ParseFromArray(frames[2].data(), static_cast<int>(frames[2].size()));
        benchmark::DoNotOptimize(reply);
        if (m_spin)
            m_done.store(header.sampleseq(), std::memory_order_release);
        else
            m_calls[header.sampleseq() % kInFlight].set_value();
    }
    void waitFor(int event) {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_condition.wait_for(lock, std::chrono::seconds(5), [&] { return m_state == event; }))
            throw std::runtime_error("raw client: transport event " + std::to_string(event) + " did not come");
    }

    std::unique_ptr<zmq::socket_t> m_dealer;
    std::string m_uri, m_identity, m_topic = frame0(), m_request = requestBytes();
    std::mutex m_mutex;
    std::condition_variable m_condition;
    int m_state = tovwob::NO_EVENT;
    std::shared_ptr<zmq::socket_t> m_socket;
    bool m_spin = false;
    std::atomic<uint32_t> m_done{0};
    std::array<std::promise<void>, kInFlight> m_calls;
    std::array<std::future<void>, kInFlight> m_futures;
};

// The raw client and its own WobTov; the client goes before the transport.
struct Raw {
    std::shared_ptr<tovwob::WobTov> tov = benchTransport();
    std::shared_ptr<RawClient> client;
    uint32_t seq = 0;
    Raw(int port, bool spin) : client(std::make_shared<RawClient>(tov, port)) {
        client->setSpin(spin);
        client->start(*tov, client);
        client->send(++seq);
        client->wait(seq);
    }
    ~Raw() {
        try {
            client->stop(*tov, client);
        } catch (const std::exception& e) {
            std::cerr << e.what() << "\n";
        }
        client.reset();
        tov.reset();
    }
};

void B1_TovTo(benchmark::State& state, const Server& server, bool spin) {
    Raw raw(server.port, spin);
    CpuMeter cpu(server);
    for (auto _ : state) {
        raw.client->send(++raw.seq);
        raw.client->wait(raw.seq);
    }
    cpu.report(state, static_cast<double>(state.iterations()));
}
void B2_TovTo(benchmark::State& state, const Server& server) {
    Raw raw(server.port, false);
    CpuMeter cpu(server);
    for (auto _ : state) {
        const uint32_t first = raw.seq + 1;
        for (int i = 0; i < kInFlight; ++i) raw.client->send(++raw.seq);
        for (uint32_t s = first; s <= raw.seq; ++s) raw.client->wait(s);
    }
    state.SetItemsProcessed(state.iterations() * kInFlight);
    cpu.report(state, static_cast<double>(state.iterations() * kInFlight));
}
void B1_TovEchoSpin(benchmark::State& s) { B1_TovTo(s, g_echo, true); }
void B1_TovEcho(benchmark::State& s) { B1_TovTo(s, g_echo, false); }
void B1_TovBinding(benchmark::State& s) { B1_TovTo(s, g_binding, false); }
void B2_TovEcho(benchmark::State& s) { B2_TovTo(s, g_echo); }
void B2_TovBinding(benchmark::State& s) { B2_TovTo(s, g_binding); }

// ---- (c), (d) the binding -------------------------------------------------------------------------
const std::vector<std::shared_ptr<::qor::tov::rr::qos::QoS>> kQos{
    std::make_shared<::qor::tov::rr::qos::ReplyTime>(std::chrono::milliseconds(5000))};
std::string bindingUri() { return "wob://127.0.0.1:" + std::to_string(g_binding.port) + "/bench"; }

void B1_Async(benchmark::State& state) {
    auto transport = benchTransport();
    std::unique_ptr<control::ConfigurationServiceControlAsync> client(
        generated_wob_Client_qor_config_service_control_ConfigurationServiceControlAsync(bindingUri(), kQos, {},
                                                                                         transport));
    benchmark::DoNotOptimize(client->getMetadataClass("Sensor").get());
    CpuMeter cpu(g_binding);
    for (auto _ : state) benchmark::DoNotOptimize(client->getMetadataClass("Sensor").get());
    cpu.report(state, static_cast<double>(state.iterations()));
}
void B1_Sync(benchmark::State& state) {
    auto transport = benchTransport();
    std::unique_ptr<control::ConfigurationServiceControlSync> client(
        generated_wob_Client_qor_config_service_control_ConfigurationServiceControlSync(bindingUri(), kQos, {},
                                                                                        transport));
    benchmark::DoNotOptimize(client->getMetadataClass("Sensor"));
    CpuMeter cpu(g_binding);
    for (auto _ : state) benchmark::DoNotOptimize(client->getMetadataClass("Sensor"));
    cpu.report(state, static_cast<double>(state.iterations()));
}
void B2_Async(benchmark::State& state) {
    auto transport = benchTransport();
    std::unique_ptr<control::ConfigurationServiceControlAsync> client(
        generated_wob_Client_qor_config_service_control_ConfigurationServiceControlAsync(bindingUri(), kQos, {},
                                                                                         transport));
    client->getMetadataClass("Sensor").get();
    std::vector<::qor::tov::future<std::shared_ptr<control::MetadataClass>>> calls(kInFlight);
    CpuMeter cpu(g_binding);
    for (auto _ : state) {
        for (auto& call : calls) call = client->getMetadataClass("Sensor");
        for (auto& call : calls) benchmark::DoNotOptimize(call.get());
    }
    state.SetItemsProcessed(state.iterations() * kInFlight);
    cpu.report(state, static_cast<double>(state.iterations() * kInFlight));
}

// ---- (e) gRPC: the same messages over a gRPC unary call --------------------------------------------
#ifdef RR_BENCH_GRPC
struct GrpcClient {
    std::shared_ptr<grpc::Channel> channel =
        grpc::CreateChannel("127.0.0.1:" + std::to_string(g_grpc.port), grpc::InsecureChannelCredentials());
    std::unique_ptr<bench::rr::RrBench::Stub> stub = bench::rr::RrBench::NewStub(channel);
    wire::ConfigurationServiceControl_Request request;
    GrpcClient() { request.ParseFromString(requestBytes()); }
    void call() {
        grpc::ClientContext context;
        wire::ConfigurationServiceControl_Reply reply;
        const grpc::Status status = stub->Call(&context, request, &reply);
        if (!status.ok()) throw std::runtime_error("gRPC call failed: " + status.error_message());
        benchmark::DoNotOptimize(reply);
    }
};

void B1_Grpc(benchmark::State& state) {
    GrpcClient client;
    client.call();
    CpuMeter cpu(g_grpc);
    for (auto _ : state) client.call();
    cpu.report(state, static_cast<double>(state.iterations()));
}

void B2_GrpcAsync(benchmark::State& state) {
    GrpcClient client;
    client.call();
    grpc::CompletionQueue queue;
    std::array<std::unique_ptr<grpc::ClientContext>, kInFlight> contexts;
    std::array<wire::ConfigurationServiceControl_Reply, kInFlight> replies;
    std::array<grpc::Status, kInFlight> statuses;
    std::array<std::unique_ptr<grpc::ClientAsyncResponseReader<wire::ConfigurationServiceControl_Reply>>, kInFlight>
        calls;
    CpuMeter cpu(g_grpc);
    for (auto _ : state) {
        for (int i = 0; i < kInFlight; ++i) {
            contexts[i] = std::make_unique<grpc::ClientContext>();
            calls[i] = client.stub->AsyncCall(contexts[i].get(), client.request, &queue);
            calls[i]->Finish(&replies[i], &statuses[i], reinterpret_cast<void*>(static_cast<intptr_t>(i)));
        }
        for (int i = 0; i < kInFlight; ++i) {
            void* tag = nullptr;
            bool ok = false;
            if (!queue.Next(&tag, &ok) || !ok) throw std::runtime_error("gRPC completion queue failed");
        }
    }
    state.SetItemsProcessed(state.iterations() * kInFlight);
    cpu.report(state, static_cast<double>(state.iterations() * kInFlight));
    queue.Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (queue.Next(&tag, &ok)) {
    }
}
#endif

// ---- the machine's price of a thread wake-up ------------------------------------------------------
// One iteration = two hand-offs (there and back) between two threads of this process.
void B0_Handoff(benchmark::State& state) {
    std::mutex mutex;
    std::condition_variable condition;
    int turn = 0;  // 0: main's, 1: the peer's, 2: stop
    std::thread peer([&] {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            condition.wait(lock, [&] { return turn != 0; });
            if (turn == 2) return;
            turn = 0;
            condition.notify_all();
        }
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        for (auto _ : state) {
            turn = 1;
            condition.notify_all();
            condition.wait(lock, [&] { return turn == 0; });
        }
        turn = 2;
        condition.notify_all();
    }
    peer.join();
}

BENCHMARK(B0_Handoff)->UseRealTime();
BENCHMARK(B1_Bare)->UseRealTime();
BENCHMARK(B1_BareToWobServer)->UseRealTime();
BENCHMARK(B1_BareToBinding)->UseRealTime();
BENCHMARK(B1_TovEchoSpin)->UseRealTime();
BENCHMARK(B1_TovEcho)->UseRealTime();
BENCHMARK(B1_TovBinding)->UseRealTime();
BENCHMARK(B1_Async)->UseRealTime();
BENCHMARK(B1_Sync)->UseRealTime();
BENCHMARK(B2_Bare)->UseRealTime();
BENCHMARK(B2_BareToWobServer)->UseRealTime();
BENCHMARK(B2_BareToBinding)->UseRealTime();
BENCHMARK(B2_TovEcho)->UseRealTime();
BENCHMARK(B2_TovBinding)->UseRealTime();
BENCHMARK(B2_Async)->UseRealTime();
#ifdef RR_BENCH_GRPC
BENCHMARK(B1_Grpc)->UseRealTime();
BENCHMARK(B2_GrpcAsync)->UseRealTime();
#endif

using RatioReporter = benchsupport::FigureReporter;

void printTable(std::map<std::string, RatioReporter::Figure>& t) {
    // The gRPC figure that each binding row is also compared with (B1: its synchronous
    // call, lower is better; B2: its asynchronous rate, higher is better).
    auto vsGrpc = [&](const std::string& name, bool rate) {
        const std::string grpc = rate ? "B2_GrpcAsync" : "B1_Grpc";
        if (!t.count(grpc) || name.find("Grpc") != std::string::npos ||
            (name.find("Async") == std::string::npos && name.find("Sync") == std::string::npos && name != "B1_Bare" &&
             name != "B2_Bare"))
            return;
        const double g = t[grpc].seconds;
        std::cout << std::setw(10) << std::setprecision(2) << (rate ? g / t[name].seconds : t[name].seconds / g)
                  << (rate ? " " : "x");
    };
    const bool counted = benchsupport::allocCountEnabled();
    const char* allocColumns = counted ? "  cli_allocs srv_allocs cli_xfrees srv_xfrees" : "";
    auto row = [&](const std::string& name, const std::string& base, const std::string& previous, double perCall,
                   bool rate) {
        if (!t.count(name)) return;
        const double us = t[name].seconds * 1e6 / perCall;
        std::cout << std::left << std::setw(20) << name << std::right << std::fixed << std::setprecision(1)
                  << std::setw(10) << us;
        if (rate)
            std::cout << std::setw(11) << std::setprecision(1) << 1e3 / us << "k/s";
        else
            std::cout << std::setw(14) << "";
        if (t.count(base)) {
            const double b = t[base].seconds;
            std::cout << std::setw(9) << std::setprecision(2) << (rate ? b / t[name].seconds : t[name].seconds / b)
                      << (rate ? " " : "x");
        }
        if (!previous.empty() && t.count(previous))
            std::cout << std::setw(10) << std::setprecision(1) << std::showpos
                      << (t[name].seconds - t[previous].seconds) * 1e6 / perCall << std::noshowpos;
        else
            std::cout << std::setw(10) << "";
        const auto& f = t[name];
        std::cout << std::setw(9) << std::setprecision(1) << f.counter("cli_cpu_us") << std::setw(9)
                  << f.counter("srv_cpu_us") << std::setw(9) << std::setprecision(2) << f.counter("cli_csw")
                  << std::setw(9) << f.counter("srv_csw");
        if (counted) {
            std::cout << std::setprecision(1);
            for (double allocs : {f.counter("cli_allocs", -1), f.counter("srv_allocs", -1), f.counter("cli_xfrees", -1),
                                  f.counter("srv_xfrees", -1)}) {
                if (allocs >= 0)
                    std::cout << std::setw(10) << allocs;
                else
                    std::cout << std::setw(10) << "-";
            }
        }
        vsGrpc(name, rate);
        std::cout << "\n";
    };
    std::cout << "\nB1 round trip (us per call; ratio = layer / bare; delta = vs the layer above it)\n"
              << "layer                 us/call                 ratio     delta  cli_cpu  srv_cpu  cli_csw  srv_csw"
              << allocColumns << "  vs gRPC\n";
    row("B1_Bare", "B1_Bare", "", 1, false);
    row("B1_BareToWobServer", "B1_Bare", "B1_Bare", 1, false);
    row("B1_BareToBinding", "B1_Bare", "B1_BareToWobServer", 1, false);
    row("B1_TovEchoSpin", "B1_Bare", "B1_BareToWobServer", 1, false);
    row("B1_TovEcho", "B1_Bare", "B1_TovEchoSpin", 1, false);
    row("B1_TovBinding", "B1_Bare", "B1_TovEcho", 1, false);
    row("B1_Async", "B1_Bare", "B1_TovBinding", 1, false);
    row("B1_Sync", "B1_Bare", "B1_Async", 1, false);
    row("B1_Grpc", "B1_Bare", "", 1, false);
    std::cout << "\nB2 64 in flight (us per call, rate; ratio = layer rate / bare rate; delta = vs the layer above)\n"
              << "layer                 us/call       rate      ratio     delta  cli_cpu  srv_cpu  cli_csw  srv_csw"
              << allocColumns << "  vs gRPC\n";
    row("B2_Bare", "B2_Bare", "", kInFlight, true);
    row("B2_BareToWobServer", "B2_Bare", "B2_Bare", kInFlight, true);
    row("B2_BareToBinding", "B2_Bare", "B2_BareToWobServer", kInFlight, true);
    row("B2_TovEcho", "B2_Bare", "B2_BareToWobServer", kInFlight, true);
    row("B2_TovBinding", "B2_Bare", "B2_TovEcho", kInFlight, true);
    row("B2_Async", "B2_Bare", "B2_TovBinding", kInFlight, true);
    row("B2_GrpcAsync", "B2_Bare", "", kInFlight, true);
    if (t.count("B0_Handoff"))
        std::cout << "\none thread hand-off (condition variable, in process): " << std::setprecision(1)
                  << t["B0_Handoff"].seconds * 1e6 / 2 << " us\n";
}

}  // namespace

int main(int argc, char** argv) {
    benchsupport::allocCountInit();
    spawn(g_binding, runBindingServer);
    spawn(g_bare, runBareServer);
    spawn(g_echo, runEchoServer);
#ifdef RR_BENCH_GRPC
    spawn(g_grpc, runGrpcServer);
#endif
    log4cplus::Initializer initializer;
    log4cplus::BasicConfigurator::doConfigure();
    log4cplus::Logger::getRoot().setLogLevel(log4cplus::FATAL_LOG_LEVEL);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const std::string clientCpus = cpusOf(0), serverCpus = cpusOf(g_binding.pid);
    for (const Server* server : {&g_binding, &g_bare, &g_echo, &g_grpc})
        if (server->pid > 0) kill(server->pid, SIGKILL);
    for (const Server* server : {&g_binding, &g_bare, &g_echo, &g_grpc})
        if (server->pid > 0) waitpid(server->pid, nullptr, 0);
    auto& t = reporter.figures;
    std::cout << "client process CPUs: " << clientCpus << "; server processes CPUs: " << serverCpus << "\n";
    printTable(t);
    if (t.count("B1_Bare") && t.count("B1_Sync"))
        std::cout << "\nB1 round trip: sync binding / bare = " << std::setprecision(2)
                  << t["B1_Sync"].seconds / t["B1_Bare"].seconds << "x (aim <= 1.5x)\n";
    if (t.count("B2_Bare") && t.count("B2_Async"))
        std::cout << "B2 throughput: async binding rate / bare rate = " << std::setprecision(2)
                  << t["B2_Bare"].seconds / t["B2_Async"].seconds << " (aim >= 0.6)\n";
    if (t.count("B1_Grpc") && t.count("B1_Sync"))
        std::cout << "B1 round trip: sync binding / gRPC sync = " << std::setprecision(2)
                  << t["B1_Sync"].seconds / t["B1_Grpc"].seconds
                  << "x; bare / gRPC sync = " << t["B1_Bare"].seconds / t["B1_Grpc"].seconds << "x\n";
    if (t.count("B2_GrpcAsync") && t.count("B2_Async"))
        std::cout << "B2 throughput: async binding rate / gRPC async rate = " << std::setprecision(2)
                  << t["B2_GrpcAsync"].seconds / t["B2_Async"].seconds << " (aim >= 3)\n";
    return 0;
}
