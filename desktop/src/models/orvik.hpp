#pragma once

// Orvik: the model behind the device page. It loads the user's devices from the server into a
// list model of DeviceItem rows, with a busy flag and a failure flag for the page, and starts two
// tasks that report through the log only: the inventory upload and the end-of-support check.

#include <QAbstractListModel>
#include <QObject>
#include <QString>
#include <QVariant>
#include <array>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <string>
#include <vector>

#include "api/records.hpp"
#include "models/list_model.hpp"
#include "qt/gui_callback.hpp"

namespace orvik {
class Runtime;
}

namespace orvik::desktop {

// One row of `devices`.
struct DeviceItem {
    static constexpr std::array<const char*, 7> kFieldNames{
        "deviceType", "model", "manufacturer", "storage", "ram", "cpu", "os"};

    QString device_type;
    QString model;
    QString manufacturer;
    double storage = 0.0;
    double ram = 0.0;
    QString cpu;
    QString os;

    [[nodiscard]] QVariant field(std::size_t index) const;
};

// The operating-system text of a row: the name alone when the version (absent = empty) is
// "unknown" or "rolling" in any letter case, otherwise the name, a blank and the version as
// received.
std::string os_text(const api::Os& os);

DeviceItem device_item_from_record(const api::Device& record);

// What a device list load hands back: the devices in the server's order, or failed with none.
struct DevicesResult {
    bool failed = false;
    std::vector<api::Device> devices;
};

class Orvik : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isLoading READ isLoading WRITE setIsLoading NOTIFY isLoadingChanged)
    Q_PROPERTY(
        bool loadingFailed READ loadingFailed WRITE setLoadingFailed NOTIFY loadingFailedChanged)
    Q_PROPERTY(QAbstractListModel* devices READ devices CONSTANT)

signals:
    void isLoadingChanged();
    void loadingFailedChanged();

public:
    explicit Orvik(QObject* parent = nullptr);

    // Uploads the computer's inventory; the result is dropped.
    Q_INVOKABLE void sendData();
    // Announces the devices that will soon leave support.
    Q_INVOKABLE void checkEolDevices();
    // Sets `isLoading` (and clears `loadingFailed`) and loads the user's devices.
    Q_INVOKABLE void loadDevices();
    // Forgets every device and both flags, as after a logout. A load still under way is applied
    // as usual when it ends.
    Q_INVOKABLE void clear();

    [[nodiscard]] bool isLoading() const noexcept { return is_loading_; }
    [[nodiscard]] bool loadingFailed() const noexcept { return loading_failed_; }
    [[nodiscard]] QAbstractListModel* devices() const noexcept { return devices_; }

    // Each write stores the value and emits the change signal, also when it is unchanged.
    void setIsLoading(bool value);
    void setLoadingFailed(bool value);

    // Applies a finished load: both flags, their signals (failure first), then the rows in one
    // model reset.
    void apply_devices_result(DevicesResult result);

private:
    ListModel<DeviceItem>* devices_;
    bool is_loading_ = false;
    bool loading_failed_ = false;
};

using DevicesCallback = GuiCallback<Orvik, DevicesResult>;

// Loads the device list and hands the result to `done`; nothing is logged.
asio::awaitable<void> load_devices_task(Runtime& runtime, DevicesCallback done);

// The inventory upload started by sendData; its result is dropped.
asio::awaitable<void> device_info_task(Runtime& runtime);

}  // namespace orvik::desktop
