#include "support/server_standin_process.hpp"

#include <map>
#include <string_view>

namespace orvik::testing {

namespace {

constexpr std::string_view kServing = "serving on http://127.0.0.1:";

}  // namespace

ServerStandInProcess::ServerStandInProcess(const std::string& program,
                                           const std::vector<std::string>& args,
                                           std::chrono::milliseconds deadline)
    : process_(program, args, std::map<std::string, std::string>{}) {
    if (!process_.wait_for_output(std::string(kServing), deadline)) {
        return;
    }
    // The stand-in writes the line in one piece.
    const std::string& text = process_.stderr_text();
    const auto begin = text.find(kServing) + kServing.size();
    const auto end = text.find('\n', begin);
    if (end != std::string::npos) {
        port_ = std::stoi(text.substr(begin, end - begin));
    }
}

std::string ServerStandInProcess::base_url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

}  // namespace orvik::testing
