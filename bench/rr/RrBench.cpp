// Request/reply benchmarks: the configuration-control binding against a bare
// DEALER/ROUTER exchange of the same request and reply bytes, client and server in
// separate processes over TCP loopback. Threads are not pinned.
//   B1: synchronous round trip of getMetadataClass (a class with four attributes)
//   B2: asynchronous throughput with 64 calls in flight
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <map>
#include <thread>

#include <benchmark/benchmark.h>
#include <log4cplus/configurator.h>
#include <log4cplus/initializer.h>
#include <zmq.hpp>
#include <zmq_addon.hpp>

#include "icdTypes/ConfigurationControl/wob/ConfigurationControlWobImpl.h"
#include "qor/tov/rr/qos/QoS.h"
#include "qor/tov/util/TovUtil.h"
#include "qor/tov/wob/UriHelper.h"
#include "qor/tov/wob/detail/Frames.h"
#include "qor/tov/wob/detail/WobTov.h"
#include "qor/tov/wob/detail/rr/WobServer.h"

extern "C" ::qor::config::service::control::ConfigurationServiceControlSync*
generated_wob_Client_qor_config_service_control_ConfigurationServiceControlSync(
    const std::string&, const std::vector<std::shared_ptr<::qor::tov::rr::qos::QoS>>&, const ::qor::tov::Tov::Properties&,
    const std::shared_ptr<::qor::tov::wob::detail::WobTov>&);
extern "C" ::qor::config::service::control::ConfigurationServiceControlAsync*
generated_wob_Client_qor_config_service_control_ConfigurationServiceControlAsync(
    const std::string&, const std::vector<std::shared_ptr<::qor::tov::rr::qos::QoS>>&, const ::qor::tov::Tov::Properties&,
    const std::shared_ptr<::qor::tov::wob::detail::WobTov>&);

namespace {

namespace control = ::qor::config::service::control;
namespace wire = ::generated::wob::qor::config::service::control;
namespace cc = control::cc;
constexpr int kInFlight = 64;
const uint16_t kBindingPort = 47411, kBarePort = 47412;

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
    return ::qor::tov::wob::detail::createFrame0(
        ::qor::tov::util::topicNameHash(::qor::tov::wob::UriHelper::serviceTopicName("bench")));
}

[[noreturn]] void runBindingServer() {
    auto tov = std::make_shared<::qor::tov::Tov>("bench");
    ::qor::tov::wob::detail::rr::WobServer server("tcp://127.0.0.1:" + std::to_string(kBindingPort));
    generated_wob_Server_registerService_qor_config_service_control_ConfigurationServiceControl(
        server, std::make_shared<BenchService>(), "bench", "", tov);
    for (;;) pause();
}

// The floor: a ROUTER that answers each request with the same reply bytes.
[[noreturn]] void runBareServer() {
    zmq::context_t context(1);
    zmq::socket_t router(context, zmq::socket_type::router);
    router.bind("tcp://127.0.0.1:" + std::to_string(kBarePort));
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

pid_t spawn(void (*server)()) {
    pid_t pid = fork();
    if (pid == 0) {
        log4cplus::Initializer initializer;
        server();
    }
    return pid;
}

// ---- bare exchange ------------------------------------------------------------------------------
struct Bare {
    zmq::context_t context{1};
    zmq::socket_t dealer{context, zmq::socket_type::dealer};
    std::string topic = frame0(), request = requestBytes();
    uint32_t seq = 0;
    Bare() { dealer.connect("tcp://127.0.0.1:" + std::to_string(kBarePort)); }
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

void B1_Bare(benchmark::State& state) {
    Bare bare;
    bare.send();
    bare.receive();
    for (auto _ : state) {
        bare.send();
        bare.receive();
    }
}
void B2_Bare(benchmark::State& state) {
    Bare bare;
    for (auto _ : state) {
        for (int i = 0; i < kInFlight; ++i) bare.send();
        for (int i = 0; i < kInFlight; ++i) bare.receive();
    }
    state.SetItemsProcessed(state.iterations() * kInFlight);
}

// ---- the binding ----------------------------------------------------------------------------------
const std::vector<std::shared_ptr<::qor::tov::rr::qos::QoS>> kQos{
    std::make_shared<::qor::tov::rr::qos::ReplyTime>(std::chrono::milliseconds(5000))};
const std::string kUri = "wob://127.0.0.1:" + std::to_string(kBindingPort) + "/bench";

void B1_Binding(benchmark::State& state) {
    auto transport = std::make_shared<::qor::tov::wob::detail::WobTov>();
    std::unique_ptr<control::ConfigurationServiceControlSync> client(
        generated_wob_Client_qor_config_service_control_ConfigurationServiceControlSync(kUri, kQos, {}, transport));
    benchmark::DoNotOptimize(client->getMetadataClass("Sensor"));
    for (auto _ : state) benchmark::DoNotOptimize(client->getMetadataClass("Sensor"));
}
void B2_Binding(benchmark::State& state) {
    auto transport = std::make_shared<::qor::tov::wob::detail::WobTov>();
    std::unique_ptr<control::ConfigurationServiceControlAsync> client(
        generated_wob_Client_qor_config_service_control_ConfigurationServiceControlAsync(kUri, kQos, {}, transport));
    client->getMetadataClass("Sensor").get();
    std::vector<::qor::tov::future<std::shared_ptr<control::MetadataClass>>> calls(kInFlight);
    for (auto _ : state) {
        for (auto& call : calls) call = client->getMetadataClass("Sensor");
        for (auto& call : calls) benchmark::DoNotOptimize(call.get());
    }
    state.SetItemsProcessed(state.iterations() * kInFlight);
}

BENCHMARK(B1_Bare)->UseRealTime();
BENCHMARK(B1_Binding)->UseRealTime();
BENCHMARK(B2_Bare)->UseRealTime();
BENCHMARK(B2_Binding)->UseRealTime();

// Keeps each run's time per iteration to print the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs)
            if (run.iterations > 0) times[run.run_name.function_name] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
    pid_t binding = spawn(runBindingServer);
    pid_t bare = spawn(runBareServer);
    log4cplus::Initializer initializer;
    log4cplus::BasicConfigurator::doConfigure();
    log4cplus::Logger::getRoot().setLogLevel(log4cplus::FATAL_LOG_LEVEL);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    kill(binding, SIGKILL);
    kill(bare, SIGKILL);
    waitpid(binding, nullptr, 0);
    waitpid(bare, nullptr, 0);
    auto& t = reporter.times;
    std::cout << "threads pinned: no\n";
    if (t.count("B1_Bare") && t.count("B1_Binding"))
        std::cout << "B1 round trip: binding " << t["B1_Binding"] << " / bare " << t["B1_Bare"]
                  << " (same unit) = " << t["B1_Binding"] / t["B1_Bare"] << "x (aim <= 1.5x)\n";
    if (t.count("B2_Bare") && t.count("B2_Binding"))
        std::cout << "B2 throughput: binding rate / bare rate = " << t["B2_Bare"] / t["B2_Binding"]
                  << " (aim >= 0.5)\n";
    return 0;
}
