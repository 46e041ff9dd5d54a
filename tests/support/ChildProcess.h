#pragma once
// A helper process of a test: started with posix_spawn, its standard output read line
// by line, its standard input closed (and the process killed) when the object goes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace qor::tov::test {

class ChildProcess {
public:
    ChildProcess(const std::string& program, const std::vector<std::string>& args) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        std::vector<std::string> all{program};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        int rc = posix_spawn(&m_pid, program.c_str(), &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        m_in = in[1];
        m_out = out[0];
        if (rc != 0) throw std::runtime_error("posix_spawn failed");
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() {
        // Closing its standard input asks the child to end; it is killed in any case.
        if (m_in >= 0) ::close(m_in);
        kill(SIGKILL);
        if (m_out >= 0) ::close(m_out);
    }
    // The next line, waiting at most `timeout`.
    bool readLine(std::string& line, std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            auto nl = m_buf.find('\n');
            if (nl != std::string::npos) {
                line = m_buf.substr(0, nl);
                m_buf.erase(0, nl + 1);
                return true;
            }
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                    .count();
            if (left <= 0) return false;
            pollfd p{m_out, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char buf[4096];
            ssize_t n = ::read(m_out, buf, sizeof buf);
            if (n <= 0) return false;
            m_buf.append(buf, static_cast<std::size_t>(n));
        }
    }
    // Skips lines until one starts with `prefix`; returns the rest of it.
    bool waitFor(const std::string& prefix, std::string* rest, std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        std::string line;
        while (std::chrono::steady_clock::now() < deadline) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (!readLine(line, left)) return false;
            if (line.rfind(prefix, 0) == 0) {
                if (rest) *rest = line.substr(prefix.size());
                return true;
            }
        }
        return false;
    }
    // Writes `line` and a newline to the child's standard input; false when it is gone.
    bool writeLine(const std::string& line) {
        const std::string out = line + "\n";
        for (std::size_t done = 0; done < out.size();) {
            const ssize_t n = ::write(m_in, out.data() + done, out.size() - done);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    pid_t pid() const { return m_pid; }
    // Closes the child's standard input: a child that runs until it closes then ends.
    void closeInput() {
        if (m_in >= 0) ::close(m_in);
        m_in = -1;
    }
    void signal(int sig) { ::kill(m_pid, sig); }
    void kill(int sig) {
        if (m_pid > 0) {
            ::kill(m_pid, sig);
            ::waitpid(m_pid, &m_status, 0);
            m_pid = -1;
        }
    }
    // True while the process runs; once it has ended, `status()` tells how.
    bool running() {
        if (m_pid > 0 && ::waitpid(m_pid, &m_status, WNOHANG) == m_pid) m_pid = -1;
        return m_pid > 0;
    }
    // "running", or how the process ended, as waitpid tells it.
    std::string status() {
        if (running()) return "running";
        if (WIFSIGNALED(m_status)) return "killed by signal " + std::to_string(WTERMSIG(m_status));
        return "exited with status " + std::to_string(WEXITSTATUS(m_status));
    }

private:
    pid_t m_pid = -1;
    int m_status = 0;
    int m_in = -1, m_out = -1;
    std::string m_buf;
};

}  // namespace qor::tov::test
