#pragma once

// orvik-server-standin run by a test on a free port of 127.0.0.1.

#include <chrono>
#include <string>
#include <vector>

#include "support/child_process.hpp"

namespace orvik::testing {

class ServerStandInProcess {
public:
    // Starts the stand-in at `program` with `args` and waits up to `deadline` for the line in
    // which it names its port.
    ServerStandInProcess(const std::string& program, const std::vector<std::string>& args,
                         std::chrono::milliseconds deadline);

    // The port it listens on; 0 when it named none in time.
    [[nodiscard]] int port() const { return port_; }
    // "http://127.0.0.1:<port>"
    [[nodiscard]] std::string base_url() const;
    [[nodiscard]] const std::string& stderr_text() const { return process_.stderr_text(); }

private:
    ChildProcess process_;
    int port_ = 0;
};

}  // namespace orvik::testing
