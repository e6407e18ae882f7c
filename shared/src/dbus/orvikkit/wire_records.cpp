#include "dbus/orvikkit/wire_records.hpp"

#include <fmt/format.h>
#include <sdbus-c++/Error.h>
#include <sdbus-c++/Types.h>

#include "dbus/bus/connection.hpp"

namespace orvik::dbus {
namespace {

using PackageStruct = sdbus::Struct<std::string, std::string, std::string>;
using UpdateStruct = sdbus::Struct<std::string, std::int32_t, std::uint64_t, std::uint64_t>;
using DownloadStruct = sdbus::Struct<std::string, std::int64_t, std::int64_t>;
using LogStruct = sdbus::Struct<std::string, std::string>;

// The signature of the element the message is positioned at ("" at the end of the body).
std::string next_signature(const sdbus::Message& message) {
    const auto [type, contents_or_null] = message.peekType();
    if (type == '\0') {
        return {};
    }
    // Basic types have no contents.
    const std::string contents = contents_or_null != nullptr ? contents_or_null : "";
    switch (type) {
        case 'r':
            return "(" + contents + ")";
        case 'e':
            return "{" + contents + "}";
        case 'a':
            return "a" + contents;
        default:
            return std::string(1, type);
    }
}

Error signature_mismatch(std::string_view received, std::string_view expected) {
    return Error("dbus", fmt::format("org.freedesktop.DBus.Error.InvalidSignature: the body has "
                                     "the signature \"{}\" where \"{}\" was expected",
                                     received, expected));
}

// Checks that the body is exactly one value of `expected` and reads it with `read`. The first
// value's shape is checked before anything is read; a body that goes on after it is refused too.
template <class Value, class Read>
Result<Value> read_single(sdbus::Message& message, std::string_view expected, Read read) {
    try {
        const std::string first = next_signature(message);
        if (first != expected) {
            return fail(signature_mismatch(first, expected));
        }
        Value value = read(message);
        if (const std::string rest = next_signature(message); !rest.empty()) {
            return fail(signature_mismatch(std::string(expected) + rest + "...", expected));
        }
        return value;
    } catch (const sdbus::Error& e) {
        return fail(from_sdbus(e));
    }
}

UpdatablePackage read_package_struct(sdbus::Message& message) {
    PackageStruct s;
    message >> s;
    return {std::get<0>(s), std::get<1>(s), std::get<2>(s)};
}

}  // namespace

void write(sdbus::Message& message, const UpdatablePackage& record) {
    message << PackageStruct(record.name, record.new_version, record.description);
}

void write(sdbus::Message& message, const std::vector<UpdatablePackage>& records) {
    message.openContainer(std::string(kUpdatablePackageSignature).c_str());
    for (const auto& record : records) {
        write(message, record);
    }
    message.closeContainer();
}

void write(sdbus::Message& message, const UpdateProgress& record) {
    message << UpdateStruct(record.package, record.percent, record.howmany, record.current);
}

void write(sdbus::Message& message, const DownloadProgress& record) {
    message << DownloadStruct(record.filename, record.status, record.total);
}

void write(sdbus::Message& message, const LogMessage& record) {
    message << LogStruct(record.message, record.level);
}

void write(sdbus::Message& message, const OrvikConfiguration& config) {
    message << sdbus::Struct<std::string, std::string>(config.host, config.token);
}

Result<UpdatablePackage> read_updatable_package(sdbus::Message& message) {
    try {
        if (const auto next = next_signature(message); next != kUpdatablePackageSignature) {
            return fail(signature_mismatch(next, kUpdatablePackageSignature));
        }
        return read_package_struct(message);
    } catch (const sdbus::Error& e) {
        return fail(from_sdbus(e));
    }
}

Result<std::vector<UpdatablePackage>> read_updatable_packages(sdbus::Message& message) {
    return read_single<std::vector<UpdatablePackage>>(
        message, kUpdatablePackagesSignature, [](sdbus::Message& m) {
            std::vector<UpdatablePackage> packages;
            m.enterContainer(std::string(kUpdatablePackageSignature).c_str());
            for (;;) {
                if (next_signature(m).empty()) {
                    break;
                }
                packages.push_back(read_package_struct(m));
            }
            m.exitContainer();
            return packages;
        });
}

Result<UpdateProgress> read_update_progress(sdbus::Message& message) {
    return read_single<UpdateProgress>(message, kUpdateProgressSignature, [](sdbus::Message& m) {
        UpdateStruct s;
        m >> s;
        return UpdateProgress{std::get<0>(s), std::get<1>(s), std::get<2>(s), std::get<3>(s)};
    });
}

Result<DownloadProgress> read_download_progress(sdbus::Message& message) {
    return read_single<DownloadProgress>(
        message, kDownloadProgressSignature, [](sdbus::Message& m) {
            DownloadStruct s;
            m >> s;
            return DownloadProgress{std::get<0>(s), std::get<1>(s), std::get<2>(s)};
        });
}

}  // namespace orvik::dbus
