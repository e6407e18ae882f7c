// The detector against a fake /proc, /sys and /etc.

#include "collector/detector.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <string>

namespace orvik::collector {
namespace {

namespace fs = std::filesystem;

class Detector : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::path(::testing::TempDir()) /
                ("orvik-detector-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_);
        paths_.proc = root_ / "proc";
        paths_.sys = root_ / "sys";
        paths_.etc = root_ / "etc";
        paths_.dbus_machine_id = root_ / "var/lib/dbus/machine-id";
        paths_.etc_machine_id = root_ / "etc/machine-id";
    }
    void TearDown() override { fs::remove_all(root_); }

    void write(const fs::path& relative, const std::string& text) const {
        const fs::path path = root_ / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    // A symbolic link at `relative` pointing to `target` (relative to the link's directory).
    void link(const fs::path& relative, const fs::path& target) const {
        const fs::path path = root_ / relative;
        fs::create_directories(path.parent_path());
        fs::create_directory_symlink(target, path);
    }

    // A disk laid out as in sysfs: the class entry is a link into the device tree, and "device"
    // a link to the hardware device holding model and vendor.
    void add_disk(const std::string& name, const std::string& size, const std::string& vendor,
                  const std::string& model) const {
        const fs::path hardware = "sys/devices/pci0000:00/" + name + "-hw";
        const fs::path block = "sys/devices/pci0000:00/" + name + "-hw/block/" + name;
        write(block / "size", size);
        write(hardware / "vendor", vendor);
        write(hardware / "model", model);
        link(block / "device", "../..");
        link("sys/class/block/" + name, "../../devices/pci0000:00/" + name + "-hw/block/" + name);
    }
    // A partition of `disk`: a size, no device entry.
    void add_partition(const std::string& disk, const std::string& name) const {
        const fs::path block = "sys/devices/pci0000:00/" + disk + "-hw/block/" + disk + "/" + name;
        write(block / "size", "2048\n");
        link("sys/class/block/" + name,
             "../../devices/pci0000:00/" + disk + "-hw/block/" + disk + "/" + name);
    }

    static std::string diskstats(std::initializer_list<const char*> names) {
        std::string text;
        int minor = 0;
        for (const char* name : names) {
            text += "   8       " + std::to_string(minor++) + " " + name +
                    " 1234 0 5678 90 12 0 34 5 0 100 95 0 0 0 0\n";
        }
        return text;
    }

    fs::path root_;
    SystemPaths paths_;
};

TEST_F(Detector, ListsWholeDisksWithVendorModelAndSize) {
    write("proc/diskstats", diskstats({"loop0", "ram0", "dm-0", "sda", "sda1", "sda2", "nvme0n1",
                                       "nvme0n1p1", "sdb", "sdc", "sr"}));
    // Virtual devices with a device entry are still skipped by their names.
    for (const char* name : {"loop0", "ram0", "dm-0"}) {
        write(fs::path("sys/class/block") / name / "device/model", "virtual");
        write(fs::path("sys/class/block") / name / "size", "2097152");
    }
    add_disk("sda", "2097152\n", "ATA     \n", "  Samsung SSD 870 \n");
    add_partition("sda", "sda1");
    add_partition("sda", "sda2");
    // As in sysfs: the namespace's device entry is its controller, which has no vendor file; the
    // controller's own device entry is the PCI function, which has one.
    const std::string pci = "sys/devices/pci0000:00/0000:01:00.0";
    write(pci + "/vendor", "0x144d\n");
    write(pci + "/nvme/nvme0/model", "Samsung SSD 980\n");
    link(pci + "/nvme/nvme0/device", "../..");
    link("sys/class/nvme/nvme0", "../../devices/pci0000:00/0000:01:00.0/nvme/nvme0");
    write(pci + "/nvme/nvme0/nvme0n1/size", "+4194304");
    link(pci + "/nvme/nvme0/nvme0n1/device", "..");
    link("sys/class/block/nvme0n1", "../../devices/pci0000:00/0000:01:00.0/nvme/nvme0/nvme0n1");
    add_partition("nvme0", "nvme0n1p1");
    add_disk("sdb", "12a4\n", "WDC\n", "Blue\n");
    // sdc: a device entry and nothing else; sr: no entry in sysfs at all.
    fs::create_directories(root_ / "sys/class/block/sdc/device");

    const DeviceInfo info = detect_device(paths_);
    ASSERT_TRUE(info.drives.has_value());
    const std::vector<Drive> expected{
        {"sda", "ATA", "Samsung SSD 870", 1.0},
        {"nvme0n1", "0x144d", "Samsung SSD 980", 2.0},
        {"sdb", "WDC", "Blue", 0.0},
        {"sdc", "Unbekannt", "Unbekannt", 0.0},
    };
    EXPECT_EQ(*info.drives, expected);
    EXPECT_EQ(info.storage, 3.0);
}

TEST_F(Detector, NvmeVendorComesFromTheNamespacesOwnController) {
    write("proc/diskstats", diskstats({"nvme10n1"}));
    fs::create_directories(root_ / "sys/class/block/nvme10n1/device");
    write("sys/class/block/nvme10n1/size", "2097152");
    write("sys/class/nvme/nvme1/device/vendor", "controller one");
    write("sys/class/nvme/nvme10/device/vendor", "controller ten");
    const DeviceInfo info = detect_device(paths_);
    ASSERT_TRUE(info.drives.has_value());
    ASSERT_EQ(info.drives->size(), 1u);
    EXPECT_EQ((*info.drives)[0].manufacturer, "controller ten");
}

TEST_F(Detector, SizeFilesParseAsUnsignedSectorCounts) {
    const struct {
        const char* content;
        double size;
    } cases[] = {
        {"2097152", 1.0},
        {" 2097152\n", 1.0},
        {"+1048576", 0.5},
        {"0", 0.0},
        {"209715a", 0.0},
        {"-2097152", 0.0},
        {"++2097152", 0.0},
        {"", 0.0},
        {"20 97152", 0.0},
        {"18446744073709551615", 18446744073709551615.0 * 512 / (1024.0 * 1024 * 1024)},
        {"18446744073709551616", 0.0},  // beyond 64 bits
    };
    write("proc/diskstats", diskstats({"sda"}));
    fs::create_directories(root_ / "sys/class/block/sda/device");
    for (const auto& c : cases) {
        write("sys/class/block/sda/size", c.content);
        const DeviceInfo info = detect_device(paths_);
        ASSERT_TRUE(info.drives && info.drives->size() == 1u) << c.content;
        EXPECT_EQ((*info.drives)[0].size, c.size) << c.content;
    }
}

TEST_F(Detector, WithoutDiskStatisticsNeitherStorageNorDrivesIsWritten) {
    add_disk("sda", "2097152", "ATA", "Disk");
    const DeviceInfo info = detect_device(paths_);
    EXPECT_FALSE(info.storage.has_value());
    EXPECT_FALSE(info.drives.has_value());
    const std::string json = to_json(info);
    EXPECT_EQ(json.find("\"storage\""), std::string::npos) << json;
    EXPECT_EQ(json.find("\"drives\""), std::string::npos) << json;
}

TEST_F(Detector, OnlyVirtualDevicesAndPartitionsGiveAnEmptyListAndZeroStorage) {
    write("proc/diskstats", diskstats({"loop0", "loop1", "ram15", "dm-3", "sda1"}));
    add_disk("sda", "2097152", "ATA", "Disk");
    add_partition("sda", "sda1");
    const DeviceInfo info = detect_device(paths_);
    EXPECT_EQ(info.drives, std::vector<Drive>{});
    EXPECT_EQ(info.storage, 0.0);
    const std::string json = to_json(info);
    EXPECT_NE(json.find(R"("storage":0.0,)"), std::string::npos) << json;
    EXPECT_TRUE(json.ends_with(R"("drives":[]})")) << json;
}

TEST_F(Detector, FirmwareFieldsAreTrimmedEmptyOrUnknown) {
    write("sys/class/dmi/id/bios_vendor", "  American Megatrends Inc.\n");
    write("sys/class/dmi/id/bios_version", "");
    write("sys/class/dmi/id/product_name", "ThinkPad X1\n");
    write("sys/class/dmi/id/sys_vendor", "LENOVO");
    write("sys/class/dmi/id/board_vendor", "\n\n");
    write("sys/class/dmi/id/board_name", "\xff\xfe");  // not UTF-8: unreadable
    // board_version is missing.
    const DeviceInfo info = detect_device(paths_);
    EXPECT_EQ(info.bios, (Bios{"American Megatrends Inc.", ""}));
    EXPECT_EQ(info.model, "ThinkPad X1");
    EXPECT_EQ(info.manufacturer, "LENOVO");
    EXPECT_EQ(info.mainboard, (Mainboard{"", "Unbekannt", "Unbekannt"}));
}

TEST_F(Detector, ReadDmiFieldReturnsTheReadErrorUnchanged) {
    write("sys/class/dmi/id/product_name", " \tX \n");
    fs::create_directories(root_ / "sys/class/dmi/id/product_family");

    const auto value = read_dmi_field("product_name", paths_);
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, "X");

    const auto missing = read_dmi_field("product_sku", paths_);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), "io");
    EXPECT_EQ(missing.error().text(), "No such file or directory");

    const auto directory = read_dmi_field("product_family", paths_);
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().kind(), "io");
    EXPECT_EQ(directory.error().text(), "Is a directory");
}

TEST_F(Detector, OperatingSystemFromOsReleaseElseLsbRelease) {
    const struct {
        const char* os_release;  // nullptr: no file
        const char* lsb_release;
        const char* name;
        std::optional<std::string> version;
    } cases[] = {
        {"NAME=\"Arch Linux\"\nVERSION_ID=\"2024.01\"\n", "DISTRIB_ID=Other\n", "Arch Linux",
         "2024.01"},
        {nullptr, "DISTRIB_ID=\"Ubuntu\"\nDISTRIB_RELEASE=22.04\n", "Ubuntu", "22.04"},
        {"NAME=Arch\n", "DISTRIB_ID=Other\nDISTRIB_RELEASE=\"7\"\n", "Arch", "7"},
        {"PRETTY_NAME=\"Pretty\"\n NAME=indented\nNAME=\"a\"b\"\"\nNAME=second\n", nullptr, "ab",
         std::nullopt},
        {"ID=arch\n", "DISTRIB_ID=Manjaro\r\nDISTRIB_RELEASE=23.1\r\n", "Manjaro", "23.1"},
        {"NAME=\nVERSION_ID=\n", "DISTRIB_ID=Other\nDISTRIB_RELEASE=1\n", "", ""},
        {nullptr, nullptr, "Unbekannt", std::nullopt},
    };
    for (const auto& c : cases) {
        fs::remove(root_ / "etc/os-release");
        fs::remove(root_ / "etc/lsb-release");
        if (c.os_release != nullptr) {
            write("etc/os-release", c.os_release);
        }
        if (c.lsb_release != nullptr) {
            write("etc/lsb-release", c.lsb_release);
        }
        const DeviceInfo info = detect_device(paths_);
        ASSERT_TRUE(info.os.has_value());
        EXPECT_EQ(info.os->name, c.name) << c.name;
        EXPECT_EQ(info.os->version, c.version) << c.name;
    }
    // Nothing readable: the object carries the name alone.
    const std::string json = to_json(detect_device(paths_));
    EXPECT_NE(json.find(R"("os":{"name":"Unbekannt"})"), std::string::npos) << json;
}

std::string cpuinfo_block(int processor, const std::string& vendor, int package, int core) {
    return "processor\t: " + std::to_string(processor) + "\nvendor_id\t: " + vendor +
           "\ncpu family\t: 25\nmodel name\t: Test CPU 9000 @ 3.60GHz\ncpu MHz\t\t: "
           "3600.998\nphysical id\t: " +
           std::to_string(package) + "\ncore id\t\t: " + std::to_string(core) +
           "\ncpu cores\t: 64\nflags\t\t: fpu vme: de\n\n";
}

std::int32_t affinity_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    EXPECT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
    return CPU_COUNT(&set);
}

TEST_F(Detector, ProcessorVendorIdsAndTheFirstProcessorsValues) {
    const struct {
        const char* vendor;
        const char* manufacturer;
    } cases[] = {
        {"AuthenticAMD", "AMD"},        {"GenuineIntel", "Intel"},
        {"HygonGenuine", "Unbekannt"},  {"genuineintel", "Unbekannt"},
        {"GenuineIntelX", "Unbekannt"},
    };
    for (const auto& c : cases) {
        // Two threads on each of two cores of one package, then a second package.
        write("proc/cpuinfo", cpuinfo_block(0, c.vendor, 0, 0) + cpuinfo_block(1, c.vendor, 0, 0) +
                                  cpuinfo_block(2, c.vendor, 0, 1) +
                                  cpuinfo_block(3, c.vendor, 0, 1) +
                                  cpuinfo_block(4, c.vendor, 1, 0));
        const DeviceInfo info = detect_device(paths_);
        ASSERT_TRUE(info.cpu.has_value());
        EXPECT_EQ(info.cpu->manufacturer, c.manufacturer) << c.vendor;
        EXPECT_EQ(info.cpu->model, "Test CPU 9000 @ 3.60GHz");
        EXPECT_EQ(info.cpu->speed, 3600.0 / 1000.0 / 1000.0);  // whole MHz, then / 10^6
        EXPECT_EQ(info.cpu->cores, 3);
        EXPECT_EQ(info.cpu->threads, affinity_count());
    }
}

TEST_F(Detector, CoresFallBackToCpuCoresThenToTheProcessorCount) {
    write("proc/cpuinfo",
          "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: \ncpu cores\t: 6\n\n"
          "processor\t: 1\nvendor_id\t: GenuineIntel\ncpu cores\t: 6\n");
    DeviceInfo info = detect_device(paths_);
    EXPECT_EQ(info.cpu, (CpuInfo{"Intel", "", 0.0, 6, affinity_count()}));

    // A listing in the style of ARM: processors without vendor, package or core ids.
    write("proc/cpuinfo",
          "processor\t: 0\nBogoMIPS\t: 48.00\n\nprocessor\t: 1\nBogoMIPS\t: 48.00\n\n"
          "Hardware\t: BCM2835\n");
    info = detect_device(paths_);
    EXPECT_EQ(info.cpu, (CpuInfo{"Unbekannt", "", 0.0, 2, affinity_count()}));
}

TEST_F(Detector, NoListedProcessorGivesUnknownVendorAndZeroes) {
    for (const char* text : {static_cast<const char*>(nullptr), "", "Hardware\t: none\n"}) {
        fs::remove(root_ / "proc/cpuinfo");
        if (text != nullptr) {
            write("proc/cpuinfo", text);
        }
        const DeviceInfo info = detect_device(paths_);
        EXPECT_EQ(info.cpu, (CpuInfo{"Unbekannt", "", 0.0, 0, affinity_count()}));
    }
}

TEST_F(Detector, MemoryTotalInGibibytes) {
    write("proc/meminfo", "MemFree:          1024 kB\nMemTotal:       16777216 kB\n");
    EXPECT_EQ(detect_device(paths_).ram, 16.0);
    write("proc/meminfo", "MemTotal:       1572864 kB\n");
    EXPECT_EQ(detect_device(paths_).ram, 1.5);
    fs::remove(root_ / "proc/meminfo");
    EXPECT_EQ(detect_device(paths_).ram, 0.0);
}

TEST_F(Detector, MachineIdFromDbusElseEtcElseARandomUuid) {
    write("var/lib/dbus/machine-id", "  0123456789abcdef0123456789abcdef\n");
    write("etc/machine-id", "fedcba9876543210fedcba9876543210\n");
    EXPECT_EQ(detect_device(paths_).id, "0123456789abcdef0123456789abcdef");

    write("var/lib/dbus/machine-id", "");  // readable but empty: no fallback
    EXPECT_EQ(detect_device(paths_).id, "");

    fs::remove(paths_.dbus_machine_id);
    EXPECT_EQ(detect_device(paths_).id, "fedcba9876543210fedcba9876543210");

    fs::remove(paths_.etc_machine_id);
    const std::regex uuid_v4(
        "^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    const std::string first = detect_device(paths_).id;
    const std::string second = detect_device(paths_).id;
    EXPECT_TRUE(std::regex_match(first, uuid_v4)) << first;
    EXPECT_TRUE(std::regex_match(second, uuid_v4)) << second;
    EXPECT_NE(first, second);
}

TEST_F(Detector, RandomUuidsAreVersionFourAndDistinct) {
    const std::regex uuid_v4(
        "^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string id = random_uuid();
        EXPECT_TRUE(std::regex_match(id, uuid_v4)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST_F(Detector, HostAndKernelAreThoseOfTheRunningSystem) {
    std::array<char, 256> host{};
    ASSERT_EQ(::gethostname(host.data(), host.size() - 1), 0);
    struct utsname names {};
    ASSERT_EQ(::uname(&names), 0);

    const DeviceInfo info = detect_device(paths_);
    EXPECT_EQ(info.hostname, std::string(host.data()));
    EXPECT_EQ(info.kernel, (Kernel{names.release, names.machine}));
}

TEST_F(Detector, AnEmptyTreeStillGivesACompleteRecordBeginningWithTheId) {
    write("etc/machine-id", "abc\n");
    const std::string json = to_json(detect_device(paths_));
    EXPECT_TRUE(json.starts_with(R"({"id":"abc","hostname":)")) << json;
    const auto parsed = nlohmann::json::parse(json);
    std::vector<std::string> keys;
    for (const auto& [key, value] : parsed.items()) {
        keys.push_back(key);
    }
    // nlohmann sorts keys; the order itself is checked on the text.
    std::size_t at = 0;
    for (const char* key : {"\"id\"", "\"hostname\"", "\"model\"", "\"manufacturer\"", "\"os\"",
                            "\"ram\"", "\"cpu\"", "\"bios\"", "\"mainboard\"", "\"kernel\""}) {
        const auto found = json.find(key, at);
        ASSERT_NE(found, std::string::npos) << key << " in " << json;
        at = found;
    }
    EXPECT_EQ(keys.size(), 10u);
    EXPECT_EQ(parsed["model"], "Unbekannt");
    EXPECT_EQ(parsed["bios"]["manufacturer"], "Unbekannt");
    EXPECT_EQ(parsed["ram"], 0.0);
}

}  // namespace
}  // namespace orvik::collector
