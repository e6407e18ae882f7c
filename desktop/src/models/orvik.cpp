#include "models/orvik.hpp"

#include <utility>

#include "api/device.hpp"
#include "collector/sender.hpp"
#include "eol/eol_notices.hpp"
#include "lib/runtime_context.hpp"
#include "runtime/runtime.hpp"

namespace orvik::desktop {
namespace {

// The closure of a load, run on the GUI thread; a model that is gone gets nothing.
void apply_loaded_devices(Orvik* model, DevicesResult result) {
    if (model == nullptr) {
        return;
    }
    model->apply_devices_result(std::move(result));
}

QString from_utf8(const std::string& text) {
    return QString::fromStdString(text);
}

}  // namespace

QVariant DeviceItem::field(std::size_t index) const {
    switch (index) {
        case 0:
            return device_type;
        case 1:
            return model;
        case 2:
            return manufacturer;
        case 3:
            return storage;
        case 4:
            return ram;
        case 5:
            return cpu;
        case 6:
            return os;
        default:
            return {};
    }
}

std::string os_text(const api::Os& os) {
    const std::string version = os.version.value_or(std::string());
    // Lower case by Unicode's rules; the comparison is all it is used for.
    const QString folded = from_utf8(version).toLower();
    if (folded == QLatin1String("unknown") || folded == QLatin1String("rolling")) {
        return os.name;
    }
    return os.name + " " + version;
}

DeviceItem device_item_from_record(const api::Device& record) {
    return DeviceItem{
        .device_type = from_utf8(record.type),
        .model = from_utf8(record.model),
        .manufacturer = from_utf8(record.manufacturer),
        .storage = record.storage,
        .ram = record.ram,
        .cpu = from_utf8(record.cpu.model),
        .os = from_utf8(os_text(record.os)),
    };
}

asio::awaitable<void> load_devices_task(Runtime& runtime, DevicesCallback done) {
    auto devices = co_await api::fetch_my_devices(runtime);
    if (!devices) {
        done(DevicesResult{.failed = true, .devices = {}});
        co_return;
    }
    done(DevicesResult{.failed = false, .devices = std::move(*devices)});
}

asio::awaitable<void> device_info_task(Runtime& runtime) {
    // send_device_info logs what went wrong itself. The paths are named: a defaulted argument
    // would be a temporary inside the co_await.
    collector::SystemPaths paths;
    [[maybe_unused]] auto sent = co_await collector::send_device_info(runtime, std::move(paths));
}

Orvik::Orvik(QObject* parent) : QObject(parent), devices_(new ListModel<DeviceItem>(this)) {}

void Orvik::sendData() {
    Runtime& runtime = current_runtime();
    runtime.spawn(device_info_task(runtime));
}

void Orvik::checkEolDevices() {
    Runtime& runtime = current_runtime();
    runtime.spawn(check_eol_devices_task(runtime));
}

void Orvik::loadDevices() {
    // Both flags change before either signal, so the page never shows the failure message
    // together with the busy indicator.
    is_loading_ = true;
    loading_failed_ = false;
    emit isLoadingChanged();
    emit loadingFailedChanged();
    auto done = gui_callback<DevicesResult>(this, &apply_loaded_devices);
    Runtime& runtime = current_runtime();
    runtime.spawn(load_devices_task(runtime, std::move(done)));
}

void Orvik::clear() {
    is_loading_ = false;
    loading_failed_ = false;
    emit loadingFailedChanged();
    emit isLoadingChanged();
    devices_->replace({});
}

void Orvik::setIsLoading(bool value) {
    is_loading_ = value;
    emit isLoadingChanged();
}

void Orvik::setLoadingFailed(bool value) {
    loading_failed_ = value;
    emit loadingFailedChanged();
}

void Orvik::apply_devices_result(DevicesResult result) {
    is_loading_ = false;
    loading_failed_ = result.failed;
    emit loadingFailedChanged();
    emit isLoadingChanged();
    std::vector<DeviceItem> items;
    items.reserve(result.devices.size());
    for (const auto& record : result.devices) {
        items.push_back(device_item_from_record(record));
    }
    devices_->replace(std::move(items));
}

}  // namespace orvik::desktop
