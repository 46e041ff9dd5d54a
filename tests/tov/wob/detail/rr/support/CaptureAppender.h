#pragma once
// Collects the lines of one logger for a test, from the level given on.
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include <log4cplus/appender.h>
#include <log4cplus/logger.h>
#include <log4cplus/spi/loggingevent.h>

namespace qor::tov::test {

class CaptureAppender : public log4cplus::Appender {
public:
    struct Line {
        log4cplus::LogLevel level;
        std::string text;
    };

    ~CaptureAppender() override { destructorImpl(); }
    void close() override {}

    std::vector<Line> lines() {
        std::lock_guard<std::mutex> lock(mutex);
        return captured;
    }
    // How many lines at `level` are exactly `text`.
    int count(log4cplus::LogLevel level, const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex);
        return static_cast<int>(std::count_if(captured.begin(), captured.end(), [&](const Line& line) {
            return line.level == level && line.text == text;
        }));
    }
    // The first line at `level` that starts with `prefix`, or "" when none.
    std::string find(log4cplus::LogLevel level, const std::string& prefix) {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& line : captured) {
            if (line.level == level && line.text.rfind(prefix, 0) == 0) return line.text;
        }
        return {};
    }
    void reset() {
        std::lock_guard<std::mutex> lock(mutex);
        captured.clear();
    }

protected:
    void append(const log4cplus::spi::InternalLoggingEvent& event) override {
        std::lock_guard<std::mutex> lock(mutex);
        captured.push_back({event.getLogLevel(), event.getMessage()});
    }

private:
    std::mutex mutex;
    std::vector<Line> captured;
};

// Attaches a capture appender to a logger for the life of the guard.
class CapturedLogger {
public:
    explicit CapturedLogger(const std::string& name, log4cplus::LogLevel level = log4cplus::TRACE_LOG_LEVEL)
        : logger(log4cplus::Logger::getInstance(name)), appender(new CaptureAppender()) {
        previousLevel = logger.getLogLevel();
        logger.setLogLevel(level);
        logger.setAdditivity(false);
        logger.addAppender(log4cplus::SharedAppenderPtr(appender.get()));
    }
    ~CapturedLogger() {
        logger.removeAppender(log4cplus::SharedAppenderPtr(appender.get()));
        logger.setLogLevel(previousLevel);
        logger.setAdditivity(true);
    }
    CaptureAppender& operator*() { return *appender; }
    CaptureAppender* operator->() { return appender.get(); }

private:
    log4cplus::Logger logger;
    log4cplus::helpers::SharedObjectPtr<CaptureAppender> appender;
    log4cplus::LogLevel previousLevel;
};

}  // namespace qor::tov::test
