// The package records on the wire: what the daemon writes, the desktop reads back, and bodies of
// any other shape are refused whole.

#include "dbus/orvikkit/wire_records.hpp"

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>

#include <functional>

#include "support/private_bus.hpp"

namespace orvik::dbus {
namespace {

using orvik::testing::PrivateBus;

class PacmanRecords : public ::testing::Test {
protected:
    // A signal message with the body `fill` writes, ready to be read.
    sdbus::Signal message(const std::function<void(sdbus::Message&)>& fill) {
        auto signal = object_->createSignal(sdbus::InterfaceName{"cloud.kelvane.orvik.Pacman"},
                                            sdbus::SignalName{"Update"});
        fill(signal);
        signal.seal();
        signal.rewind(true);
        return signal;
    }

    PrivateBus bus_{PrivateBus::Kind::session};
    std::unique_ptr<sdbus::IConnection> connection_ = bus_.connect();
    std::unique_ptr<sdbus::IObject> object_ =
        sdbus::createObject(*connection_, sdbus::ObjectPath{"/test"});
};

TEST_F(PacmanRecords, WrittenRecordsReadBackTheSame) {
    const UpdateProgress update{"linux", -1, 12, 3};
    auto update_message = message([&](sdbus::Message& m) { write(m, update); });
    EXPECT_EQ(read_update_progress(update_message), update);

    const DownloadProgress download{"core.db", 4096, 4096};
    auto download_message = message([&](sdbus::Message& m) { write(m, download); });
    EXPECT_EQ(read_download_progress(download_message), download);

    const std::vector<UpdatablePackage> packages{{"foo", "1:2.0-1", "Foo"}, {"bar", "3-1", ""}};
    auto list_message = message([&](sdbus::Message& m) { write(m, packages); });
    EXPECT_EQ(read_updatable_packages(list_message), packages);

    auto empty_message =
        message([&](sdbus::Message& m) { write(m, std::vector<UpdatablePackage>{}); });
    const auto empty = read_updatable_packages(empty_message);
    ASSERT_TRUE(empty) << empty.error().debug();
    EXPECT_TRUE(empty->empty());
}

TEST_F(PacmanRecords, BodiesOfAnotherShapeAreRefusedWhole) {
    using Fill = std::function<void(sdbus::Message&)>;
    const struct {
        const char* what;
        Fill fill;
    } updates[] = {
        {"a fifth field",
         [](sdbus::Message& m) {
             m << sdbus::Struct<std::string, std::int32_t, std::uint64_t, std::uint64_t,
                                std::uint64_t>("p", 1, 2, 3, 4);
         }},
        {"howmany as u32",
         [](sdbus::Message& m) {
             m << sdbus::Struct<std::string, std::int32_t, std::uint32_t, std::uint64_t>("p", 1, 2,
                                                                                         3);
         }},
        {"fields as separate arguments",
         [](sdbus::Message& m) {
             m << std::string("p") << std::int32_t{1} << std::uint64_t{2} << std::uint64_t{3};
         }},
        {"a trailing argument",
         [](sdbus::Message& m) {
             m << sdbus::Struct<std::string, std::int32_t, std::uint64_t, std::uint64_t>("p", 1, 2,
                                                                                         3)
               << std::int32_t{9};
         }},
        {"an empty body", [](sdbus::Message&) {}},
    };
    for (const auto& c : updates) {
        auto m = message(c.fill);
        const auto read = read_update_progress(m);
        ASSERT_FALSE(read) << c.what;
        EXPECT_NE(read.error().text().find("\"(sitt)\" was expected"), std::string::npos)
            << c.what << ": " << read.error().text();
    }

    auto total_unsigned = message([](sdbus::Message& m) {
        m << sdbus::Struct<std::string, std::int64_t, std::uint64_t>("f", 1, 2);
    });
    EXPECT_FALSE(read_download_progress(total_unsigned));

    const Fill lists[] = {
        [](sdbus::Message& m) {
            m << std::vector<std::map<std::string, std::string>>{{{"name", "foo"}}};
        },
        [](sdbus::Message& m) {
            m << std::vector<sdbus::Struct<std::string, std::string, std::string, std::string>>{
                {"a", "b", "c", "d"}};
        },
    };
    for (const auto& fill : lists) {
        auto m = message(fill);
        const auto read = read_updatable_packages(m);
        ASSERT_FALSE(read);
        EXPECT_NE(read.error().text().find("\"a(sss)\" was expected"), std::string::npos)
            << read.error().text();
    }
}

}  // namespace
}  // namespace orvik::dbus
