// libFuzzer target: every body reader of the server's answers and of the login callback, fed the
// same bytes. A reader must return a value or an error for any input; a crash, a sanitizer report
// or a stack overflow is a bug.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    (void)orvik::api::read_one_time_passwords(body);
    (void)orvik::api::read_owners(body);
    (void)orvik::api::read_devices(body);
    (void)orvik::api::read_eol_devices(body);
    (void)orvik::api::read_orvik_configuration(body);
    return 0;
}
