#pragma once

// Members of the stand-ins' objects, declared by their D-Bus signatures. A method's callback gets
// the call message itself, so it can read the arguments as it likes and answer at once, later,
// from another thread, or not at all.

#include <sdbus-c++/sdbus-c++.h>

#include <string>
#include <utility>
#include <vector>

namespace orvik::testing {

inline sdbus::MethodVTableItem method_item(std::string name, std::string input_signature,
                                           std::string output_signature,
                                           sdbus::method_callback callback,
                                           std::vector<std::string> input_names = {},
                                           std::vector<std::string> output_names = {}) {
    return sdbus::MethodVTableItem{
        .name = sdbus::MethodName{std::move(name)},
        .inputSignature = sdbus::Signature{std::move(input_signature)},
        .inputParamNames = std::move(input_names),
        .outputSignature = sdbus::Signature{std::move(output_signature)},
        .outputParamNames = std::move(output_names),
        .callbackHandler = std::move(callback),
        .flags = {},
    };
}

inline sdbus::SignalVTableItem signal_item(std::string name, std::string signature,
                                           std::vector<std::string> names = {}) {
    return sdbus::SignalVTableItem{
        .name = sdbus::SignalName{std::move(name)},
        .signature = sdbus::Signature{std::move(signature)},
        .paramNames = std::move(names),
        .flags = {},
    };
}

}  // namespace orvik::testing
