// The subscribing process of the publisher tests: a raw SUB connected to the endpoint
// given and subscribed to everything. For each message it prints "MSG" and the frames in
// hexadecimal ("-" for an empty frame), one line per message, until its standard input
// closes.
//   ps_sub_peer <tcp endpoint>
#include <unistd.h>

#include <string>
#include <zmq.hpp>

namespace {
void say(const std::string& line) {
    std::string out = line + "\n";
    for (std::size_t done = 0; done < out.size();) {
        ssize_t n = ::write(1, out.data() + done, out.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

std::string hex(const zmq::message_t& frame) {
    if (frame.size() == 0) return "-";
    static const char digits[] = "0123456789abcdef";
    std::string text;
    const auto* bytes = static_cast<const unsigned char*>(frame.data());
    for (std::size_t i = 0; i < frame.size(); ++i) {
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 0xf]);
    }
    return text;
}
}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    zmq::context_t ctx;
    zmq::socket_t sub(ctx, zmq::socket_type::sub);
    sub.set(zmq::sockopt::linger, 0);
    sub.set(zmq::sockopt::subscribe, "");
    sub.connect(argv[1]);
    zmq::pollitem_t items[] = {{sub.handle(), 0, ZMQ_POLLIN, 0}, {nullptr, 0, ZMQ_POLLIN, 0}};
    for (;;) {
        zmq::poll(items, 2, std::chrono::milliseconds(-1));
        if (items[1].revents & ZMQ_POLLIN) {
            char buf[64];
            if (::read(0, buf, sizeof buf) <= 0) return 0;
        }
        if (!(items[0].revents & ZMQ_POLLIN)) continue;
        std::string line = "MSG";
        zmq::message_t frame;
        do {
            if (!sub.recv(frame, zmq::recv_flags::dontwait)) break;
            line += " " + hex(frame);
        } while (frame.more());
        say(line);
    }
}
