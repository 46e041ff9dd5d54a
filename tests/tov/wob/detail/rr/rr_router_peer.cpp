// The other process of the cross-process client test: a raw ROUTER that takes one
// request and either answers heartbeat = true or dies without answering.
// Usage: rr_router_peer <port> answer|die. Exit code 0 when the request had three frames.
#include <cstdlib>
#include <string>
#include <vector>

#include <zmq.hpp>
#include <zmq_addon.hpp>

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    zmq::context_t context;
    zmq::socket_t router(context, zmq::socket_type::router);
    router.set(zmq::sockopt::linger, 0);
    router.bind(std::string("tcp://127.0.0.1:") + argv[1]);
    router.set(zmq::sockopt::rcvtimeo, 10000);
    std::vector<zmq::message_t> frames;
    if (!zmq::recv_multipart(router, std::back_inserter(frames))) return 4;
    if (frames.size() != 4) return 3;  // routing id + topic frame, header, request
    if (std::string(argv[2]) == "die") std::_Exit(0);
    // Reply{header{code: COMPLETED}, data{heartbeat{retval: true}}}, encoded by hand so that
    // this process needs no schema.
    const std::string reply("\x0a\x02\x10\x00\x12\x04\x0a\x02\x08\x01", 10);
    std::vector<zmq::const_buffer> answer{zmq::buffer(frames[0].data(), frames[0].size()),
                                          zmq::buffer(frames[1].data(), frames[1].size()),
                                          zmq::buffer(frames[2].data(), frames[2].size()), zmq::buffer(reply)};
    router.set(zmq::sockopt::linger, 2000);  // let the answer leave before the process ends
    zmq::send_multipart(router, answer);
    return 0;
}
