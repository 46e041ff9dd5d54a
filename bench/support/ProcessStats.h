#pragma once
// What a benchmark reads of a whole process, every thread included: its CPU time, its
// context switches and its CPU affinity; and CPU lists as taskset writes them.
#include <sched.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace benchsupport {

// "0-3,8" into a CPU set; false when it names no CPU.
inline bool parseCpus(const char* text, cpu_set_t& set) {
    CPU_ZERO(&set);
    std::stringstream in(text);
    std::string part;
    int count = 0;
    while (std::getline(in, part, ',')) {
        if (part.empty()) continue;
        const auto dash = part.find('-');
        const int lo = std::atoi(part.substr(0, dash).c_str());
        const int hi = dash == std::string::npos ? lo : std::atoi(part.substr(dash + 1).c_str());
        for (int c = lo; c <= hi && c < CPU_SETSIZE; ++c, ++count) CPU_SET(c, &set);
    }
    return count > 0;
}

// The CPUs a process may run on, and whether that is a pinning.
inline std::string cpusOf(pid_t pid) {
    cpu_set_t set;
    if (sched_getaffinity(pid, sizeof set, &set) != 0) return "?";
    const int online = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    if (CPU_COUNT(&set) >= online) return "all " + std::to_string(online) + " (not pinned)";
    std::string out;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (!CPU_ISSET(c, &set)) continue;
        int e = c;
        while (e + 1 < CPU_SETSIZE && CPU_ISSET(e + 1, &set)) ++e;
        if (!out.empty()) out += ",";
        out += e == c ? std::to_string(c) : std::to_string(c) + "-" + std::to_string(e);
        c = e;
    }
    return out + " (pinned)";
}

// CPU seconds of a whole process (0: this one).
inline double cpuSeconds(pid_t pid) {
    clockid_t clock = CLOCK_PROCESS_CPUTIME_ID;
    if (pid != 0 && clock_getcpuclockid(pid, &clock) != 0) return 0;
    timespec ts{};
    if (clock_gettime(clock, &ts) != 0) return 0;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Context switches of this whole process (both kinds: each sleep on a futex or in poll is
// one, and so is each preemption), its ended threads included: getrusage keeps their
// counts, where /proc shows only the threads still alive, so that a process whose threads
// end between two readings would show fewer switches at the second.
inline double contextSwitches() {
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
    return static_cast<double>(usage.ru_nvcsw + usage.ru_nivcsw);
}

// The same count of a process the benchmark forks, which only that process can read: it
// answers over a pair of pipes on a thread of its own (two switches of its own per
// question, none between questions). Made before the fork; the forked process calls
// answer(), the benchmark's process parentSide() and then asks.
class ForkedUsage {
public:
    ForkedUsage() {
        if (::pipe(questions) != 0 || ::pipe(answers) != 0) throw std::runtime_error("pipe failed");
    }
    ForkedUsage(const ForkedUsage&) = delete;
    ForkedUsage& operator=(const ForkedUsage&) = delete;

    // In the forked process: answers for as long as the process lives.
    void answer() {
        ::close(questions[1]);
        ::close(answers[0]);
        std::thread([question = questions[0], answer = answers[1]] {
            char ask;
            while (::read(question, &ask, 1) == 1) {
                const double count = benchsupport::contextSwitches();
                if (::write(answer, &count, sizeof count) != static_cast<ssize_t>(sizeof count)) return;
            }
        }).detach();
    }
    // In the benchmark's process, after the fork: a process that ended answers 0.
    void parentSide() {
        ::close(questions[0]);
        ::close(answers[1]);
    }
    double contextSwitches() const {
        const char ask = 1;
        double count = 0;
        if (::write(questions[1], &ask, 1) != 1 || ::read(answers[0], &count, sizeof count) != sizeof count) return 0;
        return count;
    }

private:
    int questions[2] = {-1, -1};
    int answers[2] = {-1, -1};
};

// The 1-minute load average, as /proc/loadavg tells it.
inline double loadAverage() {
    std::ifstream in("/proc/loadavg");
    double load = 0;
    in >> load;
    return load;
}

}  // namespace benchsupport
