#include "collector/detector.hpp"

#include <sched.h>
#include <sys/random.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/file.hpp"
#include "core/utf8.hpp"
#include "wireguard/update.hpp"

namespace orvik::collector {
namespace {

namespace fs = std::filesystem;

// The architecture this program was built for, named as uname names machines.
#if defined(__x86_64__)
constexpr std::string_view kBuildArchitecture = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kBuildArchitecture = "aarch64";
#elif defined(__i386__)
constexpr std::string_view kBuildArchitecture = "x86";
#elif defined(__riscv) && __riscv_xlen == 64
constexpr std::string_view kBuildArchitecture = "riscv64";
#elif defined(__arm__)
constexpr std::string_view kBuildArchitecture = "arm";
#else
constexpr std::string_view kBuildArchitecture = "x86_64";
#endif

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

// A whole file as UTF-8 text; a file that is not UTF-8 counts as unreadable.
Result<std::string> read_text(const fs::path& path) {
    auto content = read_file(path);
    if (content && !is_valid_utf8(*content)) {
        return fail("io", "stream did not contain valid UTF-8");
    }
    return content;
}

std::string trimmed_or_unknown(const fs::path& path) {
    auto content = read_text(path);
    return content ? std::string(trim_ascii(*content)) : std::string(kUnknown);
}

// The lines of `text`, without their "\n" or "\r\n".
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto newline = text.find('\n');
        std::string_view line = text.substr(0, newline);
        text = newline == std::string_view::npos ? std::string_view{} : text.substr(newline + 1);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string_view> split_whitespace(std::string_view text) {
    std::vector<std::string_view> words;
    constexpr std::string_view kBlanks = " \t\r\n\v\f";
    std::size_t pos = text.find_first_not_of(kBlanks);
    while (pos != std::string_view::npos) {
        const auto end = text.find_first_of(kBlanks, pos);
        words.push_back(text.substr(pos, end == std::string_view::npos ? end : end - pos));
        pos = end == std::string_view::npos ? end : text.find_first_not_of(kBlanks, end);
    }
    return words;
}

// An unsigned decimal number: an optional "+", then digits only, within 64 bits.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
    if (text.starts_with('+')) {
        text.remove_prefix(1);
    }
    if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// ---- processor and memory -------------------------------------------------------------------

struct Processor {
    std::vector<std::pair<std::string_view, std::string_view>> fields;

    [[nodiscard]] std::optional<std::string_view> field(std::string_view key) const {
        for (const auto& [name, value] : fields) {
            if (name == key) {
                return value;
            }
        }
        return std::nullopt;
    }
};

// The processors of /proc/cpuinfo: each block of "key : value" lines that has a "processor" key.
std::vector<Processor> parse_cpuinfo(std::string_view text) {
    std::vector<Processor> processors;
    Processor block;
    const auto finish = [&] {
        if (block.field("processor")) {
            processors.push_back(std::move(block));
        }
        block = {};
    };
    for (const auto line : split_lines(text)) {
        const auto colon = line.find(':');
        if (trim_ascii(line).empty()) {
            finish();
            continue;
        }
        if (colon == std::string_view::npos) {
            continue;
        }
        const auto key = trim_ascii(line.substr(0, colon));
        if (key == "processor" && block.field("processor")) {
            finish();  // a listing without blank lines between processors
        }
        block.fields.emplace_back(key, trim_ascii(line.substr(colon + 1)));
    }
    finish();
    return processors;
}

std::int32_t clamp_count(std::uint64_t count) {
    return static_cast<std::int32_t>(
        std::min<std::uint64_t>(count, std::numeric_limits<std::int32_t>::max()));
}

// Distinct (physical id, core id) pairs; else the first processor's "cpu cores"; else one core
// per listed processor.
std::int32_t physical_cores(const std::vector<Processor>& processors) {
    std::set<std::pair<std::string_view, std::string_view>> cores;
    for (const auto& processor : processors) {
        const auto package = processor.field("physical id");
        const auto core = processor.field("core id");
        if (package && core) {
            cores.emplace(*package, *core);
        }
    }
    if (!cores.empty()) {
        return clamp_count(cores.size());
    }
    if (const auto listed = processors.front().field("cpu cores")) {
        if (const auto count = parse_unsigned(*listed); count && *count > 0) {
            return clamp_count(*count);
        }
    }
    return clamp_count(processors.size());
}

// The processors this program may run on.
std::int32_t available_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
        return CPU_COUNT(&set);
    }
    return clamp_count(std::thread::hardware_concurrency());
}

// "cpu MHz : 3600.123" → 3600.
std::uint64_t frequency_mhz(const Processor& processor) {
    const auto text = processor.field("cpu MHz");
    if (!text) {
        return 0;
    }
    double mhz = 0.0;
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), mhz);
    if (ec != std::errc{} || !std::isfinite(mhz) || mhz < 0.0 ||
        mhz >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) {
        return 0;
    }
    return static_cast<std::uint64_t>(mhz);
}

std::string cpu_manufacturer(std::string_view vendor_id) {
    if (vendor_id == "AuthenticAMD") {
        return "AMD";
    }
    if (vendor_id == "GenuineIntel") {
        return "Intel";
    }
    return std::string(kUnknown);
}

// Without a listed processor the vendor is unknown, the brand name empty and the frequency and
// core count 0; the logical processors are still counted.
CpuInfo detect_cpu(const SystemPaths& paths) {
    CpuInfo cpu{std::string(kUnknown), "", 0.0, 0, available_processors()};
    const auto text = read_text(paths.proc / "cpuinfo");
    if (!text) {
        return cpu;
    }
    const auto processors = parse_cpuinfo(*text);
    if (processors.empty()) {
        return cpu;
    }
    const Processor& first = processors.front();
    cpu.manufacturer = cpu_manufacturer(first.field("vendor_id").value_or(""));
    cpu.model = std::string(first.field("model name").value_or(""));
    cpu.speed = static_cast<double>(frequency_mhz(first)) / 1000.0 / 1000.0;
    cpu.cores = physical_cores(processors);
    return cpu;
}

// MemTotal of /proc/meminfo in GiB, 0 when it cannot be read.
double detect_ram(const SystemPaths& paths) {
    const auto text = read_text(paths.proc / "meminfo");
    if (!text) {
        return 0.0;
    }
    for (const auto line : split_lines(*text)) {
        if (!line.starts_with("MemTotal:")) {
            continue;
        }
        const auto words = split_whitespace(line.substr(9));
        if (words.empty()) {
            return 0.0;
        }
        const auto kib = parse_unsigned(words[0]);
        return kib ? static_cast<double>(*kib) * 1024.0 / kGiB : 0.0;
    }
    return 0.0;
}

// ---- host, operating system, kernel ---------------------------------------------------------

std::optional<std::string> detect_hostname() {
    std::array<char, HOST_NAME_MAX + 1> name{};
    if (::gethostname(name.data(), name.size() - 1) != 0) {
        return std::nullopt;
    }
    return std::string(name.data());
}

// The value of the first line of `file` that begins with `prefix`, double quotes removed.
std::optional<std::string> release_value(const fs::path& file, std::string_view prefix) {
    const auto text = read_text(file);
    if (!text) {
        return std::nullopt;
    }
    for (const auto line : split_lines(*text)) {
        if (line.starts_with(prefix)) {
            std::string value(line.substr(prefix.size()));
            std::erase(value, '"');
            return value;
        }
    }
    return std::nullopt;
}

api::Os detect_os(const SystemPaths& paths) {
    const auto os_release = paths.etc / "os-release";
    const auto lsb_release = paths.etc / "lsb-release";
    api::Os os;
    auto name = release_value(os_release, "NAME=");
    if (!name) {
        name = release_value(lsb_release, "DISTRIB_ID=");
    }
    os.name = name ? std::move(*name) : std::string(kUnknown);
    os.version = release_value(os_release, "VERSION_ID=");
    if (!os.version) {
        os.version = release_value(lsb_release, "DISTRIB_RELEASE=");
    }
    return os;
}

Kernel detect_kernel() {
    struct utsname names {};
    if (::uname(&names) != 0) {
        return {std::string(kUnknown), std::string(kBuildArchitecture)};
    }
    return {names.release, names.machine};
}

// ---- firmware -------------------------------------------------------------------------------

std::string dmi_or_unknown(std::string_view field, const SystemPaths& paths) {
    auto value = read_dmi_field(field, paths);
    return value ? std::move(*value) : std::string(kUnknown);
}

// ---- disks ----------------------------------------------------------------------------------

// The controller of an NVMe namespace: "nvme" and the digits that follow ("nvme12n1" → "nvme12").
std::string_view nvme_controller(std::string_view name) {
    std::size_t end = 4;
    while (end < name.size() && name[end] >= '0' && name[end] <= '9') {
        ++end;
    }
    return name.substr(0, end);
}

double drive_size(const fs::path& size_file) {
    const auto text = read_text(size_file);
    if (!text) {
        return 0.0;
    }
    const auto sectors = parse_unsigned(trim_ascii(*text));
    return sectors ? static_cast<double>(*sectors) * 512.0 / kGiB : 0.0;
}

// Whole disks from /proc/diskstats in file order; nothing when the statistics cannot be read.
std::optional<std::vector<Drive>> detect_drives(const SystemPaths& paths) {
    const auto text = read_text(paths.proc / "diskstats");
    if (!text) {
        return std::nullopt;
    }
    const fs::path block = paths.sys / "class/block";
    std::vector<Drive> drives;
    for (const auto line : split_lines(*text)) {
        const auto words = split_whitespace(line);
        if (words.size() < 3) {
            continue;
        }
        const std::string_view name = words[2];
        if (name.starts_with("loop") || name.starts_with("ram") || name.starts_with("dm-")) {
            continue;
        }
        const fs::path base = block / name;
        // Partitions and purely virtual devices have no device entry.
        std::error_code error;
        if (!fs::exists(base / "device", error) || error) {
            continue;
        }
        Drive drive;
        drive.name = std::string(name);
        drive.model = trimmed_or_unknown(base / "device/model");
        drive.manufacturer = name.starts_with("nvme")
                                 ? trimmed_or_unknown(paths.sys / "class/nvme" /
                                                      nvme_controller(name) / "device/vendor")
                                 : trimmed_or_unknown(base / "device/vendor");
        drive.size = drive_size(base / "size");
        drives.push_back(std::move(drive));
    }
    return drives;
}

// ---- identity -------------------------------------------------------------------------------

std::string machine_id_or_random(const SystemPaths& paths) {
    // The daemon names the computer by the same id in its WireGuard request.
    wireguard::Paths files;
    files.dbus_machine_id = paths.dbus_machine_id;
    files.etc_machine_id = paths.etc_machine_id;
    auto id = wireguard::read_machine_id(files);
    return id ? std::move(*id) : random_uuid();
}

}  // namespace

Result<std::string> read_dmi_field(std::string_view field, const SystemPaths& paths) {
    auto content = read_text(paths.sys / "class/dmi/id" / field);
    if (!content) {
        return fail(std::move(content.error()));
    }
    return std::string(trim_ascii(*content));
}

std::string random_uuid() {
    std::array<unsigned char, 16> bytes{};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        filled += static_cast<std::size_t>(n);
    }
    if (filled < bytes.size()) {
        std::random_device device;
        for (auto& byte : bytes) {
            byte = static_cast<unsigned char>(device());
        }
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0fU) | 0x40U);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3fU) | 0x80U);  // RFC 4122 variant

    constexpr std::string_view kHex = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            text += '-';
        }
        text += kHex[bytes[i] >> 4U];
        text += kHex[bytes[i] & 0x0fU];
    }
    return text;
}

DeviceInfo detect_device(const SystemPaths& paths) {
    DeviceInfo info;
    info.id = machine_id_or_random(paths);
    info.hostname = detect_hostname();
    info.model = dmi_or_unknown("product_name", paths);
    info.manufacturer = dmi_or_unknown("sys_vendor", paths);
    info.os = detect_os(paths);
    info.ram = detect_ram(paths);
    info.cpu = detect_cpu(paths);
    info.bios = Bios{.manufacturer = dmi_or_unknown("bios_vendor", paths),
                     .version = dmi_or_unknown("bios_version", paths)};
    info.mainboard = Mainboard{.manufacturer = dmi_or_unknown("board_vendor", paths),
                               .version = dmi_or_unknown("board_version", paths),
                               .model = dmi_or_unknown("board_name", paths)};
    info.kernel = detect_kernel();
    info.drives = detect_drives(paths);
    if (info.drives) {
        double storage = 0.0;
        for (const auto& drive : *info.drives) {
            storage += drive.size;
        }
        info.storage = storage;
    }
    return info;
}

}  // namespace orvik::collector
