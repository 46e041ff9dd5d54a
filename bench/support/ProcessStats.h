#pragma once
// What a benchmark reads of a whole process, every thread included: its CPU time, its
// context switches and its CPU affinity; and CPU lists as taskset writes them.
#include <dirent.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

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

// Context switches of every thread of a process (0: this one): each sleep on a futex or
// in poll is one, and so is each preemption.
inline double contextSwitches(pid_t pid) {
    const std::string dir = "/proc/" + (pid ? std::to_string(pid) : std::string("self")) + "/task";
    double total = 0;
    if (DIR* tasks = opendir(dir.c_str())) {
        while (dirent* task = readdir(tasks)) {
            if (task->d_name[0] == '.') continue;
            std::ifstream status(dir + "/" + task->d_name + "/status");
            std::string line;
            while (std::getline(status, line))
                if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                    total += std::atof(line.substr(line.find(':') + 1).c_str());
        }
        closedir(tasks);
    }
    return total;
}

// The 1-minute load average, as /proc/loadavg tells it.
inline double loadAverage() {
    std::ifstream in("/proc/loadavg");
    double load = 0;
    in >> load;
    return load;
}

}  // namespace benchsupport
