#pragma once

// The D-Bus form of the records that cross the bus (the package records and the argument of
// UpdateWireguard): each one structure, fields in declaration order. The daemon writes the
// package records; the desktop application reads them, checking the body's signature
// first: a body of any other shape is an error, never a partial value.

#include <sdbus-c++/Message.h>

#include <cstddef>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/orvik_configuration.hpp"
#include "core/pacman_records.hpp"

namespace orvik::dbus {

inline constexpr std::string_view kUpdatablePackageSignature = "(sss)";
inline constexpr std::string_view kUpdateProgressSignature = "(sitt)";
inline constexpr std::string_view kDownloadProgressSignature = "(sxx)";
inline constexpr std::string_view kLogMessageSignature = "(ss)";
inline constexpr std::string_view kUpdatablePackagesSignature = "a(sss)";

void write(sdbus::Message& message, const UpdatablePackage& record);
void write(sdbus::Message& message, const std::vector<UpdatablePackage>& records);
void write(sdbus::Message& message, const UpdateProgress& record);
void write(sdbus::Message& message, const DownloadProgress& record);
void write(sdbus::Message& message, const LogMessage& record);
// The argument of UpdateWireguard: one "(ss)" structure, host, then token.
void write(sdbus::Message& message, const OrvikConfiguration& config);
// The most bytes the daemon takes in each of the argument's two texts: far more than any base
// URL or token, and little enough that the calls waiting for their authorization hold little of
// the daemon's memory. A longer one is refused with InvalidArgs.
inline constexpr std::size_t kMaxOrvikConfigurationText = 4096;

// The reply body of GetAvailableUpdates ("a(sss)"), element by element in order.
Result<std::vector<UpdatablePackage>> read_updatable_packages(sdbus::Message& message);
// One element of that reply, the message positioned at it.
Result<UpdatablePackage> read_updatable_package(sdbus::Message& message);
// The body of an Update signal ("(sitt)").
Result<UpdateProgress> read_update_progress(sdbus::Message& message);
// The body of a Download signal ("(sxx)").
Result<DownloadProgress> read_download_progress(sdbus::Message& message);

}  // namespace orvik::dbus
